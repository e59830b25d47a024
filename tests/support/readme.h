// SPDX-License-Identifier: GPL-2.0-or-later
// README.md's "what to expect" tables, checked against the cases that
// prove them.  A table of a test program's cases follows a marker line
// naming the program, `<!-- cases of tests/filesystem_test.cpp -->`, and
// has the columns "verdict (exit status)" (the status as "(N)" somewhere
// in the cell), "lines" and "report on standard error" (in backticks, or
// "none").  Each case with a row names the row by its first cell, exactly
// as README has it; a row that the suite cannot prove says so with "not
// run by the suite".
#pragma once

#include "expected_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {

// A case of a table, by the row of README that shows it.
struct ReadmeCase {
    std::string name; // of the case, for the messages
    std::string row;  // the row's first cell
    Outcome outcome;
};

// Adds to `cases` each case of `table`, by its name, readme (its row) and
// outcome; or with `outcome`, for a table whose cases all end so.
template <class Table> void add_readme_cases(std::vector<ReadmeCase> &cases, const Table &table)
{
    for (const auto &c : table)
        cases.push_back({c.name, c.readme, c.outcome});
}
template <class Table> void add_readme_cases(std::vector<ReadmeCase> &cases, const Table &table, const Outcome &outcome)
{
    for (const auto &c : table)
        cases.push_back({c.name, c.readme, outcome});
}

// The cells of a row as README writes them for `outcome`: the status as
// "(0)", "(1)" or "(255)", or "waits" for a run that does not end (its
// verdict says it waits, and shows no status), the narration's line count,
// and the report, without its final newline, in backticks, or "none".  An
// outcome that allows others instead (Outcome::or_else) shows each one's
// status (once), lines and report, joined by " or ": "7 or 10".
struct ReadmeCells {
    std::string status;
    std::string lines;
    std::string report;
};
ReadmeCells readme_cells(const Outcome &outcome);

// Whether README's tables of `program` (as the marker names it) hold a row
// for each of `cases`, showing its outcome, and no row that names none.
testing::AssertionResult readme_rows_match(const std::string &program, const std::vector<ReadmeCase> &cases);

// README's table of reports, which says for each report on standard
// error, with its exit status and the line counts it comes after, what it
// means, and names in its column "shown by the rows" (each name in double
// quotes, as the first cell of a row of the tables of cases) the rows that
// show it.  It follows the line readme_reports_marker.
inline const std::string readme_reports_marker = "<!-- reports, each shown by rows of the tables of cases -->";

// Whether every report of that table is shown by the rows that it names:
// each is a row of README's tables of cases (a row that the suite proves),
// ends with the report's exit status, and shows the report after one of
// its line counts.  The rows themselves are checked against their cases by
// each test program's readme_rows_match().
testing::AssertionResult readme_reports_match_rows();

// Whether README.md shows each of `commands` as a command line of its own:
// an indented line of a code block, which may end with a comment
// (`  # ...`).
testing::AssertionResult readme_shows_commands(const std::vector<std::string> &commands);

} // namespace support
