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

std::string make_ssh_keys(const fs::path &dir)
{
    const std::string keygen = installed_command("ssh-keygen");
    fs::create_directories(dir);
    // ssh-keygen writes the private key under this name and the public one beside it with ".pub",
    // which the lines below read.
    for (const char *key : {"host_key", "client_key"})
        run_checked({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "largefiles-test", "-f", (dir / key).string()});
    // copy_file() throws when the target exists, so `dir` must not hold the keys of an earlier
    // call.
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    const std::string host_key = read_file(dir / "host_key.pub");
    // A public key's line is type, key and comment; cutting at the second space drops the comment
    // and leaves what a known_hosts line needs after the host.
    return host_key.substr(0, host_key.find(' ', host_key.find(' ') + 1));
}

std::string sshd_config(const fs::path &dir)
{
    // Address, port and PidFile are not set here; the constructor puts them before this text.
    // internal-sftp runs inside sshd, so no path to a separate sftp server is needed.
    std::string config;
    for (const std::string &line : std::vector<std::string>{
             "HostKey " + (dir / "host_key").string(), "AuthorizedKeysFile " + (dir / "authorized_keys").string(),
             "StrictModes no", // the temporary directory lies in /tmp, writable by all
             "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
             "PermitRootLogin prohibit-password", "Subsystem sftp internal-sftp"})
        config += line + "\n";
    return config;
}

SshServer::SshServer(const fs::path &dir) : dir_(dir)
{
    const std::string sshd = installed_command("sshd"); // sshd wants to be started by its full path
    const std::string host_key = make_ssh_keys(dir_);
    RunOptions options;
    // sshd insists on its privilege-separation directory, /run/sshd: it
    // gets a /run of its own, and the machine's stays as it is.
    options.in_child = [] {
        // The order matters: the namespace comes before the mount, and the directory is made on
        // the new tmpfs.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("largefiles-sshd-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0 ||
            mkdir("/run/sshd", 0755) != 0)
            _exit(124);
    };
    // A port found free may be taken before sshd binds it: then another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Both files name the port, so each attempt writes them anew; the keys stay the same.
        port_ = free_loopback_port();
        write_file(dir_ / "sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nPidFile " +
                                             (dir_ / "sshd.pid").string() + "\n" + sshd_config(dir_));
        write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key + "\n");
        try {
            // With -D sshd stays in the foreground, so the process started here remains the
            // server; -e sends its log to standard error.
            sshd_ = std::make_unique<BackgroundCommand>(
                start_ready("sshd", {sshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log",
                            {[this] { return accepts_connections("127.0.0.1", port_); }, 10}, options, Ownership{}));
            return;
        } catch (const std::runtime_error &) {
            // The last failure goes on to the caller, so a constructed object has a server that
            // was started.
            if (attempt == 2)
                throw;
        }
    }
}

std::string SshServer::client_options() const
{
    // BatchMode makes the client fail instead of prompting, and IdentitiesOnly keeps an agent's
    // other keys from being offered. Commas separate the options, so the directory's path must not
    // contain one.
    return "Port=" + std::to_string(port_) + ",IdentityFile=" + (dir_ / "client_key").string() +
           ",IdentitiesOnly=yes,UserKnownHostsFile=" + (dir_ / "known_hosts").string() +
           ",GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,ConnectTimeout=10";
}

} // namespace support
