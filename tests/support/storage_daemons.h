// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of FUSE storage (MooseFS, rclone, WebDAV, S3, gocryptfs)
// share beside the rest of the support code: a daemon owned by its pid, a
// test host in namespaces of its own, a port on 127.0.0.1, a run held just
// before it removes its test file, and a watch on a directory while a run
// goes on.
#pragma once

#include "processes.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A daemon of the test's own, started with start_daemon (so it is killed
// when the test process dies), and stopped by its pid: SIGKILL, then
// reaped, unless it has ended by itself.
class Daemon {
public:
    Daemon() = default;
    Daemon(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options = {})
    {
        start(command, log, options);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts it (anew, once stopped), with its output in `log`.
    void start(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options = {});
    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Whether it has ended; reaps it then.
    bool ended();
    int status() const { return status_; }
    void stop();

private:
    pid_t pid_ = -1;
    bool ended_ = true;
    int status_ = 0;
};

// A test host: a process holding new network, mount and UTS namespaces,
// with its loopback link up and `addresses` on it, and a tmpfs on /run.
// Addresses on lo exist only inside it.  Killed by its pid with the object.
class NamespaceHost {
public:
    NamespaceHost(const std::string &name, const std::vector<std::string> &addresses, const fs::path &log);
    std::vector<std::string> inside(const std::vector<std::string> &command) const;
    // The same, in the host's network namespace only: a FUSE client whose
    // mount is to be the test process's.
    std::vector<std::string> in_network(const std::vector<std::string> &command) const;
    pid_t pid() const { return holder_.pid(); }

private:
    Daemon holder_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();
// Whether something accepts TCP connections on `address`:`port`.
bool accepts_connections(const std::string &address, int port);

// Whether `path` is the root of a mount of its own.
bool is_mount_point(const fs::path &path);

// A wrapper (RunOptions::wrapper) that holds the program for `seconds`
// before its second unlink(), the removal of its test file at the end of a
// passing run: the file, probed in full, stays there meanwhile for a test
// to look at its storage.  Needs strace.  The run is killed after two
// minutes.
std::vector<std::string> hold_before_removal(int seconds);

// Watches a directory from a thread of its own while a run goes on: every
// name that appears in it, and the largest size and block count it shows.
class DirectoryWatch {
public:
    struct Seen {
        std::uintmax_t size = 0;
        std::uintmax_t disk_bytes = 0; // of the blocks it takes
    };

    DirectoryWatch(const fs::path &dir, std::vector<std::string> ignored = {});
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch &) = delete;
    DirectoryWatch &operator=(const DirectoryWatch &) = delete;

    // Ends the watch and gives what it saw.
    std::map<std::string, Seen> stop();

private:
    void watch();

    fs::path dir_;
    std::vector<std::string> ignored_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, Seen> seen_;
    std::thread thread_;
};

} // namespace support
