// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of servers and FUSE storage (MooseFS, rclone, WebDAV, S3,
// gocryptfs, the SSH share) share beside the rest of the support code: a
// daemon owned by its pid, a port on 127.0.0.1, a FUSE client's unmount, a run held
// just before it removes its test file, and a watch on a directory while a
// run goes on.
#pragma once

#include "mounts.h"
#include "processes.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A daemon of the test's own, as a BackgroundCommand: started anew (a
// running one is stopped first), and stopped by its pid with SIGKILL, when
// `daemon` is reset and when the test process dies.
void start_daemon(std::optional<BackgroundCommand> &daemon, const std::vector<std::string> &command,
                  const fs::path &log, const RunOptions &options = {});
// Whether it has ended, or was never started; reaps it then.
bool has_ended(std::optional<BackgroundCommand> &daemon);
// Whether process `pid`, which is not the test process's child (a daemon
// of a test host's own pid namespace), has ended: a zombie that its parent
// has not reaped has.
bool has_ended(pid_t pid);

// The first child of process `parent`, or -1 while it has none: the first
// process of the pid namespace that an `unshare --pid --fork` made.
pid_t first_child(pid_t parent);
// The pid, as the test process sees it, of the process whose pid inside
// the pid namespace of process `member` is `inner`: a daemon that gives its
// pid in a file of its own; -1 when there is none.
pid_t outer_pid(pid_t member, pid_t inner);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();
// Whether something accepts TCP connections on `address`:`port`.
bool accepts_connections(const std::string &address, int port);

// Unmounts the FUSE mount at `mount_point` (lazily when it is busy) and
// waits up to `seconds` for its client, `name`, to end with it, as an
// unmounted client does: one that does not fails the test, and is killed
// by its pid.
void unmount_client(const fs::path &mount_point, std::optional<BackgroundCommand> &client, const std::string &name,
                    int seconds);
// The same for a client that is not the test process's child, by its pid
// (none when not positive).
void unmount_client(const fs::path &mount_point, pid_t client, const std::string &name, int seconds);

// A wrapper (RunOptions::wrapper) that holds the program for `seconds`
// before its second unlink(), the removal of its test file at the end of a
// passing run: the file, probed in full, stays there meanwhile for a test
// to look at its storage.  Needs strace.  The run's deadline bounds it.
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
