// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers shared by the test programs: run the real test_largefiles binary
// as a child process in a directory of the test's choosing, capture exactly
// what it writes and how it ends, and look at what it leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// How one run of the program ended.
struct Result {
    std::string out;    // standard output (both streams when merged)
    std::string err;    // standard error (empty when merged)
    int exit_code = -1; // exit status, or -1 when killed by a signal
    int signal = 0;     // the signal that killed it, or 0
};

struct RunOptions {
    std::vector<std::string> args;    // command-line arguments
    std::vector<std::string> env;     // extra NAME=VALUE entries
    std::vector<std::string> wrapper; // a command to run the program under (strace ...)
    bool merge_streams = false;       // standard error into the standard output file
    std::vector<int> closed;          // standard descriptors (0, 1, 2) the child starts without
    std::string stdout_path;          // a file opened as standard output instead of the capture
    std::function<void()> in_child;   // runs in the child just before exec
};

// The program under test and the fault injector built for it, as the test
// program's command line names them (--program=PATH, --fault-injector=PATH),
// and the test data directory.
void set_program(const std::string &program_path, const std::string &fault_injector_path);
std::string program_path();
std::string fault_injector_path();
bool program_is_32_bit();
// The byte order of the program's machine, from its ELF header (EI_DATA):
// the test words lie in the file in that order.
bool program_is_big_endian();
fs::path data_path(const std::string &name);

// A program built for another machine runs under a user-mode emulator
// (--emulator=PATH); a dynamic one finds its loader and libraries in the
// target's library directory (--target-libraries=DIR).  The emulator probe
// (--probe=PATH) is built for the same machine as the program.
void set_emulation(const std::string &emulator, const std::string &target_libraries, const std::string &probe);
std::string emulator_path(); // "" when the program runs natively
bool emulated();
std::string probe_path();

// Signals as the program's machine numbers them: SIGBUS there
// (--target-sigbus=N, read from the target's <signal.h>; this machine's
// when none is given), and whether its emulator says on standard error
// that a signal ended its program (--emulator-reports-signals=0 where it
// does not).
void set_target_signals(int sigbus, bool emulator_reports_signals);
int target_sigbus();
bool emulator_reports_signals();

// What the emulator probe found, run under the emulator in a directory of
// its own (natively: found without running it, since this machine's kernel
// is the reference).  Faithful: a store through a shared mapping at 4 GiB
// reaches the file at 4 GiB.  Otherwise the emulator maps a file offset of
// 4 GiB as offset 0.  Apart from that, the emulator may be unable to give
// its program a shared mapping of one chunk (1 GiB) at all: then every run
// fails at the first chunk's mapping.  Any other finding ends the test,
// which cannot tell what the program should then show.
struct ProbeFinding {
    bool faithful = true;
    bool maps_a_chunk = true;
    std::string report; // the probe's line
};
const ProbeFinding &emulator_finding();

// Why a run that gets to the first chunk's mapping (narration line
// at(0, 5)) cannot run here, or "" when it can.
std::string emulator_limit();

// What a run that passes on a faithful machine shows here: the passing run,
// or, where the emulator maps offset 4 GiB as 0, a run that ends at the
// fifth chunk's read-back: the store through the fifth chunk's mapping went
// to the first chunk, which already held the same word, and the file at
// 4 GiB + 4 still reads as zero.
struct Expected {
    std::string out;
    std::string err;
    int status = 0;
    std::vector<std::string> left; // the names left in the directory
};
Expected expected_full_run();

// Runs the program with `dir` as its working directory.  An empty `dir`
// leaves it in the test process's own working directory, as a shell's child
// inherits the shell's: the way to run it in a directory that is held open
// but can no longer be entered.
Result run_program(const fs::path &dir, const RunOptions &options = {});

// Runs any other command (mkfs, mount, ...) in `dir`; arguments are taken
// from `argv`, not from `options.args`.
Result run_command(const std::vector<std::string> &argv, const fs::path &dir = "/", const RunOptions &options = {});

// Starts `command` in / with both streams going to `log` (made anew) and
// returns its process id, for the caller to stop and reap.
pid_t start_command(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options = {});

// A command left running in the background (a server a test needs), with
// both streams going to `log`.  It runs in a process group of its own and
// gets SIGTERM if the test process dies; stop(), or destroying it, ends the
// group by its id and reaps it.
class BackgroundCommand {
public:
    BackgroundCommand(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options = {});
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand &) = delete;
    BackgroundCommand &operator=(const BackgroundCommand &) = delete;
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

// The full path of a command found in PATH or in the system directories
// (or the command itself, when it is a path), or "" when it is not
// installed.
std::string find_command(const std::string &name);

// A fresh, empty directory that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// A whole file that is known to be small; a larger one throws rather than
// being read, so that a file a wrong program made huge fails the test at once.
std::string read_file(const fs::path &path, std::uintmax_t max_size = 1 << 20);
void write_file(const fs::path &path, const std::string &contents);

// The first `count` lines of `text`, each with its newline.
std::string first_lines(const std::string &text, std::size_t count);

// Narration lines of a run up to and including step `step` (1 to 11) of
// chunk `chunk` (0 to 4): three set-up lines, twelve for every whole chunk
// before it.
constexpr std::size_t at(int chunk, int step)
{
    return static_cast<std::size_t>(3 + 12 * chunk + step);
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path &dir);

// Whether the file at `path` holds exactly `contents`: its size is compared
// first, and no more than `contents` holds is ever read.
testing::AssertionResult file_holds(const fs::path &path, const std::string &contents);

// The non-zero bytes of a (sparse) file by offset, found by walking only its
// data extents, up to `limit` of them: a test file holds 40 at most.
std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path, std::size_t limit = 4096);

// The non-zero bytes of a large test file whose first `chunks` chunks were
// probed completely: the test words cafebabe and deadbeef at each chunk's
// start, in the program's byte order (BE BA FE CA EF BE AD DE on a
// little-endian machine); and the first `bytes_in_next_chunk` of those
// eight at the start of the next chunk, which a failure cut short.
std::map<std::uint64_t, unsigned char> probed_layout(int chunks, int bytes_in_next_chunk = 0);

// Whether the tests run with the privileges to mount file systems.
bool is_root();

// Whether the tests run in continuous integration (CI=true), which runs as
// root with every tool installed, so that nothing may be skipped there.
bool in_ci();

} // namespace support

// Skips the current test with `reason` unless `condition` holds; in
// continuous integration the test fails instead.
#define REQUIRE(condition, reason)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (support::in_ci())                                                                                      \
                FAIL() << (reason) << ", and CI=true needs every test to run";                                         \
            GTEST_SKIP() << (reason);                                                                                  \
        }                                                                                                              \
    } while (false)

// Skips the current test where the emulator cannot map a chunk (the
// emulator probe's finding): its run would fail at the first chunk's
// mapping through the emulator's fault, whatever the test is to show.  For
// every test whose run gets that far; in continuous integration too, since
// no installation can change it.
#define REQUIRE_EMULATOR_MAPS_A_CHUNK()                                                                                \
    do {                                                                                                               \
        const std::string limit = support::emulator_limit();                                                           \
        if (!limit.empty())                                                                                            \
            GTEST_SKIP() << limit;                                                                                     \
    } while (false)

#define REQUIRE_ROOT() REQUIRE(support::is_root(), "mounting file systems needs root")
#define REQUIRE_COMMAND(name) REQUIRE(!support::find_command(name).empty(), std::string(name) + " is not installed")
