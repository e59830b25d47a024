// SPDX-License-Identifier: GPL-2.0-or-later
// qemu's machine protocol (QMP), as a test that watches a booted machine
// speaks it: one JSON object a line, the replies to its commands and the
// machine's events as they come.  Every read has a bound.
#pragma once

#include "files.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace support {

class Qmp {
public:
    // Connects to the socket of `-qmp unix:SOCKET,server=on,wait=off`,
    // waiting up to `seconds` for qemu to make it while `alive` holds, and
    // leaves the protocol's capabilities negotiated.  Throws when it
    // cannot.
    Qmp(const fs::path &socket, int seconds, const std::function<bool()> &alive);
    ~Qmp();
    Qmp(const Qmp &) = delete;
    Qmp &operator=(const Qmp &) = delete;

    // The next event named `name` that had not been waited for, as its
    // line, after up to `seconds` (0: of those that came already); "" if
    // none came (or qemu went away).
    std::string wait_event(const std::string &name, int seconds);
    // Sends `command` (a JSON object: {"execute": ...}) and returns its
    // reply's line ({"return": ...} or {"error": ...}), after up to
    // `seconds`; "" if none came.
    std::string execute(const std::string &command, int seconds);
    // Every event that came, in order.
    const std::vector<std::string> &events() const { return events_; }

private:
    // The next line by `deadline`, or "" then or at the end.
    std::string read_line(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> events_;
    std::size_t waited_ = 0; // events_ before this one were waited for or passed over
};

} // namespace support
