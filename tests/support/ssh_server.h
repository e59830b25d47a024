// SPDX-License-Identifier: GPL-2.0-or-later
// An SSH server of the test's own, for a network share: it serves to root
// over 127.0.0.1 only, with host and client keys made in a directory of the
// test's; nothing of the machine's own SSH set-up is read or changed.
#pragma once

#include "processes.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

class SshServer {
public:
    // Makes the keys and the configuration in `dir` and starts sshd; throws
    // Unavailable when ssh-keygen or sshd is not installed, and what failed
    // when it does not start.
    explicit SshServer(const fs::path &dir);

    // The options for an SSH client (sshfs -o) that reach this server with
    // the client key and trust only its host key.
    std::string client_options() const;

private:
    fs::path dir_;
    int port_ = -1;
    std::unique_ptr<BackgroundCommand> sshd_;
};

} // namespace support
