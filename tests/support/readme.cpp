// SPDX-License-Identifier: GPL-2.0-or-later
#include "readme.h"

#include "files.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace support {

namespace {

// The cells of a table's line, `| a | b |`, without their surrounding
// spaces.
std::vector<std::string> cells_of(const std::string &line)
{
    std::vector<std::string> cells;
    // Both callers' conditions matter here: read_tables() passes only lines that start with '|',
    // so there is a first character to drop.
    std::string inner = line.substr(1);
    if (!inner.empty() && inner.back() == '|')
        inner.pop_back();
    std::istringstream parts(inner);
    // The split takes each '|' as a border, one inside backticks too, so a cell cannot hold that
    // character. `| a | b |` is cut to " a | b ", split into " a " and " b ", and gives "a" and
    // "b".
    for (std::string cell; std::getline(parts, cell, '|');) {
        const std::size_t first = cell.find_first_not_of(' ');
        const std::size_t last = cell.find_last_not_of(' ');
        // A blank cell is kept as an empty one, so that the cells after it keep the index of their
        // column.
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// A row of a table: its cells for the verdict, the lines and the report.
struct Row {
    std::string verdict;
    std::string lines;
    std::string report;
};

// The rows of README's tables that follow the marker of `program`, by
// their first cell, leaving out those the suite does not run; or why they
// cannot be read.
std::string read_tables(const std::string &program, std::map<std::string, Row> &rows)
{
    const std::string marker = "<!-- cases of " + program + " -->";
    std::istringstream readme(read_file(LARGEFILES_README));
    int tables = 0;
    bool marked = false;
    std::vector<std::string> header;
    for (std::string line; std::getline(readme, line);) {
        // The whole line has to equal the marker: an indent or a trailing space makes it ordinary
        // text.
        if (line == marker) {
            marked = true;
            continue;
        }
        // Text between the marker and its table changes nothing, as no header has been read yet.
        // After a table, the first line that is not a row ends it and uses up the marker, so a
        // further table needs a marker of its own.
        if (line.empty() || line[0] != '|') {
            if (!header.empty())
                marked = false;
            header.clear();
            continue;
        }
        if (!marked)
            continue;
        const std::vector<std::string> cells = cells_of(line);
        // A line of a lone '|' gives no cells, and cells[0] is read below.
        if (cells.empty())
            continue;
        // The first row of a marked table names its columns. They are looked up by name, so tables
        // may order them differently or have others beside them.
        if (header.empty()) {
            header = cells;
            ++tables;
            continue;
        }
        if (line.rfind("|---", 0) == 0 || line.find("not run by the suite") != std::string::npos)
            continue;
        const auto column = [&](const std::string &name) -> std::string {
            const auto found = std::find(header.begin(), header.end(), name);
            const auto index = static_cast<std::size_t>(found - header.begin());
            // A missing column, or a row shorter than its header, reads as an empty cell, which
            // the comparison then reports. With two cells in the row and "lines" as the third
            // column, index 2 is not below 2, so the result is "".
            return found == header.end() || index >= cells.size() ? "" : cells[index];
        };
        // The map spans all tables of the program, so a first cell must be unique across them: a
        // case finds its row by that text alone.
        if (!rows.emplace(cells[0],
                          Row{column("verdict (exit status)"), column("lines"), column("report on standard error")})
                 .second)
            return "two rows of its tables read \"" + cells[0] + "\"";
    }
    return tables == 0 ? "README.md has no table after the line " + marker : "";
}

// The exit statuses that a verdict cell shows, "(N)" each.
std::vector<std::string> statuses_in(const std::string &verdict)
{
    // Only digits in parentheses count: "passes (0) or fails (1)" gives "(0)" and "(1)", in that
    // order.
    static const std::regex status(R"(\(\d+\))");
    std::vector<std::string> found;
    for (auto match = std::sregex_iterator(verdict.begin(), verdict.end(), status); match != std::sregex_iterator();
         ++match)
        found.push_back(match->str());
    return found;
}

} // namespace

// Joins what each allowed outcome shows. Two outcomes of status 0 without a report, with 7 and 10
// lines, give "(0)", "7 or 10" and "none or none": only the status is shown once.
ReadmeCells readme_cells(const Outcome &outcome)
{
    ReadmeCells cells;
    for (const Outcome &one : outcome.each()) {
        std::string report = one.report;
        if (!report.empty() && report.back() == '\n')
            report.pop_back();
        const bool waits = one.status == -1 && one.signal == 0;
        const std::string status = waits ? "waits" : "(" + std::to_string(one.status) + ")";
        const auto add = [](std::string &cell, const std::string &text) {
            cell += (cell.empty() ? "" : " or ") + text;
        };
        // The parentheses keep this search exact: "(1)" is not found within "(11)".
        if (cells.status.find(status) == std::string::npos)
            add(cells.status, status);
        add(cells.lines, std::to_string(one.lines));
        add(cells.report, report.empty() ? "none" : "`" + report + "`");
    }
    return cells;
}

// Checks both ways, first each case against its row, then each row against the cases, and gathers
// every mismatch into one message, so that a single run shows all that README needs changed.
testing::AssertionResult readme_rows_match(const std::string &program, const std::vector<ReadmeCase> &cases)
{
    std::map<std::string, Row> rows;
    const std::string problem = read_tables(program, rows);
    if (!problem.empty())
        return testing::AssertionFailure() << program << ": " << problem;
    std::ostringstream wrong;
    for (const ReadmeCase &c : cases) {
        const auto row = rows.find(c.row);
        if (row == rows.end()) {
            wrong << "case " << c.name << ": no row \"" << c.row << "\" in README's tables of " << program << "\n";
            continue;
        }
        const ReadmeCells cells = readme_cells(c.outcome);
        // This holds only when each allowed outcome waits. A mix such as "(0) or waits" goes to
        // the branch below, which compares its numbered statuses alone.
        if (cells.status == "waits") {
            if (!statuses_in(row->second.verdict).empty() || row->second.verdict.find("waits") == std::string::npos)
                wrong << "row \"" << c.row << "\" (case " << c.name << "): verdict \"" << row->second.verdict
                      << "\" should say that the run waits, with no exit status\n";
        } else if (statuses_in(row->second.verdict) != statuses_in(cells.status))
            wrong << "row \"" << c.row << "\" (case " << c.name << "): verdict \"" << row->second.verdict
                  << "\" should show the exit status " << cells.status << "\n";
        // Unlike the verdict, which may hold other words, the lines and report cells must match to
        // the character.
        if (row->second.lines != cells.lines)
            wrong << "row \"" << c.row << "\" (case " << c.name << "): lines \"" << row->second.lines << "\" should be "
                  << cells.lines << "\n";
        if (row->second.report != cells.report)
            wrong << "row \"" << c.row << "\" (case " << c.name << "): report \"" << row->second.report
                  << "\" should be " << cells.report << "\n";
    }
    // Several cases may share a row; it is enough here that one names it.
    for (const auto &[name, row] : rows)
        if (std::none_of(cases.begin(), cases.end(), [&](const ReadmeCase &c) { return c.row == name; }))
            wrong << "row \"" << name << "\" of README's tables of " << program
                  << " names no case (a row the suite cannot prove says \"not run by the suite\")\n";
    if (!wrong.str().empty())
        return testing::AssertionFailure() << wrong.str();
    return testing::AssertionSuccess();
}

} // namespace support
