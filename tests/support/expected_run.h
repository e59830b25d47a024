// SPDX-License-Identifier: GPL-2.0-or-later
// The expected run: what the program shows and leaves when it passes, and
// when it ends at a failure, and what the emulator's known fault makes of
// either.  Every table of the suite states its cases as an Outcome and
// checks them with ends_as() and leaves().
#pragma once

#include "processes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace support {

namespace fs = std::filesystem;

// A file of the suite's data directory.
fs::path data_path(const std::string &name);

// The narration of a passing run, 65 lines.
const std::string &passing_run();

// The first `count` lines of `text`, each with its newline.
std::string first_lines(const std::string &text, std::size_t count);

// Narration lines of a run up to and including step `step` (1 to 11) of
// chunk `chunk` (0 to 4): three set-up lines, twelve for every whole chunk
// before it.
constexpr std::size_t at(int chunk, int step)
{
    return static_cast<std::size_t>(3 + 12 * chunk + step);
}

constexpr long long five_gib = 0x140000000;

// The non-zero bytes of a large test file whose first `chunks` chunks were
// probed completely: the test words cafebabe and deadbeef at each chunk's
// start, in the program's byte order (BE BA FE CA EF BE AD DE on a
// little-endian machine); and the first `bytes_in_next_chunk` of those
// eight at the start of the next chunk, which a failure cut short.
std::map<std::uint64_t, unsigned char> probed_layout(int chunks, int bytes_in_next_chunk = 0);

// How a run ends and what it leaves.
struct Outcome {
    std::size_t lines = 65; // of the passing run's narration, on standard output
    std::string report;     // on standard error
    int status = 0;
    // The test file left: none (a negative size), or one of `size` bytes
    // holding the test data of `chunks` whole chunks and the first `bytes`
    // of the next (probed_layout); a negative `chunks` leaves its contents
    // unread.
    long long size = -1;
    int chunks = 5;
    int bytes = 0;
};

// The passing run: all 65 lines, no report, status 0, and no file left.
inline Outcome passes()
{
    return {};
}

// What the emulator probe found, run under the emulator in a directory of
// its own (natively: found without running it, since this machine's kernel
// is the reference).  Faithful: a store through a shared mapping at 4 GiB
// reaches the file at 4 GiB.  Otherwise the emulator maps a file offset of
// 4 GiB as offset 0.  Apart from that, the emulator may be unable to give
// its program a shared mapping of one chunk (1 GiB) at all: then every run
// fails at the first chunk's mapping, and the probe stops before it can
// tell whether the emulator is faithful (it counts as such: every case
// that gets to a mapping is skipped there).  Any other finding ends the
// test, which cannot tell what the program should then show.
struct ProbeFinding {
    bool faithful = true;
    bool maps_a_chunk = true;
    std::string report; // the probe's line
};
const ProbeFinding &emulator_finding();

// Why a run that gets to the first chunk's mapping (narration line
// at(0, 5)) cannot run here, or "" when it can.
std::string emulator_limit();

// `expected` as it runs here.  Under an emulator that maps file offset
// 4 GiB as 0, the fifth chunk's mapping shows the first chunk: its check
// passes on the first chunk's word, its store lands in the first chunk,
// which holds that word already, and the read-back at 4 GiB + 4 finds 0.
// A run that was to fail at that check, or to get past the fifth chunk,
// ends at the read-back instead; any run that gets to the fifth chunk's
// mapping leaves that chunk the positioned write's word at most.
Outcome as_run_here(Outcome expected);

// Whether `result` ends as `expected` says: standard output the narration
// up to the failing operation, standard error the report (both in the one
// stream when merged), the exit status, and no signal.  A stream that was
// not captured is not looked at.
testing::AssertionResult ends_as(const Result &result, const Outcome &expected);

// Whether `dir` holds the test file that `expected` leaves, or none: its
// size first, then its contents, read from its data extents only.
testing::AssertionResult leaves(const fs::path &dir, const Outcome &expected);

// The name of a case of a table, for INSTANTIATE_TEST_SUITE_P.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

} // namespace support
