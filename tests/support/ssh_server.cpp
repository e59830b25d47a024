// SPDX-License-Identifier: GPL-2.0-or-later
#include "ssh_server.h"

#include "storage_daemons.h"

#include "files.h"
#include "unavailable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

SshServer::SshServer(const fs::path &dir) : dir_(dir)
{
    const std::string keygen = installed_command("ssh-keygen");
    const std::string sshd = installed_command("sshd"); // sshd wants to be started by its full path
    fs::create_directory(dir_);
    for (const char *key : {"host_key", "client_key"})
        run_checked({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "largefiles-test", "-f", (dir_ / key).string()});
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    const std::string host_key = read_file(dir_ / "host_key.pub");
    RunOptions options;
    // sshd insists on its privilege-separation directory, /run/sshd: it
    // gets a /run of its own, and the machine's stays as it is.
    options.in_child = [] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("largefiles-sshd-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0 ||
            mkdir("/run/sshd", 0755) != 0)
            _exit(124);
    };
    // A port found free may be taken before sshd binds it: then another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_loopback_port();
        std::string config;
        for (const std::string &line : std::vector<std::string>{
                 "ListenAddress 127.0.0.1", "Port " + std::to_string(port_), "HostKey " + (dir_ / "host_key").string(),
                 "AuthorizedKeysFile " + (dir_ / "authorized_keys").string(), "PidFile " + (dir_ / "sshd.pid").string(),
                 "StrictModes no", // the temporary directory lies in /tmp, writable by all
                 "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                 "PermitRootLogin prohibit-password", "Subsystem sftp internal-sftp"})
            config += line + "\n";
        write_file(dir_ / "sshd_config", config);
        write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                             host_key.substr(0, host_key.find(' ', host_key.find(' ') + 1)) + "\n");
        try {
            sshd_ = std::make_unique<BackgroundCommand>(
                start_ready("sshd", {sshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log",
                            {[this] { return accepts_connections("127.0.0.1", port_); }, 10}, options, Ownership{}));
            return;
        } catch (const std::runtime_error &) {
            if (attempt == 2)
                throw;
        }
    }
}

std::string SshServer::client_options() const
{
    return "Port=" + std::to_string(port_) + ",IdentityFile=" + (dir_ / "client_key").string() +
           ",IdentitiesOnly=yes,UserKnownHostsFile=" + (dir_ / "known_hosts").string() +
           ",GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,ConnectTimeout=10";
}

} // namespace support
