// SPDX-License-Identifier: GPL-2.0-or-later
// The expected run: what the program shows and leaves when it passes, and
// when it ends at a failure, and what the emulator's known fault makes of
// either.  Every table of the suite states its cases as an Outcome and
// checks them with expect_run().
#pragma once

#include "processes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// How a run ends and what it leaves.  A table states each case with one of
// the named outcomes below; the fields are for those and for the checks.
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
    int signal = 0; // that ends the run (status -1), or 0
    // The other outcomes that the run may have instead (or_else), where the
    // storage ends it one way or another as it pleases; empty for most.
    std::vector<Outcome> instead = {};

    // The same outcome with `count` bytes of the failing chunk's test data
    // in the file, where the failure leaves other than its step's share (a
    // short write leaves 2; a flush that fails after the write, 4).
    Outcome with_bytes(int count) const;
    // The same outcome with the left file's contents not looked at, only
    // its size: where a file system keeps what a failed write stored, or
    // not, as it pleases.
    Outcome contents_unread() const;
    // The same outcome with the file left `size` bytes long: cut short
    // behind the program's back.
    Outcome cut_to(long long size) const;
    // The same outcome with the test file that `earlier` left still there,
    // as it was: a run that could not remove it, nor create its own.
    Outcome keeping(const Outcome &earlier) const;
    // The same run ended by `signal` instead, with `report` (what an
    // emulator says of it, or "") on standard error.
    Outcome killed_by(int signal, const std::string &report) const;
    // This outcome, or `other` instead: for storage that ends the same
    // run in one of two stated ways, as it pleases, and in no third.  The
    // check takes the one whose ending (streams, status) the run has, and
    // then what that one leaves.
    Outcome or_else(const Outcome &other) const;
    // This outcome and those it allows instead.
    std::vector<Outcome> each() const;
};

// Writes `file` as the test file that a run ending as `outcome` leaves: a
// sparse file of its size, holding its test data (probed_layout), for a
// run to find left by an earlier one.
void write_left_file(const fs::path &file, const Outcome &outcome);

// The passing run: all 65 lines, no report, status 0, and no file left.
Outcome passes();

// The test file cannot be created: 2 lines, `report`, status 1, no file.
Outcome refused_at_open(const std::string &report);

// The test file cannot be sized: 3 lines, `report`, status 1, and the file
// left as the refusal leaves it: empty, or `size` bytes of unread contents
// where the file system kept part of the growth.
Outcome refused_at_sizing(const std::string &report, long long size = 0);

// A failure at step `step` (1 to 11) of chunk `chunk` (0 to 4), reported as
// `report`: status 255 and the 5 GiB file, holding the test data of every
// chunk before and what the failing chunk's steps before this one stored
// (nothing before the mapping, the first word from the mapping on, both
// words from the flush on).
Outcome fails_at(int chunk, int step, const std::string &report);

// The final removal fails after five whole chunks: 64 lines, status 255,
// and the file with every chunk's test data.
Outcome fails_at_removal(const std::string &report);

// What the emulator that runs the program does with a shared mapping of a
// chunk (natively: faithful, since this machine's kernel is the
// reference).  It is a fact of the program's architecture, stated on the
// test program's command line (--emulator-finding=); the emulator probe,
// run under the emulator in a directory of its own, must find the same, or
// every case that consults it fails.  Faithful: a store through a shared
// mapping at 4 GiB reaches the file at 4 GiB.  Wraps: the emulator maps a
// file offset of 4 GiB as offset 0.  No room: it cannot give its program a
// shared mapping of one chunk (1 GiB) at all, so that every run fails at
// the first chunk's mapping through the emulator's fault, and the cases
// whose runs get that far skip, in continuous integration too, since no
// installation can change it.
enum class EmulatorFinding { faithful, wraps, no_room };
EmulatorFinding emulator_finding();

// The probe's own line, or "" natively.
const std::string &emulator_probe_report();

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
// stream when merged), the exit status, and the signal, if any.  A stream that was
// not captured is not looked at.
testing::AssertionResult ends_as(const Result &result, const Outcome &expected);

// What a run left in its directory: the names there, and the test file,
// looked at on this machine or described by the machine that ran it (a
// run on another architecture's kernel reports what it left).
struct LeftBehind {
    std::string where;              // the directory, for the messages
    std::vector<std::string> names; // every entry, sorted
    // The test file's size, when it is a regular file; its non-zero bytes,
    // asked only when its size is right; and why it cannot be looked at as
    // one ("" when it can): not a regular file, or not read whole.
    std::optional<std::uintmax_t> size;
    std::function<std::map<std::uint64_t, unsigned char>()> nonzero;
    std::string problem;
};

// What `dir` holds, looked at here: its contents are read from the test
// file's data extents only.  A FUSE file system keeps a file removed while
// open under a name .fuse_hidden... until it has released it, which
// follows the close that ended the run: looked at once no such name is
// left, or after two minutes, when the name is seen among the rest.
LeftBehind left_in(const fs::path &dir);

// Whether `left` holds the test file that `expected` leaves, or none: its
// size first, then its contents.
testing::AssertionResult leaves(const LeftBehind &left, const Outcome &expected);
testing::AssertionResult leaves(const fs::path &dir, const Outcome &expected);

// The one check of a case.  Unless the case cannot run here (its run gets
// to a chunk's mapping where the emulator has no room for one: the test
// skips with that reason), calls `run` and checks that the run ends as
// `expected` says, as run here (as_run_here), and that what it left then
// (`left`) is the test file that it leaves, or none, and no other entry
// than `others`.  Returns the run's result, or nothing when the test
// skipped or the emulator's finding is not the one stated (which fails the
// test).
std::optional<Result> expect_run(const Outcome &expected, const std::function<Result()> &run,
                                 const std::function<LeftBehind()> &left, std::vector<std::string> others = {});

// The same for a run that leaves its test file in the directory `dir` of
// this machine.
std::optional<Result> expect_run(const Outcome &expected, const fs::path &dir, const std::function<Result()> &run,
                                 std::vector<std::string> others = {});

// A run that a test watches wait on storage that does not answer: the
// program left running in `dir` (start_program: standard output into
// `narration`, standard error into `errors`), polled for a minute (within
// `seconds`) until it ends or `waits` (of its pid) holds, as it does once
// the run waits where it should; meanwhile its narration must be the first
// `lines` lines of a passing run.  Then `release` lets the storage answer
// (`released` says so, for the messages), once, before the program is
// stopped, however the checks went; and the run is waited for (within
// `end_seconds`).  A run that did not wait as it should, or that does not
// end then, is stopped: its result shows what it wrote.
struct WaitingRun {
    fs::path dir;
    fs::path narration;
    fs::path errors;
    std::function<bool(pid_t)> waits;
    std::string where; // where it is to wait, for the messages: "read() at 4 GiB"
    std::size_t lines = 0;
    std::function<void()> release;
    std::string released; // "the file system answered"
    int seconds = 60;
    int end_seconds = 120;
};

// Watches such a run, the checks failing the test; how it ended.
Result watch_waiting_run(const WaitingRun &run);

// The name of a case of a table, for INSTANTIATE_TEST_SUITE_P.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// How Google Test prints a case of a table, as its listing shows it
// ("GetParam() = NAME", which tests/drivers_boots.cmake reads) and its
// messages: by the case's label() where its struct has one, else by its
// name.  A test file says `using support::cases::operator<<;` in the
// namespace of its case structs.
namespace cases {

template <class Case> auto label_of(const Case &c, int) -> decltype(c.label())
{
    return c.label();
}
template <class Case> auto label_of(const Case &c, long) -> decltype(c.name)
{
    return c.name;
}
template <class Case> auto operator<<(std::ostream &out, const Case &c) -> decltype(label_of(c, 0), out)
{
    return out << label_of(c, 0);
}

} // namespace cases

} // namespace support
