// SPDX-License-Identifier: GPL-2.0-or-later
#include "processes.h"

#include "files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char **environ;

namespace support {

namespace {

Programs programs;

const std::string &required(const std::string &path, const char *option)
{
    if (path.empty())
        throw std::runtime_error(std::string("no ") + option + "=PATH given: run the tests through ctest");
    return path;
}

// What a captured stream holds, up to 64 KiB: a passing run narrates about
// 2 KiB, and a wrong program writing without end must not fill the test's
// memory.  A longer capture is cut, with a note of its real length.
std::string read_captured(int fd)
{
    constexpr std::size_t limit = 1 << 16;
    struct stat status = {};
    fstat(fd, &status);
    const auto size = static_cast<std::size_t>(status.st_size);
    std::string text = read_start(fd, std::min(size, limit));
    if (size > limit)
        text += "\n[cut: " + std::to_string(size) + " bytes in all]\n";
    return text;
}

// Runs `executable` in `dir` as a user runs the program: under the
// emulator if there is one.  The emulator hands a preloaded library on to
// the program's loader (-E); in the environment it would be its own.
// The command that runs `executable` as the program is run: under its
// wrapper, and under the emulator if there is one, which takes the
// preloads of `run` on its own command line.
std::vector<std::string> program_command(const std::string &executable, RunOptions &run)
{
    std::vector<std::string> argv = run.wrapper;
    if (emulated()) {
        argv.push_back(programs.emulator);
        if (!programs.target_libraries.empty())
            argv.insert(argv.end(), {"-L", programs.target_libraries});
        const auto preload = std::stable_partition(run.env.begin(), run.env.end(), [](const std::string &entry) {
            return entry.rfind("LD_PRELOAD=", 0) != 0;
        });
        for (auto entry = preload; entry != run.env.end(); ++entry)
            argv.insert(argv.end(), {"-E", *entry});
        run.env.erase(preload, run.env.end());
    }
    argv.push_back(executable);
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    return argv;
}

Result run_executable(const std::string &executable, const fs::path &dir, const RunOptions &options)
{
    RunOptions run = options;
    const std::vector<std::string> argv = program_command(executable, run);
    return run_command(argv, dir, run);
}

// Starts `command` in `dir` with its streams on the given descriptors and
// returns its process id.
pid_t spawn(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options, int out_fd,
            int err_fd)
{
    std::vector<std::string> argv_strings = command;
    if (!argv_strings.empty()) {
        const std::string found = find_command(argv_strings.front());
        if (!found.empty())
            argv_strings.front() = found;
    }
    std::vector<char *> argv;
    for (auto &arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The test process's environment, with what the options set over it.
    std::vector<std::string> env_strings;
    const auto set_by_options = [&options](const std::string &entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(options.env.begin(), options.env.end(),
                           [&name](const std::string &set) { return set.rfind(name, 0) == 0; });
    };
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (!set_by_options(*entry))
            env_strings.emplace_back(*entry);
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if ((!dir.empty() && chdir(dir.c_str()) != 0) || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(options.merge_streams ? out_fd : err_fd, 2) < 0)
            _exit(126);
        if (!options.stdout_path.empty()) {
            const int stdout_fd = open(options.stdout_path.c_str(), O_WRONLY);
            if (stdout_fd < 0 || dup2(stdout_fd, 1) < 0)
                _exit(126);
        }
        // Nothing of the test process leaks into the child: its first new
        // descriptor is 3, as when a user starts it from a shell, unless
        // the test closes one of the standard three.
        close_range(3, ~0U, 0);
        for (const int fd : options.closed)
            close(fd);
        if (options.in_child)
            options.in_child();
        const char *file = argv[0];
        execvpe(file, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// An executable file (a directory of the same name is none).
bool is_program(const std::string &path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_closed(const RunOptions &options, int fd)
{
    return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
}

// Waits up to `seconds` for the child `pid` to end and reaps it: whether
// it has ended, with its wait status in `status`.  Its process descriptor
// wakes the wait at its end, with no polling.
bool reaped_within(pid_t pid, int seconds, int &status)
{
    const auto reaped = [&] {
        pid_t found = -1;
        while ((found = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return found == pid;
    };
    // The system call itself: the wrapper's header of some C libraries
    // (glibc 2.36 before Debian's 2.36-9+deb12u15, 2.41) declares it
    // without C linkage, so that C++ cannot link to it.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return wait_until(reaped, seconds); // a kernel before 5.3
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ended = reaped();
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd watch = {pidfd, POLLIN, 0};
        poll(&watch, 1, static_cast<int>(std::min<long long>(left, 60000)));
        ended = reaped();
    }
    close(pidfd);
    return ended;
}

} // namespace

void set_programs(const Programs &given)
{
    programs = given;
}

std::string program_path()
{
    return required(programs.program, "--program");
}

std::string fault_injector_path()
{
    return required(programs.fault_injector, "--fault-injector");
}

std::string emulator_path()
{
    return programs.emulator;
}

bool emulated()
{
    return !programs.emulator.empty();
}

bool program_is_32_bit()
{
    const OpenFile file(program_path());
    const std::string header = read_start(file.fd(), 5);
    return header.size() == 5 && header[4] == 1; // ELFCLASS32
}

bool program_is_big_endian()
{
    const OpenFile file(program_path());
    const std::string header = read_start(file.fd(), 6);
    return header.size() == 6 && header[5] == 2; // ELFDATA2MSB
}

int target_sigbus()
{
    return programs.target_sigbus != 0 ? programs.target_sigbus : SIGBUS;
}

bool emulator_reports_signals()
{
    return programs.emulator_reports_signals;
}

const std::string &stated_emulator_finding()
{
    return programs.emulator_finding;
}

Result run_program(const fs::path &dir, const RunOptions &options)
{
    return run_executable(program_path(), dir, options);
}

BackgroundCommand start_program(const fs::path &dir, const fs::path &narration, const fs::path &errors)
{
    write_file(narration, "");
    RunOptions run;
    run.stdout_path = narration.string();
    // A command in the background starts in /.
    run.in_child = [dir] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
    };
    const std::vector<std::string> argv = program_command(program_path(), run);
    return BackgroundCommand(argv, errors, run, killed_by_pid);
}

Result result_of(const BackgroundCommand &program, const fs::path &narration, const fs::path &errors)
{
    Result result;
    result.out = read_file(narration);
    result.err = read_file(errors);
    result.exit_code = program.exit_code();
    result.signal = program.end_signal();
    return result;
}

Result run_probe(const fs::path &dir)
{
    return run_executable(required(programs.probe, "--probe"), dir, {});
}

Result run_command(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options)
{
    // Anonymous files hold the captured streams, so nothing of the capture
    // shows up in any directory.
    const int out_fd = memfd_create("stdout", MFD_CLOEXEC);
    const int err_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");

    // A process group of its own, so that the deadline reaches what it
    // forked (a wrapper's program, an emulator's); and its end with the
    // test process's, also when that came before this.
    RunOptions owned = options;
    const pid_t parent = getpid();
    owned.in_child = [&options, parent] {
        if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(125);
        if (options.in_child)
            options.in_child();
    };
    const pid_t pid = spawn(command, dir, owned, out_fd, err_fd);
    setpgid(pid, pid); // here too, so that the group exists before the deadline can come
    int status = 0;
    Result result;
    bool ended = reaped_within(pid, options.deadline, status);
    if (!ended) {
        result.timed_out_after = options.deadline;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL); // also when it has left its group
        // Killed, it ends at once, unless the kernel holds it in a call
        // that cannot be interrupted: it is left then, unreaped.
        ended = reaped_within(pid, 10, status);
    }
    result.merged = options.merge_streams;
    if (!is_closed(options, 1) && options.stdout_path.empty())
        result.out = read_captured(out_fd);
    if (!is_closed(options, 2) && !options.merge_streams)
        result.err = read_captured(err_fd);
    close(out_fd);
    close(err_fd);
    if (ended && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (ended && WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string> &command, const fs::path &log,
                                     const RunOptions &options, const Ownership &ownership)
    : ownership_(ownership)
{
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + log.string());
    RunOptions owned = options;
    owned.merge_streams = true;
    const pid_t parent = getpid();
    owned.in_child = [&options, &ownership, parent] {
        // Its own process group, when it has one, before anything can
        // signal the group; and its end with the test process's, also when
        // that came before this.
        if ((ownership.own_group && setpgid(0, 0) != 0) || prctl(PR_SET_PDEATHSIG, ownership.stop_signal) != 0 ||
            getppid() != parent)
            _exit(125);
        if (options.in_child)
            options.in_child();
    };
    try {
        pid_ = spawn(command, "/", owned, log_fd, log_fd);
    } catch (...) {
        close(log_fd);
        throw;
    }
    close(log_fd);
    ended_ = false;
    if (ownership.own_group)
        setpgid(pid_, pid_); // here too, so that the group exists before stop() can come
}

BackgroundCommand::~BackgroundCommand()
{
    stop();
}

BackgroundCommand::BackgroundCommand(BackgroundCommand &&other) noexcept
    : pid_(other.pid_), ended_(other.ended_), status_(other.status_), ownership_(other.ownership_)
{
    other.pid_ = -1;
    other.ended_ = true;
}

BackgroundCommand &BackgroundCommand::operator=(BackgroundCommand &&other) noexcept
{
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        ended_ = other.ended_;
        status_ = other.status_;
        ownership_ = other.ownership_;
        other.pid_ = -1;
        other.ended_ = true;
    }
    return *this;
}

bool BackgroundCommand::running()
{
    if (!ended_) {
        int status = 0;
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            ended_ = true;
            status_ = status;
        } else if (reaped < 0 && errno == ECHILD) {
            ended_ = true; // reaped elsewhere: nothing is left to stop
        }
    }
    return !ended_;
}

bool BackgroundCommand::wait(int seconds)
{
    return wait_until([this] { return !running(); }, seconds);
}

int BackgroundCommand::exit_code() const
{
    return pid_ > 0 && ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int BackgroundCommand::end_signal() const
{
    return pid_ > 0 && ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void BackgroundCommand::send(int signal) const
{
    if (ownership_.own_group)
        kill(-pid_, signal);
    // The leader may have left its group; SIGKILL goes to it by its pid too.
    if (!ownership_.own_group || signal == SIGKILL)
        kill(pid_, signal);
}

void BackgroundCommand::stop()
{
    if (!running())
        return;
    send(ownership_.stop_signal);
    if (ownership_.stop_signal != SIGKILL && wait(5))
        return;
    send(SIGKILL);
    // A process killed ends at once, unless the kernel holds it in a call
    // that cannot be interrupted; it is left then, rather than waited for
    // without end.
    wait(10);
}

RunOptions within(int seconds)
{
    RunOptions options;
    options.deadline = seconds;
    return options;
}

std::string installed_version(const std::string &package)
{
    const Result result = run_command({"dpkg-query", "-W", "-f=${Version}", package});
    return result.exit_code == 0 ? result.out.value_or("") : "";
}

Result run_checked(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options)
{
    Result result = run_command(command, dir, options);
    if (result.exit_code != 0) {
        std::string line;
        for (const std::string &word : command)
            line += (line.empty() ? "" : " ") + word;
        if (result.timed_out_after > 0)
            line += ": did not end within " + std::to_string(result.timed_out_after) + " s";
        throw std::runtime_error(line + ": " + result.out.value_or("") + result.err.value_or(""));
    }
    return result;
}

std::vector<pid_t> process_ids()
{
    std::vector<pid_t> ids;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            ids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return ids;
}

bool in_system_call(pid_t pid, SystemCall wanted)
{
    std::string call;
    try {
        call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    } catch (const std::runtime_error &) {
        return false;
    }
    // Under a user-mode emulator the process is the emulator, this
    // machine's x86-64 program, which makes the program's calls as its own.
    const bool i386 = program_is_32_bit() && emulator_path().empty();
    const int number = (i386 ? i386_numbers : x86_64_numbers)[static_cast<int>(wanted)];
    return call.rfind(std::to_string(number) + " ", 0) == 0;
}

bool wait_until(const std::function<bool()> &ready, int seconds, const std::function<bool()> &alive)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline || (alive && !alive()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string search_path()
{
    const char *path = std::getenv("PATH");
    return std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
}

std::string package_of(const std::string &command)
{
    // Each package's line: its name, then the commands (or patterns) that
    // the tests run from it.
    static const std::vector<std::vector<std::string>> packages = [] {
        std::vector<std::vector<std::string>> lines;
        std::istringstream file(read_file(LARGEFILES_REQUIREMENTS));
        for (std::string line; std::getline(file, line);) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::vector<std::string> package;
            for (std::string word; words >> word;)
                package.push_back(word);
            if (!package.empty() && package.front().front() != '[')
                lines.push_back(package);
        }
        return lines;
    }();
    for (const std::vector<std::string> &package : packages)
        for (std::size_t i = 1; i < package.size(); ++i)
            if (fnmatch(package[i].c_str(), command.c_str(), 0) == 0)
                return package.front();
    return "";
}

std::string not_installed(const std::string &command)
{
    return command + " is not installed (Debian package " + package_of(command) + ")";
}

std::string find_command(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return is_program(name) ? name : "";
    // The suite's commands are stated once, with their packages, which
    // packages.sh installs: one the file does not name would be missing
    // from a fresh machine.
    if (package_of(name).empty())
        ADD_FAILURE() << "the test runs " << name << ", but " << LARGEFILES_REQUIREMENTS
                      << " names no package that brings it";
    const std::string dirs = search_path();
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && is_program(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

bool is_root()
{
    return geteuid() == 0;
}

bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

} // namespace support
