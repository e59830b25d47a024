// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests of servers, clusters and FUSE storage (Ceph, GlusterFS,
// MooseFS, rclone, WebDAV, S3, gocryptfs, the SSH share, the drivers'
// servers) share beside the rest of the support code: a daemon started and
// polled until it is ready, the registry of a cluster's daemons, a port on
// 127.0.0.1, a FUSE client's unmount, a run held just before it removes its
// test file, and a watch on a directory while a run goes on.
#pragma once

#include "mounts.h"
#include "processes.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// The last 2000 bytes of a daemon's log, for a message.
std::string log_tail(const fs::path &log);

// When a daemon counts as ready.  `ready` is polled every 10 ms while the
// daemon runs (none: ready once started); past `seconds`, or once the
// daemon has ended, it is not, and the error says `failure` of it, with the
// tail of each of `logs` (none: of its own output).
struct Readiness {
    Readiness() = default;
    Readiness(std::function<bool()> ready_, int seconds_, std::string failure_ = "did not start",
              std::vector<fs::path> logs_ = {})
        : ready(std::move(ready_)), seconds(seconds_), failure(std::move(failure_)), logs(std::move(logs_))
    {
    }

    std::function<bool()> ready;
    int seconds = 60;
    std::string failure = "did not start";
    std::vector<fs::path> logs;
};

// Waits until `daemon`, which writes its output to `output`, is ready;
// throws a std::runtime_error that names it (`name`) and shows its logs'
// tails when it is not.
void await_ready(BackgroundCommand &daemon, const std::string &name, const fs::path &output,
                 const Readiness &readiness);

// A daemon started as BackgroundCommand starts it (killed_by_pid unless
// `ownership` says otherwise) and waited for until it is ready; when it is
// not, it is stopped by its pid, and the error says why.
BackgroundCommand start_ready(const std::string &name, const std::vector<std::string> &command, const fs::path &log,
                              const Readiness &readiness, const RunOptions &options = {},
                              const Ownership &ownership = killed_by_pid);

// The daemons of a cluster or of a test, by name, in the order started:
// each started and waited for as start_ready does, and stopped by its pid
// (killed_by_pid) alone or, with the registry, all of them, the last
// started first.
class Daemons {
public:
    Daemons() = default;
    ~Daemons() { stop_all(); }
    Daemons(const Daemons &) = delete;
    Daemons &operator=(const Daemons &) = delete;

    // Starts `name` (stopping one of that name first, if there is one),
    // with `readiness` kept for it, and waits until it is ready unless
    // `wait` is false (await() then waits, later).  Throws what failed; a
    // daemon that is not ready is stopped and forgotten.
    void start(const std::string &name, const std::vector<std::string> &command, const fs::path &log,
               const Readiness &readiness = {}, bool wait = true, const RunOptions &options = {});
    // Waits until `name`, started without waiting, is ready; as start().
    void await(const std::string &name);
    // Stops `name` by its pid and forgets it; throws when there is none.
    void stop(const std::string &name);
    // Whether `name` is registered and still runs.
    bool running(const std::string &name);
    // The pid of `name` (also once it has ended); -1 when it is not registered.
    pid_t pid(const std::string &name);
    // Stops every daemon, the last started first.
    void stop_all();

private:
    struct Daemon {
        std::string name;
        fs::path log;
        Readiness readiness;
        BackgroundCommand process;
    };
    std::vector<Daemon>::iterator find(const std::string &name);

    std::vector<Daemon> daemons_; // in the order started
};

// A change that a case makes to its cluster (a daemon stopped, a limit
// set), undone with the object: `make` runs at once, and `undo` once,
// with undo() or at the object's end, whichever comes first.  Should
// `make` throw, `undo` runs before the exception goes on: a change half
// made is undone too.  What fails in `undo` fails the test (it throws
// nothing), so that the rest of a teardown still runs.
class Perturbation {
public:
    Perturbation(const std::function<void()> &make, std::function<void()> undo);
    ~Perturbation() { undo(); }
    Perturbation(const Perturbation &) = delete;
    Perturbation &operator=(const Perturbation &) = delete;

    void undo();

private:
    std::function<void()> undo_; // empty once undone
};

// Whether a daemon has ended, or was never started; reaps it then.
bool has_ended(std::optional<BackgroundCommand> &daemon);
// Ready once `mount_point` is on another device than it is now, as it is
// once a file system is mounted there; within `seconds`.
Readiness mounted_on(const fs::path &mount_point, int seconds = 60);

// A FUSE client (ceph-fuse, mfsmount, s3fs...) running in the foreground,
// started with start_ready and ready once mounted_on its mount point:
// throws what failed.  unmount() unmounts it as unmount_client does.  A
// client that mounts in a test host's mount namespace is given `enter`, the
// nsenter command of that namespace, and its mount point as the test
// process sees it there (/proc/PID/root/PATH, PID a process of the host's).
class FuseClient {
public:
    FuseClient(std::string name, const std::vector<std::string> &command, fs::path mount_point, const fs::path &log,
               std::vector<std::string> enter = {});
    FuseClient(const FuseClient &) = delete;
    FuseClient &operator=(const FuseClient &) = delete;

    pid_t pid() const { return client_->pid(); }
    // Unmounts it, and waits up to `seconds` for the client's end.
    void unmount(int seconds);

private:
    std::string name_;
    fs::path mount_point_;
    std::vector<std::string> enter_;
    std::optional<BackgroundCommand> client_;
};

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
// by its pid.  The unmount is made in the mount namespace that `enter`
// enters (FuseClient), in the test process's own when it is empty.
void unmount_client(const fs::path &mount_point, std::optional<BackgroundCommand> &client, const std::string &name,
                    int seconds, const std::vector<std::string> &enter = {});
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
