// SPDX-License-Identifier: GPL-2.0-or-later
#include "readme.h"

#include "files.h"

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace support {

namespace {

// The cells of a table's line, `| a | b |`, without their surrounding
// spaces.
std::vector<std::string> cells_of(const std::string &line)
{
    // The caller passes only lines that start with '|', so there is a first character to drop
    // here. A '|' inside a cell splits it, even within backticks, so a README cell cannot hold
    // one.
    std::vector<std::string> cells;
    std::string inner = line.substr(1);
    if (!inner.empty() && inner.back() == '|')
        inner.pop_back();
    std::istringstream parts(inner);
    for (std::string cell; std::getline(parts, cell, '|');) {
        // A cell of nothing but spaces finds no first character and becomes "", which keeps its
        // place in the row: "| a |  |" gives "a" and "".
        const std::size_t first = cell.find_first_not_of(' ');
        const std::size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// A row of a table: its first cell, and each cell by its column's name
// (the table's header).
struct TableRow {
    // Also held in the map under its column's name; kept apart so that callers need not know what
    // a table calls its first column.
    std::string first;
    std::map<std::string, std::string> cells;

    // The cell of the column `name`, or "" when the table has none.
    std::string operator[](const std::string &name) const
    {
        // A lookup with find() leaves the map unchanged. A row shorter than its header reads as ""
        // in the columns it lacks.
        const auto found = cells.find(name);
        return found == cells.end() ? "" : found->second;
    }
};

// The rows of README's tables, each table the one that follows a line for
// which `marks` holds, leaving out those the suite does not run; `tables`
// counts the tables.
std::vector<TableRow> marked_rows(const std::function<bool(const std::string &)> &marks, int &tables)
{
    std::istringstream readme(read_file(LARGEFILES_README));
    std::vector<TableRow> rows;
    // Two states drive the loop: `marked` says that a marker waits for its table or that the table
    // is being read, and a non-empty `header` says that the loop is inside a table.
    bool marked = false;
    std::vector<std::string> header;
    for (std::string line; std::getline(readme, line);) {
        if (marks(line)) {
            marked = true;
            continue;
        }
        if (line.empty() || line[0] != '|') {
            // Blank lines and prose between a marker and its table leave the mark standing, since
            // no header has been read yet. After the table the first other line clears it, so a
            // later table needs a marker of its own.
            if (!header.empty())
                marked = false;
            header.clear();
            continue;
        }
        if (!marked)
            continue;
        const std::vector<std::string> cells = cells_of(line);
        if (cells.empty())
            continue;
        // The table is counted at its header, so one whose rows are all left out still counts as
        // found.
        if (header.empty()) {
            header = cells;
            ++tables;
            continue;
        }
        // The separator is known by its first four characters, so it has to be written without a
        // space after the bar. The phrase leaves a row out whichever cell holds it.
        if (line.rfind("|---", 0) == 0 || line.find("not run by the suite") != std::string::npos)
            continue;
        TableRow row{cells[0], {}};
        // Cells are paired with the header by position; those beyond its last column are dropped.
        for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i)
            row.cells[header[i]] = cells[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// The marker of the tables of cases of every test program.
const std::string any_program = "";

// A row of the tables of cases: its cells for the verdict, the lines and
// the report.
struct Row {
    std::string verdict;
    std::string lines;
    std::string report;
};

// The rows of README's tables that follow the marker of `program` (of any
// program: any_program), by their first cell; or why they cannot be read.
std::string read_tables(const std::string &program, std::map<std::string, Row> &rows)
{
    const std::string marker_start = "<!-- cases of ";
    const std::string marker = marker_start + program + " -->";
    int tables = 0;
    // For one program the whole line must equal the marker, so even a trailing space hides the
    // table. For any_program the start of the line is enough.
    const auto marks = [&](const std::string &line) {
        return line == marker || (program == any_program && line.rfind(marker_start, 0) == 0);
    };
    // First cells are the keys, so they must be unique over all the tables read together: with
    // any_program, across the tables of every program. The first repeat ends the reading with
    // `rows` partly filled, and callers use it only after a "" result.
    for (const TableRow &row : marked_rows(marks, tables))
        if (!rows.emplace(row.first, Row{row["verdict (exit status)"], row["lines"], row["report on standard error"]})
                 .second)
            return "two rows of its tables read \"" + row.first + "\"";
    // Without this, a misspelt marker would look like a program with no rows.
    return tables == 0 ? "README.md has no table after the line " + marker : "";
}

// Every match of `pattern` in `cell`, or of its `group`th group.
std::vector<std::string> matches_in(const std::string &cell, const std::regex &pattern, int group = 0)
{
    std::vector<std::string> found;
    // The iterator refers to `pattern` rather than copying it, so the regex must outlive the loop.
    for (auto match = std::sregex_iterator(cell.begin(), cell.end(), pattern); match != std::sregex_iterator(); ++match)
        found.push_back((*match)[group].str());
    return found;
}

// The exit statuses that a verdict cell shows, "(N)" each.
std::vector<std::string> statuses_in(const std::string &verdict)
{
    // The parentheses stay in the result, so it compares directly with the status text that
    // readme_cells() writes: "fails (1)" gives "(1)", while a bare number in the cell is passed
    // over.
    static const std::regex status(R"(\(\d+\))");
    return matches_in(verdict, status);
}

// The parts of a cell that says " or " between them: "7 or 10".
std::vector<std::string> alternatives(const std::string &cell)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each step passes the four characters of " or ": in "7 or 10" the separator is found at 1,
    // "7" is kept, and the rest from 5 is "10". A cell without a separator comes back whole, so
    // the result has at least one part.
    for (std::size_t found; (found = cell.find(" or ", start)) != std::string::npos; start = found + 4)
        parts.push_back(cell.substr(start, found - start));
    parts.push_back(cell.substr(start));
    return parts;
}

// The numbers that a cell holds: "29, 53", "7 or 11".
std::vector<std::string> numbers_in(const std::string &cell)
{
    static const std::regex number(R"(\d+)");
    return matches_in(cell, number);
}

// The names that a cell quotes, "like this".
std::vector<std::string> quoted_in(const std::string &cell)
{
    // Group 1 is the text between the quotes, which makes it usable as a key into the rows by
    // first cell.
    static const std::regex quoted("\"([^\"]+)\"");
    return matches_in(cell, quoted, 1);
}

} // namespace

ReadmeCells readme_cells(const Outcome &outcome)
{
    ReadmeCells cells;
    for (const Outcome &one : outcome.each()) {
        std::string report = one.report;
        if (!report.empty() && report.back() == '\n')
            report.pop_back();
        // A status of -1 is not enough: a run that a signal ended has a nonzero `signal` and does
        // not count as waiting.
        const bool waits = one.status == -1 && one.signal == 0;
        const std::string status = waits ? "waits" : "(" + std::to_string(one.status) + ")";
        // The separator is the one that alternatives() splits at.
        const auto add = [](std::string &cell, const std::string &text) {
            cell += (cell.empty() ? "" : " or ") + text;
        };
        // Only the status is shown once; lines and reports are repeated so that their positions
        // stay paired. Two endings with status 1 after 7 and 10 lines give "(1)" and "7 or 10".
        // The parentheses keep "(1)" from being found inside "(21)".
        if (cells.status.find(status) == std::string::npos)
            add(cells.status, status);
        add(cells.lines, std::to_string(one.lines));
        add(cells.report, report.empty() ? "none" : "`" + report + "`");
    }
    return cells;
}

testing::AssertionResult readme_rows_match(const std::string &program, const std::vector<ReadmeCase> &cases)
{
    std::map<std::string, Row> rows;
    const std::string problem = read_tables(program, rows);
    if (!problem.empty())
        return testing::AssertionFailure() << program << ": " << problem;
    // Mismatches are gathered rather than returned one at a time, so a single run of the test
    // shows all the rows to correct.
    std::ostringstream wrong;
    for (const ReadmeCase &c : cases) {
        const auto row = rows.find(c.row);
        if (row == rows.end()) {
            wrong << "case " << c.name << ": no row \"" << c.row << "\" in README's tables of " << program << "\n";
            continue;
        }
        const ReadmeCells cells = readme_cells(c.outcome);
        // This branch is for outcomes whose every ending waits. Otherwise the "(N)" parts of both
        // cells are compared as lists, so their order and number count, while the words around
        // them in the verdict are free.
        if (cells.status == "waits") {
            if (!statuses_in(row->second.verdict).empty() || row->second.verdict.find("waits") == std::string::npos)
                wrong << "row \"" << c.row << "\" (case " << c.name << "): verdict \"" << row->second.verdict
                      << "\" should say that the run waits, with no exit status\n";
        } else if (statuses_in(row->second.verdict) != statuses_in(cells.status))
            wrong << "row \"" << c.row << "\" (case " << c.name << "): verdict \"" << row->second.verdict
                  << "\" should show the exit status " << cells.status << "\n";
        // Lines and report must agree as whole text, including the order of alternatives and the
        // backticks.
        if (row->second.lines != cells.lines)
            wrong << "row \"" << c.row << "\" (case " << c.name << "): lines \"" << row->second.lines << "\" should be "
                  << cells.lines << "\n";
        if (row->second.report != cells.report)
            wrong << "row \"" << c.row << "\" (case " << c.name << "): report \"" << row->second.report
                  << "\" should be " << cells.report << "\n";
    }
    // The other direction: a row left behind when its case was renamed or removed is reported.
    // Several cases may share one row. Rows marked as not run were already left out by
    // marked_rows().
    for (const auto &[name, row] : rows)
        if (std::none_of(cases.begin(), cases.end(), [&](const ReadmeCase &c) { return c.row == name; }))
            wrong << "row \"" << name << "\" of README's tables of " << program
                  << " names no case (a row the suite cannot prove says \"not run by the suite\")\n";
    if (!wrong.str().empty())
        return testing::AssertionFailure() << wrong.str();
    return testing::AssertionSuccess();
}

testing::AssertionResult readme_reports_match_rows()
{
    std::map<std::string, Row> rows;
    const std::string problem = read_tables(any_program, rows);
    if (!problem.empty())
        return testing::AssertionFailure() << problem;

    int tables = 0;
    int reports = 0;
    std::ostringstream wrong;
    for (const TableRow &entry :
         marked_rows([](const std::string &line) { return line == readme_reports_marker; }, tables)) {
        // Rows are counted here, not tables, so a reports table with only a header fails below as
        // well.
        ++reports;
        const std::string report = entry["report on standard error"];
        const std::vector<std::string> status_numbers = numbers_in(entry["exit status"]);
        // Exactly one number gives a status, as "1" gives "(1)". With none or several it stays "",
        // which is reported and equals no status of a row.
        const std::string status = status_numbers.size() == 1 ? "(" + status_numbers[0] + ")" : "";
        const std::vector<std::string> lines = numbers_in(entry["lines"]);
        const std::vector<std::string> shown_by = quoted_in(entry["shown by the rows"]);
        const std::string which =
            "report " + report + " (status " + entry["exit status"] + ", lines " + entry["lines"] + ")";
        if (status.empty())
            wrong << which << " shows no one exit status\n";
        if (shown_by.empty())
            wrong << which << " names no row that shows it\n";
        for (const std::string &name : shown_by) {
            const auto row = rows.find(name);
            if (row == rows.end()) {
                wrong << which << ": no row \"" << name << "\" in README's tables of cases\n";
                continue;
            }
            // The row's report and lines, pairwise where it allows one
            // ending or another ("7 or 10", "`A` or `B`").
            const std::vector<std::string> row_reports = alternatives(row->second.report);
            // Its exit status: the report's alone, or among them where the
            // row allows endings with different statuses (a file system
            // whose versions end the run differently).
            const std::vector<std::string> statuses = statuses_in(row->second.verdict);
            // With one report, the verdict must show at least one status and no other than this
            // one. With alternatives it is enough that the status is among them, because the
            // verdict shows equal statuses once and so cannot be paired by position.
            const bool status_shown =
                row_reports.size() > 1
                    ? std::find(statuses.begin(), statuses.end(), status) != statuses.end()
                    : !statuses.empty() && std::all_of(statuses.begin(), statuses.end(),
                                                       [&](const std::string &s) { return s == status; });
            if (!status_shown)
                wrong << which << ": row \"" << name << "\" ends with the exit status of \"" << row->second.verdict
                      << "\", not " << status << "\n";
            const std::vector<std::string> row_lines = alternatives(row->second.lines);
            bool shown = false;
            for (std::size_t i = 0; i < row_reports.size(); ++i) {
                // Where the counts differ, the first line count stands for every report: "7"
                // beside "`A` or `B`" means that both come after 7 lines.
                const std::string &its_lines = row_lines.size() == row_reports.size() ? row_lines[i] : row_lines[0];
                // Report and line count must match at the same position: in a row with "7 or 10"
                // and "`A` or `B`", report `B` is shown after 10 lines, not after 7.
                shown = shown ||
                        (row_reports[i] == report && std::find(lines.begin(), lines.end(), its_lines) != lines.end());
            }
            if (!shown)
                wrong << which << ": row \"" << name << "\" shows " << row->second.report << " after "
                      << row->second.lines << " lines\n";
        }
    }
    if (reports == 0)
        return testing::AssertionFailure()
               << "README.md has no table of reports after the line " << readme_reports_marker;
    if (!wrong.str().empty())
        return testing::AssertionFailure() << wrong.str();
    return testing::AssertionSuccess();
}

testing::AssertionResult readme_shows_commands(const std::vector<std::string> &commands)
{
    std::vector<std::string> shown;
    std::istringstream readme(read_file(LARGEFILES_README));
    for (std::string line; std::getline(readme, line);) {
        // Four leading spaces mark a code block; commands inside a fence without that indent are
        // not seen.
        if (line.rfind("    ", 0) != 0)
            continue;
        line = line.substr(line.find_first_not_of(' '));
        // A comment needs two spaces before its '#', so a '#' after a single space stays part of
        // the command. "make test   # all" is cut to "make test " here, and the next line trims
        // the space that is left.
        line = line.substr(0, line.find("  #"));
        shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    std::ostringstream missing;
    // The whole line must equal the command; a command that is only part of a longer line does not
    // count.
    for (const std::string &command : commands)
        if (std::find(shown.begin(), shown.end(), command) == shown.end())
            missing << "README.md shows no command line `" << command << "`\n";
    if (!missing.str().empty())
        return testing::AssertionFailure() << missing.str();
    return testing::AssertionSuccess();
}

} // namespace support
