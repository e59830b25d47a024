// SPDX-License-Identifier: GPL-2.0-or-later
#include "storage_daemons.h"

#include "clusters.h"
#include "files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace support {

// Starts daemons and FUSE clients for tests, waits until they work, and takes them down again with
// their mounts. start_ready() and Daemons both build a BackgroundCommand and hand it to
// await_ready(), which polls a Readiness, such as the one mounted_on() makes, and throws with the
// log tails when it is not met. Unmounts and undo steps report trouble through gtest instead, so
// that the steps after them still run. Other helpers read /proc to follow processes by pid, and
// DirectoryWatch samples a directory on its own thread until stop() joins it.
std::string log_tail(const fs::path &log)
{
    std::string text;
    try {
        text = read_file(log, std::uintmax_t{64} << 20);
    } catch (const std::runtime_error &) {
        return "(no log)";
    }
    // A text of 5000 bytes is cut from offset 3000; one of 1200 gives offset 0, so the whole text.
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
}

void await_ready(BackgroundCommand &daemon, const std::string &name, const fs::path &output, const Readiness &readiness)
{
    if (!readiness.ready || wait_until(readiness.ready, readiness.seconds, [&] { return daemon.running(); })) {
        // Asked again even after the probe has passed: something else may have answered it, such
        // as an older server on the same port, while this daemon ended.
        if (daemon.running())
            return;
    }
    std::string message = name + " " + readiness.failure;
    if (!daemon.running())
        message += " (it ended)";
    message += ":";
    const std::vector<fs::path> logs = readiness.logs.empty() ? std::vector<fs::path>{output} : readiness.logs;
    for (const fs::path &log : logs)
        message += " " + log_tail(log);
    throw std::runtime_error(message);
}

BackgroundCommand start_ready(const std::string &name, const std::vector<std::string> &command, const fs::path &log,
                              const Readiness &readiness, const RunOptions &options, const Ownership &ownership)
{
    BackgroundCommand daemon(command, log, options, ownership);
    // When this throws, unwinding destroys the local `daemon`, which stops the process; the caller
    // gets a daemon only if it was ready.
    await_ready(daemon, name, log, readiness);
    return daemon;
}

// The iterator holds only until the next push_back or erase on daemons_, so each caller looks the
// name up afresh.
std::vector<Daemons::Daemon>::iterator Daemons::find(const std::string &name)
{
    return std::find_if(daemons_.begin(), daemons_.end(), [&](const Daemon &daemon) { return daemon.name == name; });
}

void Daemons::start(const std::string &name, const std::vector<std::string> &command, const fs::path &log,
                    const Readiness &readiness, bool wait, const RunOptions &options)
{
    const auto running = find(name);
    // The old entry goes before the new command is constructed, so that the two do not compete for
    // a port or a state directory. The replacement joins at the end of the vector, and stop_all()
    // therefore counts it as the last started.
    if (running != daemons_.end())
        daemons_.erase(running);
    // Registered before the wait, so that a readiness probe can already ask for the pid by name.
    // The Readiness is stored with it for an await() that comes later.
    daemons_.push_back(Daemon{name, log, readiness, BackgroundCommand(command, log, options, killed_by_pid)});
    if (wait)
        await(name);
}

void Daemons::await(const std::string &name)
{
    const auto daemon = find(name);
    if (daemon == daemons_.end())
        throw std::runtime_error(name + " was not started");
    try {
        await_ready(daemon->process, name, daemon->log, daemon->readiness);
    } catch (const std::runtime_error &) {
        // Erasing ends the process and forgets the name: afterwards running() gives false, pid()
        // gives -1 and stop() throws. The logs were already read into the exception that goes on.
        daemons_.erase(daemon);
        throw;
    }
}

void Daemons::stop(const std::string &name)
{
    const auto daemon = find(name);
    if (daemon == daemons_.end())
        throw std::runtime_error(name + " is not running");
    daemon->process.stop();
    daemons_.erase(daemon);
}

bool Daemons::running(const std::string &name)
{
    const auto daemon = find(name);
    return daemon != daemons_.end() && daemon->process.running();
}

pid_t Daemons::pid(const std::string &name)
{
    const auto daemon = find(name);
    return daemon == daemons_.end() ? -1 : daemon->process.pid();
}

void Daemons::stop_all()
{
    // Popped one by one because a vector's own clear() promises no order of destruction. A second
    // call finds nothing left and does nothing.
    while (!daemons_.empty())
        daemons_.pop_back();
}

Perturbation::Perturbation(const std::function<void()> &make, std::function<void()> undo) : undo_(std::move(undo))
{
    try {
        make();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the undo has to be made here;
        // undo_ was set before `make` ran. `this->` is needed because the parameter `undo` hides
        // the method.
        this->undo();
        throw;
    }
}

void Perturbation::undo()
{
    if (!undo_)
        return;
    // Taken out and cleared before it runs, so that a later call, the destructor's included, finds
    // it empty. The explicit nullptr matters: a moved-from std::function is left in an unspecified
    // state.
    const std::function<void()> step = std::move(undo_);
    undo_ = nullptr;
    try {
        step();
    } catch (const std::exception &error) {
        // Reported rather than thrown, because the destructor calls this and an exception leaving
        // a destructor ends the whole test program.
        ADD_FAILURE() << error.what();
    }
}

bool has_ended(std::optional<BackgroundCommand> &daemon)
{
    return !daemon || !daemon->running();
}

bool has_ended(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::runtime_error &) {
        return true;
    }
    // The name stands in parentheses and may itself hold spaces and parentheses, so the last ")"
    // is the one that counts: "42 (a) b) Z 1" gives " Z ", a zombie.
    const std::size_t end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || stat.compare(end_of_name + 1, 3, " Z ") == 0;
}

pid_t first_child(pid_t parent)
{
    const std::string pid = std::to_string(parent);
    pid_t child = -1;
    try {
        // An empty list leaves `child` at -1, since extraction stops before it stores a number.
        // The file lists the children of the main thread only.
        std::istringstream(read_file("/proc/" + pid + "/task/" + pid + "/children")) >> child;
    } catch (const std::runtime_error &) {
    }
    return child;
}

pid_t outer_pid(pid_t member, pid_t inner)
{
    std::error_code error;
    // The link reads "pid:[INODE]", so equal texts mean the same namespace.
    const fs::path ns = fs::read_symlink("/proc/" + std::to_string(member) + "/ns/pid", error);
    if (error)
        return -1;
    for (const pid_t pid : process_ids()) {
        const fs::path entry = "/proc/" + std::to_string(pid);
        if (fs::read_symlink(entry / "ns" / "pid", error) != ns || error)
            continue;
        std::string status;
        try {
            status = read_file(entry / "status");
        } catch (const std::runtime_error &) {
            continue;
        }
        // NSpid: the pid in each namespace, from the outermost to its own.
        const std::size_t line = status.find("\nNSpid:");
        const std::size_t end = status.find('\n', line + 1);
        // For "NSpid:\t4321\t17" this finds the tab before 17, the pid in the innermost namespace;
        // with `inner` 17 the process matches, and its pid in the test's own /proc is returned.
        const std::size_t last = status.find_last_of(" \t", end);
        if (line != std::string::npos && std::stoi(status.substr(last + 1, end - last - 1)) == inner)
            return pid;
    }
    return -1;
}

namespace {

sockaddr_in address_of(const std::string &address, int port)
{
    sockaddr_in socket_address = {};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
    return socket_address;
}

} // namespace

int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = address_of("127.0.0.1", 0);
    socklen_t length = sizeof address;
    int port = -1;
    // Binding port 0 makes the kernel choose a free port, and getsockname() tells which. Closing
    // the socket frees it for the daemon; nothing reserves it from then on.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    if (port <= 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    return port;
}

bool accepts_connections(const std::string &address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in socket_address = address_of(address, port);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&socket_address), sizeof socket_address) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

Readiness mounted_on(const fs::path &mount_point, int seconds)
{
    struct stat before = {};
    if (stat(mount_point.c_str(), &before) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + mount_point.string());
    // The device is taken now, so this must be called before the client starts; otherwise the
    // mount itself would be the state to compare with, and the client would never count as ready.
    const dev_t unmounted = before.st_dev;
    return {[mount_point, unmounted] {
                struct stat now = {};
                return stat(mount_point.c_str(), &now) == 0 && now.st_dev != unmounted;
            },
            seconds, "did not mount"};
}

FuseClient::FuseClient(std::string name, const std::vector<std::string> &command, fs::path mount_point,
                       const fs::path &log, std::vector<std::string> enter)
    : name_(std::move(name)), mount_point_(std::move(mount_point)), enter_(std::move(enter))
{
    // mounted_on() is evaluated as an argument, hence before the client runs. The members are used
    // because the parameters `name` and `mount_point` have been moved from.
    client_.emplace(start_ready(name_, command, log, mounted_on(mount_point_)));
}

void FuseClient::unmount(int seconds)
{
    unmount_client(mount_point_, client_, name_, seconds, enter_);
}

void unmount_client(const fs::path &mount_point, std::optional<BackgroundCommand> &client, const std::string &name,
                    int seconds, const std::vector<std::string> &enter)
{
    // The mount of another namespace is unmounted by umount there, where
    // the test's path to it leads to it as well.
    if (enter.empty())
        unmount(mount_point);
    else if (run_command(entered(enter, {"umount", mount_point.string()})).exit_code != 0)
        run_command(entered(enter, {"umount", "-l", mount_point.string()}));
    // EXPECT, not a throw, so that the reset below still runs and ends a client that stayed.
    EXPECT_TRUE(wait_until([&] { return has_ended(client); }, seconds)) << name << " did not end with its mount";
    client.reset();
}

void unmount_client(const fs::path &mount_point, pid_t client, const std::string &name, int seconds)
{
    unmount(mount_point);
    // The check for a positive pid also guards kill(): 0 would signal the test's own process
    // group, and -1 every process it may signal.
    if (client > 0 && !wait_until([&] { return has_ended(client); }, seconds)) {
        ADD_FAILURE() << name << " did not end with its mount";
        kill(client, SIGKILL);
    }
}

std::vector<std::string> hold_before_removal(int seconds)
{
    const std::string strace = find_command("strace");
    if (strace.empty())
        throw std::runtime_error("strace is not installed");
    // The run's deadline bounds strace and the program, which are in its
    // process group.  The trace goes to /dev/null: the program's streams
    // stay its own.
    const std::string delay = "inject=unlink:delay_enter=" + std::to_string(seconds * 1000000) + ":when=2";
    // A prefix for the program's own command line. For 5 seconds the delay is 5000000
    // microseconds, and when=2 applies it to the second unlink alone.
    return {strace, "-o", "/dev/null", "-e", "trace=unlink", "-e", delay};
}

// thread_ is the last member declared, so the flag, the mutex and the map exist before watch()
// first touches them.
DirectoryWatch::DirectoryWatch(const fs::path &dir, std::vector<std::string> ignored)
    : dir_(dir), ignored_(std::move(ignored)), thread_([this] { watch(); })
{
}

DirectoryWatch::~DirectoryWatch()
{
    stop();
}

std::map<std::string, DirectoryWatch::Seen> DirectoryWatch::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void DirectoryWatch::watch()
{
    // Once more after the stop, so that what the run left at its end is seen.
    for (bool last = false; !last;) {
        // Read before the listing: a pass that sees the flag set still lists the whole directory,
        // and then the loop ends.
        last = stopping_;
        std::vector<std::string> names;
        try {
            names = entries(dir_);
        } catch (const std::exception &) {
        }
        for (const std::string &name : names) {
            if (std::find(ignored_.begin(), ignored_.end(), name) != ignored_.end())
                continue;
            struct stat file = {};
            const bool there = lstat((dir_ / name).c_str(), &file) == 0;
            const std::lock_guard<std::mutex> lock(mutex_);
            // Made even when lstat() failed, so a file that vanished after the listing is still
            // reported, with zero sizes if no pass measured it.
            Seen &seen = seen_[name];
            if (there) {
                // Maxima, so that a file truncated later keeps its peak. st_blocks counts units of
                // 512 bytes whatever the file system's block size: 8 blocks are 4096 bytes.
                seen.size = std::max(seen.size, static_cast<std::uintmax_t>(file.st_size));
                seen.disk_bytes = std::max(seen.disk_bytes, static_cast<std::uintmax_t>(file.st_blocks) * 512);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace support
