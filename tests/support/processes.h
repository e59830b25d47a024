// SPDX-License-Identifier: GPL-2.0-or-later
// Processes of the tests: the real test_largefiles binary run as a child
// in a directory of the test's choosing, with exactly what it writes and
// how it ends captured; any other command (mkfs, mount, a server); and the
// programs under test, as the test program's command line names them.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// How one run ended.  A stream that the child did not write into the
// capture (closed, or sent to a file of the test's) holds no value: no
// check can be made of what it received.
struct Result {
    std::optional<std::string> out; // standard output (both streams when merged)
    std::optional<std::string> err; // standard error (none when merged)
    bool merged = false;            // standard error went into the standard output capture
    int exit_code = -1;             // exit status, or -1 when killed by a signal
    int signal = 0;                 // the signal that killed it, or 0
    int timed_out_after = 0;        // its deadline (seconds) when it was killed for not ending by then, or 0
};

// How long a run may take before it is killed: a passing run of the
// program takes under a second here, seconds under the sanitizers or an
// emulator, and some times that on a loaded machine of 2 cores; so do the
// tools that set up its storage.  A run that its storage is known to keep
// longer states its own deadline, with the reason.
constexpr int default_deadline = 120;

struct RunOptions {
    std::vector<std::string> args;    // command-line arguments
    std::vector<std::string> env;     // NAME=VALUE entries, over the test process's own
    std::vector<std::string> wrapper; // a command to run the program under (strace ...)
    bool merge_streams = false;       // standard error into the standard output capture
    std::vector<int> closed;          // standard descriptors (0, 1, 2) the child starts without
    std::string stdout_path;          // a file opened as standard output instead of the capture
    std::function<void()> in_child;   // runs in the child just before exec
    // Seconds that run_command waits for the run's end: past them the run
    // is killed (SIGKILL) with whatever it started in its process group,
    // which is its own, and its Result says so.
    int deadline = default_deadline;
};

// The program under test and the fault injector built for it
// (--program=PATH, --fault-injector=PATH).  A program built for another
// machine runs under a user-mode emulator (--emulator=PATH); a dynamic one
// finds its loader and libraries in the target's library directory
// (--target-libraries=DIR).  The emulator probe (--probe=PATH) is built for
// the same machine as the program.  Signals are numbered as the program's
// machine numbers them: SIGBUS there (--target-sigbus=N, read from the
// target's <signal.h>; 10 on MIPS, where 7 is SIGEMT), and its emulator
// may not say on standard error that a signal ended its program
// (--emulator-reports-signals=0).  What the emulator does with a shared
// mapping of a chunk is a fact of the architecture, stated as faithful,
// wraps or no-room (--emulator-finding=; see expected_run.h).
struct Programs {
    std::string program;
    std::string fault_injector;
    std::string emulator;
    std::string target_libraries;
    std::string probe;
    int target_sigbus = 0; // 0: this machine's SIGBUS
    bool emulator_reports_signals = true;
    std::string emulator_finding;
};
void set_programs(const Programs &programs);
std::string program_path();
std::string fault_injector_path();
std::string emulator_path(); // "" when the program runs natively
bool emulated();
bool program_is_32_bit();
// The byte order of the program's machine, from its ELF header (EI_DATA):
// the test words lie in the file in that order.
bool program_is_big_endian();
int target_sigbus();
bool emulator_reports_signals();
const std::string &stated_emulator_finding(); // "" when none was stated

// Runs the program with `dir` as its working directory, under the emulator
// if there is one.  An empty `dir` leaves it in the test process's own
// working directory, as a shell's child inherits the shell's: the way to
// run it in a directory that is held open but can no longer be entered.
Result run_program(const fs::path &dir, const RunOptions &options = {});

// Runs the emulator probe as the program is run.
Result run_probe(const fs::path &dir);

// Runs any other command in `dir`, found as find_command finds it;
// arguments are taken from `command`, not from `options.args`.  The run
// has a process group of its own, and ends when the test process does.
Result run_command(const std::vector<std::string> &command, const fs::path &dir = "/", const RunOptions &options = {});

// Options that bound a run at `seconds` rather than at default_deadline.
RunOptions within(int seconds);

// The version of the Debian package `package` that is installed, as dpkg
// shows it (0.3+dfsg-1+b2), or "" when none is: for a recipe or a row
// whose outcome differs between releases.
std::string installed_version(const std::string &package);

// Runs a command that must succeed (a set-up step: mkfs, mount, a
// server's tool): its result, or a std::runtime_error that names the
// command and says what it wrote, when it exits other than 0 (or did not
// end within its deadline).
Result run_checked(const std::vector<std::string> &command, const fs::path &dir = "/", const RunOptions &options = {});

// How a BackgroundCommand is owned.  By default it runs in a process
// group of its own, so that a signal reaches whatever it forks into that
// group too, and is asked to end with SIGTERM; a daemon that must go at
// once (one may ignore SIGTERM for a minute) is stopped with SIGKILL, and
// one whose children must not be signalled with it, by its pid alone.
struct Ownership {
    bool own_group = true;
    int stop_signal = SIGTERM; // also what it gets when the test process dies
};

// A command left running in the background (a server, a daemon, a run
// that the test watches while it goes on), with both streams going to
// `log` (made anew), started in /.  It gets its stop signal if the test
// process dies, even before it has run.  stop(), or destroying it, sends
// that signal, SIGKILL after 5 s if it has not ended, and reaps it; every
// wait for it is bounded.
class BackgroundCommand {
public:
    BackgroundCommand(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options = {},
                      const Ownership &ownership = {});
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand &) = delete;
    BackgroundCommand &operator=(const BackgroundCommand &) = delete;
    BackgroundCommand(BackgroundCommand &&other) noexcept;
    BackgroundCommand &operator=(BackgroundCommand &&other) noexcept;

    pid_t pid() const { return pid_; } // also once it has ended
    // Whether it still runs; reaps it once it has ended.
    bool running();
    // Waits up to `seconds` for its end; whether it has ended.
    bool wait(int seconds);
    // Once it has ended: its exit status, or -1 when a signal ended it; and
    // that signal, or 0.
    int exit_code() const;
    int end_signal() const;
    void stop();

private:
    void send(int signal) const;

    pid_t pid_ = -1;
    bool ended_ = true;
    int status_ = 0;
    Ownership ownership_;
};

// The calls of the program that a run may wait in, on storage that does
// not answer.
enum class SystemCall { read, pwrite64, fdatasync };

// The numbers of those calls on x86-64 and on 32-bit x86, in their order,
// from the kernel's own headers of each (system_calls_x86_64.cpp,
// system_calls_i386.cpp: the two cannot be included in one file).
extern const int x86_64_numbers[3];
extern const int i386_numbers[3];

// The ids of the machine's processes, as /proc lists them now (one may
// end while a caller looks at it).
std::vector<pid_t> process_ids();

// Whether process `pid` is in system call `call`, numbered as the
// program's bits number it (/proc/PID/syscall), or, under a user-mode
// emulator, as the emulator, an x86-64 program here, makes it.
bool in_system_call(pid_t pid, SystemCall call);

// The daemons of the test hosts, their FUSE clients and a run that a test
// watches: each signalled by its pid alone, and killed (SIGKILL) when
// stopped or when the test process dies.  SIGTERM would be slow: a Ceph
// metadata server may ignore it for over a minute.
inline const Ownership killed_by_pid = {false, SIGKILL};

// The program left running in `dir`, as run_program runs it, for a test
// that watches a run wait on its storage: standard output into
// `narration` (made anew), standard error into `errors`; killed_by_pid.
BackgroundCommand start_program(const fs::path &dir, const fs::path &narration, const fs::path &errors);

// How such a run ended, once it has: what it wrote, and its status.
Result result_of(const BackgroundCommand &program, const fs::path &narration, const fs::path &errors);

// Polls `ready` every 10 ms until it holds; false when it still does not
// after `seconds` (a minute unless given), or once `alive` (when given) no
// longer holds.
bool wait_until(const std::function<bool()> &ready, int seconds = 60, const std::function<bool()> &alive = {});

// The directories where the tests look for a command: PATH, then the
// system directories, which a user's PATH may lack (mkfs, ip, glusterd live
// there).
std::string search_path();

// The full path of a command found in the search path (or the command
// itself, when it is a path), or "" when it is not installed.  Every
// command a test runs is found so, and must be one that
// tests/requirements.txt names, or the test fails.
std::string find_command(const std::string &name);

// The Debian package that tests/requirements.txt names for `command`, or
// "" when it names none.
std::string package_of(const std::string &command);
// What a test says of a command that is not installed: that, with its
// package.
std::string not_installed(const std::string &command);

// Whether the tests run with the privileges to mount file systems.
bool is_root();

// Whether the tests run in continuous integration (CI=true), which runs as
// root with every tool installed, so that nothing may be skipped there.
bool in_ci();

} // namespace support
