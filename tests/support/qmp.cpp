// SPDX-License-Identifier: GPL-2.0-or-later
#include "qmp.h"

#include "processes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Gives a fixed end point on the steady clock, so that a loop of several reads shares one bound
// instead of starting it again with each line.
Clock::time_point after(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds);
}

// The start of the line is tested first, because a reply may carry the event text somewhere inside
// its own data.
bool is_event(const std::string &line)
{
    return line.rfind("{\"return\"", 0) != 0 && line.rfind("{\"error\"", 0) != 0 &&
           line.find("\"event\": ") != std::string::npos;
}

} // namespace

// The connection, the greeting and the capabilities reply are each given up to `seconds`, so the
// whole may take about three times that.
Qmp::Qmp(const fs::path &socket, int seconds, const std::function<bool()> &alive)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, since the copy below also writes a
    // terminating zero.
    if (socket.string().size() >= sizeof address.sun_path)
        throw std::runtime_error("a QMP socket path too long for a socket: " + socket.string());
    std::strcpy(address.sun_path, socket.c_str());
    const bool connected = wait_until(
        [&] {
            // A socket whose connect failed is made anew for the next try.
            if (fd_ >= 0)
                close(fd_);
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            return fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        },
        seconds, alive);
    if (!connected)
        throw std::system_error(errno, std::generic_category(), "QMP at " + socket.string());
    const std::string greeting = read_line(after(seconds));
    if (greeting.rfind("{\"QMP\"", 0) != 0)
        throw std::runtime_error("no QMP greeting at " + socket.string() + ": " + greeting);
    // qemu takes no other command until this one has succeeded.
    const std::string reply = execute(R"({"execute": "qmp_capabilities"})", seconds);
    if (reply.rfind("{\"return\"", 0) != 0)
        throw std::runtime_error("QMP refused its capabilities: " + reply);
}

Qmp::~Qmp()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string Qmp::read_line(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // One read may bring several lines or part of one, so the rest stays in buffer_ for the
        // next call: "A\r\nB" gives "A" and keeps "B".
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch = {fd_, POLLIN, 0};
        // A negative timeout would make poll wait without end; 0 still takes what has already
        // arrived.
        if (poll(&watch, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return "";
        char bytes[4096];
        const ssize_t count = read(fd_, bytes, sizeof bytes);
        if (count <= 0)
            return "";
        buffer_.append(bytes, static_cast<std::size_t>(count));
    }
}

std::string Qmp::wait_event(const std::string &name, int seconds)
{
    const auto deadline = after(seconds);
    const std::string wanted = "\"event\": \"" + name + "\"";
    for (;;) {
        // The scan moves waited_ past events that don't match as well: with STOP and RESET stored,
        // waiting for RESET leaves waited_ at 2, and a later wait for STOP needs a new one.
        while (waited_ < events_.size())
            if (events_[waited_++].find(wanted) != std::string::npos)
                return events_[waited_ - 1];
        const std::string line = read_line(deadline);
        if (line.empty())
            return "";
        // A reply that comes here, as after an execute that gave up waiting, is dropped.
        if (is_event(line))
            events_.push_back(line);
    }
}

std::string Qmp::execute(const std::string &command, int seconds)
{
    const std::string text = command + "\n";
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    const auto deadline = after(seconds);
    for (;;) {
        const std::string line = read_line(deadline);
        if (line.empty() || !is_event(line))
            return line;
        // Events that arrive ahead of the reply are kept for a later wait_event.
        events_.push_back(line);
    }
}

} // namespace support
