// Helpers shared by the test programs: run the real test_largefiles binary
// as a child process in a directory of the test's choosing, capture exactly
// what it writes and how it ends, and look at what it leaves behind.
#pragma once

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
    std::function<void()> in_child;   // runs in the child just before exec
};

// The program under test and the fault injector built for it, as the test
// program's command line names them (--program=PATH, --fault-injector=PATH),
// and the test data directory.
void set_program(const std::string &program_path, const std::string &fault_injector_path);
std::string program_path();
std::string fault_injector_path();
bool program_is_32_bit();
fs::path data_path(const std::string &name);

// Runs the program with `dir` as its working directory.  An empty `dir`
// leaves it in the test process's own working directory, as a shell's child
// inherits the shell's: the way to run it in a directory that is held open
// but can no longer be entered.
Result run_program(const fs::path &dir, const RunOptions &options = {});

// Runs any other command (mkfs, mount, ...) in `dir`; arguments are taken
// from `argv`, not from `options.args`.
Result run_command(const std::vector<std::string> &argv, const fs::path &dir = "/", const RunOptions &options = {});

// The full path of a command found in PATH or in the system directories,
// or "" when it is not installed.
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

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &contents);

// The first `count` lines of `text`, each with its newline.
std::string first_lines(const std::string &text, std::size_t count);

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path &dir);

// Every non-zero byte of a (sparse) file by offset, found by walking only
// its data extents.
std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path);

// The non-zero bytes of a large test file whose first `chunks` chunks were
// probed completely: BE BA FE CA EF BE AD DE at each chunk's start.
std::map<std::uint64_t, unsigned char> probed_layout(int chunks);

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

#define REQUIRE_ROOT() REQUIRE(support::is_root(), "mounting file systems needs root")
#define REQUIRE_COMMAND(name) REQUIRE(!support::find_command(name).empty(), std::string(name) + " is not installed")
