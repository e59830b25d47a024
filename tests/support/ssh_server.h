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

// Makes in `dir` an SSH host key (host_key) and a client key (client_key),
// with authorized_keys admitting the client key; gives the host key as a
// known_hosts line shows it after the host ("ssh-ed25519 BASE64").  Throws
// Unavailable when ssh-keygen is not installed.
std::string make_ssh_keys(const fs::path &dir);

// The lines of an sshd_config that serves root with the client key of
// make_ssh_keys(`dir`) only, with its host key; the listening address and
// the pid file are the caller's.
std::string sshd_config(const fs::path &dir);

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
