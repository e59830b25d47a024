// SPDX-License-Identifier: GPL-2.0-or-later
#include "clusters.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace support {

std::string text_of(const std::vector<std::string> &words)
{
    std::string text;
    for (const auto &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

pid_t start_daemon(const std::vector<std::string> &command, const fs::path &log, RunOptions options)
{
    const pid_t parent = getpid();
    const std::function<void()> then = options.in_child;
    options.in_child = [parent, then] {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        if (then)
            then();
    };
    return start_command(command, log, options);
}

} // namespace support
