// SPDX-License-Identifier: GPL-2.0-or-later
// How the init of the booted machines (guest_init.cpp) watches a run of
// the program and writes on the console what it did, in the lines of
// guest_protocol.h.  Header-only, for a small static program built without
// exceptions.
#pragma once

#include "guest_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guest {

// A line of the init's on the console (guest_protocol.h).
inline void report(const std::string &run, Key key, const std::string &value = "")
{
    std::fputs(report_line(run, key, value).c_str(), stdout);
    std::fflush(stdout);
}

// `text` on the console as `run`'s `key`, in hex.
inline void report_hex(const std::string &run, Key key, const std::string &text)
{
    std::fputs(hex_lines(run, key, text).c_str(), stdout);
    std::fflush(stdout);
}

inline void error(const std::string &what)
{
    const int number = errno;
    report("", Key::error, what + ": " + std::strerror(number));
}

// The entries of `dir`, sorted, without . and ..
inline std::vector<std::string> names_in(const char *dir)
{
    std::vector<std::string> names;
    DIR *const stream = opendir(dir);
    if (stream == nullptr) {
        error(std::string("opendir ") + dir);
        return names;
    }
    while (const dirent *entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    // Sorted by hand: these programs stay as small as their C library allows.
    for (std::size_t i = 1; i < names.size(); ++i)
        for (std::size_t j = i; j > 0 && names[j] < names[j - 1]; --j)
            names[j].swap(names[j - 1]);
    return names;
}

// The first 64 KiB of a file: a wrong program could write without end, and
// a run's streams are far shorter.
inline std::string contents_of(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error("open " + path);
        return text;
    }
    char buffer[4096];
    ssize_t count = 0;
    while (text.size() < 65536 && (count = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return text;
}

// What the test file left in `dir` holds: its size, and its non-zero
// bytes, read from its data extents only, past the page cache.  A wrong program could leave
// any amount of data: at most 16 MiB of it is read and 64 non-zero bytes
// reported, and a file with more is reported as cut short.
inline void print_test_file(const std::string &run, const std::string &dir)
{
    const std::string path = dir + "/large_file_test.dat";
    struct stat64 status = {};
    if (lstat64(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    report(run, Key::file, std::to_string(static_cast<unsigned long long>(status.st_size)));
    const int fd = open(path.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        error("open " + path);
        return;
    }
    // As the storage holds it, not as this kernel's page cache does (a
    // share or FUSE client may keep there what the storage refused).
    posix_fadvise64(fd, 0, 0, POSIX_FADV_DONTNEED);
    unsigned char buffer[65536];
    off64_t left_to_read = 16 << 20;
    int pairs = 0;
    std::string line; // of the non-zero bytes, 8 a line
    bool cut = false;
    for (off64_t data = lseek64(fd, 0, SEEK_DATA); data >= 0 && !cut; data = lseek64(fd, data, SEEK_DATA)) {
        const off64_t hole = lseek64(fd, data, SEEK_HOLE);
        if (hole < data) {
            error("seek a hole in " + path);
            cut = true;
        }
        while (data < hole && !cut) {
            if (left_to_read == 0) {
                cut = true;
                break;
            }
            off64_t want = hole - data;
            want = want < off64_t{sizeof buffer} ? want : off64_t{sizeof buffer};
            want = want < left_to_read ? want : left_to_read;
            const ssize_t count = pread64(fd, buffer, static_cast<std::size_t>(want), data);
            if (count <= 0) {
                error("read " + path);
                cut = true;
                break;
            }
            for (ssize_t i = 0; i < count && !cut; ++i) {
                if (buffer[i] == 0)
                    continue;
                if (pairs == 64) {
                    cut = true;
                    break;
                }
                char pair[32];
                std::snprintf(pair, sizeof pair, "%s%llx=%02x", line.empty() ? "" : " ",
                              static_cast<unsigned long long>(data + i), buffer[i]);
                line += pair;
                if (++pairs % 8 == 0) {
                    report(run, Key::nonzero, line);
                    line.clear();
                }
            }
            data += count;
            left_to_read -= count;
        }
    }
    if (!line.empty())
        report(run, Key::nonzero, line);
    if (cut)
        report(run, Key::cut);
    close(fd);
}

// The monotonic clock, in seconds.
inline double now()
{
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The one wait of the init for something the kernel is still making (a
// device, an interface, a size) or that a command is still doing: whether
// `done` held, looked at every `every` seconds for `seconds` at most.
inline bool wait_until(double seconds, const std::function<bool()> &done, double every = 0.01)
{
    const double end = now() + seconds;
    while (!done()) {
        if (now() >= end)
            return false;
        usleep(static_cast<useconds_t>(every * 1e6));
    }
    return true;
}

// How long the kernel may take to make a device or an interface appear, or
// to give a device its size.
constexpr double appearing_seconds = 30;

// Where a run is held for something to happen beside it: at its
// `entry`th entry to system call `call` (its number), before the call
// runs; `then` is done there, and the run goes on.  No call: not held.
struct Hold {
    long call = -1;
    int entry = 1;
    std::function<void()> then;
};

// Runs the traced program `pid`, stopped at its exec, system call by
// system call until it enters `hold.call` for the `hold.entry`th time,
// until `end` (the monotonic clock) at most; there does `hold.then` and
// lets the program go on, untraced.  False when the program ended first
// (its wait status in `status`) or the time was up.
inline bool hold_at(pid_t pid, const Hold &hold, double end, int &status, bool &ended)
{
    int entries = 0;
    bool exec_stop = true;
    while (now() < end) {
        const pid_t stopped = waitpid(pid, &status, WNOHANG);
        if (stopped == 0) {
            usleep(1000);
            continue;
        }
        if (stopped < 0 || !WIFSTOPPED(status)) {
            ended = stopped == pid;
            return false;
        }
        int deliver = 0;
        if (exec_stop && WSTOPSIG(status) == SIGTRAP) {
            exec_stop = false;
            ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                static_cast<long>(info.entry.nr) == hold.call && ++entries == hold.entry) {
                hold.then();
                ptrace(PTRACE_DETACH, pid, 0, 0);
                return true;
            }
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_SYSCALL, pid, 0, deliver);
    }
    return false;
}

// A look at a run while it goes on: `at` seconds into it (none when
// negative), the call it is in, and then `then`, where given, while it
// goes on (the bound of the run holds it too).
struct Look {
    double at = -1;
    std::function<void()> then;
};

// The system call that process `pid` is in: its /proc/PID/syscall, the
// number and arguments, or "running" when it is in none.
inline std::string call_of(pid_t pid)
{
    const std::string call = contents_of("/proc/" + std::to_string(pid) + "/syscall");
    return call.substr(0, call.find('\n'));
}

// The one watch of a run in the guest: runs /test_largefiles in `dir`, its
// streams to files in /results, under a file-size limit unless it is 0,
// held where `hold` says, for `seconds` at most, and writes on the console
// how it ended, how long it ran and its streams; once it has ended, also
// what it left in `dir`.  At the bound the run is reported "running", with
// the call it waits in (its /proc/PID/syscall: the number and arguments,
// or "running" when it is in none), and killed.  False then: a mount that
// keeps its program waiting would keep anything else that touches it
// waiting too.  A run still going at `look.at` is looked at then ("@@ NAME
// waited CALL").
inline bool run_program(const std::string &name, const std::string &dir, double seconds, rlim_t file_size_limit = 0,
                        const Hold &hold = {}, const Look &look = {})
{
    const std::string out = "/results/" + name + ".out";
    const std::string err = "/results/" + name + ".err";
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) {
        error("fork");
        return true;
    }
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        if (file_size_limit != 0) {
            const rlimit limit = {file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (hold.call >= 0)
            ptrace(PTRACE_TRACEME, 0, 0, 0);
        execl("/test_largefiles", "test_largefiles", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    if (hold.call >= 0 && !hold_at(pid, hold, start + seconds, status, ended)) {
        errno = ended ? 0 : ETIMEDOUT;
        error(name + " was not held at system call " + std::to_string(hold.call));
    }
    bool looked = look.at < 0;
    while (!ended) {
        ended = waitpid(pid, &status, WNOHANG) != 0;
        if (ended || now() >= start + seconds)
            break;
        if (!looked && now() >= start + look.at) {
            looked = true;
            report(name, Key::waited, call_of(pid));
            if (look.then)
                look.then();
        }
        usleep(10000);
    }
    const double ran = now() - start;
    if (!ended) {
        const std::string call = call_of(pid);
        kill(pid, SIGKILL);
        report(name, Key::running);
        report(name, Key::syscall, call);
    } else if (WIFEXITED(status)) {
        report(name, Key::status, std::to_string(WEXITSTATUS(status)));
    } else {
        report(name, Key::signal, std::to_string(WTERMSIG(status)));
    }
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.2f", ran);
    report(name, Key::seconds, seconds_text);
    report_hex(name, Key::out, contents_of(out));
    report_hex(name, Key::err, contents_of(err));
    if (!ended) {
        std::fflush(stdout);
        return false;
    }
    std::string left;
    for (const std::string &entry : names_in(dir.c_str()))
        left += entry + "\n";
    report_hex(name, Key::left, left);
    print_test_file(name, dir);
    std::fflush(stdout);
    return true;
}

// The start of every init: proc, sysfs and devtmpfs mounted (their mount
// points come in the initramfs), the console as standard output and
// error, the kernel's `uname` reported, and the modules of /modules loaded
// in the order of their names (no modules.dep comes with them, and the
// machine has no modprobe).
inline void start_machine()
{
    mount("proc", "/proc", "proc", 0, "");
    mount("sysfs", "/sys", "sysfs", 0, "");
    mount("devtmpfs", "/dev", "devtmpfs", 0, "");
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        dup2(console, 1);
        dup2(console, 2);
    }
    std::printf("\n");
    utsname system = {};
    uname(&system);
    report("", Key::uname, std::string(system.machine) + " " + system.release);
    for (const std::string &module : names_in("/modules")) {
        const std::string path = "/modules/" + module;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
            error("load " + path);
        close(fd);
    }
}

} // namespace guest
