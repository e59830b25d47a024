// SPDX-License-Identifier: GPL-2.0-or-later
// A fleet of test hosts for the tests that run the program on many machines
// through a job engine (Slurm, Ansible): hosts on one network, each a
// network namespace of its own (a TestHost) with a veth into a bridge that
// lies in a namespace of its own too, so that no device is added to the
// machine's; each with its own UTS name, mount namespace and /run (a
// NamespaceHost holder), and its own directories bound over /root, /srv
// and /tmp (where the fleet's own directory, and the paths the hosts must
// see as the machine does, are bound again at their paths) and the
// fleet's hosts file over /etc/hosts.  Their shared storage is a GlusterFS
// volume of one brick, served by the first host (the controller): its
// glusterd (support/glusterfs.h) in pid and mount namespaces of its own
// inside that host's, its state and brick in the host's directory; every
// host mounts the volume on /mnt with the glusterfs FUSE client in its own
// mount namespace, with GlusterFS's places there its own.  The addresses
// come from the documentation range 192.0.2.0/24, as the other test hosts'
// do, and exist only inside these namespaces.  Every daemon of a host is
// started through the fleet's registry (Daemons) and stopped by its pid,
// the last started first, with the fleet, once the FUSE clients are
// unmounted; then every process still left in a host's namespace (an SSH
// session, a job step) is killed by its pid, and the namespaces go.
#pragma once

#include "clusters.h"
#include "files.h"
#include "processes.h"
#include "storage_daemons.h"

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

class TestHosts {
public:
    // A host: its name and address.
    struct Member {
        std::string name;
        std::string address;
    };

    // Makes the bridge and the hosts, their state in `dir` (a short
    // private directory: sockets live there): dir/NAME/ for each host's
    // own directories (root/, srv/, tmp/, glusterfs/, the first host's
    // glusterd and brick there too), and dir/log for the holders', daemons'
    // and clients' logs; serves the shared volume and mounts it on every host.  Every host sees `dir`
    // and the `kept` paths (the checkout, the build) as the machine does,
    // whether they lie in /root or /tmp or not.  Throws what failed.
    TestHosts(const fs::path &dir, const std::vector<Member> &hosts, std::vector<fs::path> kept = {});
    ~TestHosts();
    TestHosts(const TestHosts &) = delete;
    TestHosts &operator=(const TestHosts &) = delete;

    const fs::path &dir() const { return dir_; }
    // The shared volume, as the test process sees it on the first host.
    fs::path shared() const;
    // Removes `relative` from the shared volume, and waits until every
    // host's mount sees it gone: each client keeps what it looked up for a
    // while, and a directory made again under the same name while a
    // client still holds the old one fails there with "Stale file handle".
    // Throws when a host still sees it after 30 seconds.
    void remove_shared(const fs::path &relative) const;
    fs::path log_dir() const { return dir_ / "log"; }
    // What host `name` sees at `path`: the host's own directory of it for
    // /srv, /root and /tmp, the host's mount of the shared volume under /mnt
    // (through /proc/PID/root of a process of the host's), else the
    // machine's (not for the fleet's own directory, which every host sees
    // as it is).
    fs::path outside(const std::string &name, const fs::path &path) const;
    const std::string &address(const std::string &name) const;
    // All of host `name`'s own state: its /root, /srv and /tmp (root/,
    // srv/, tmp/).
    const fs::path &dir(const std::string &name) const;
    std::vector<std::string> names() const;

    // `command`, run on host `name` (nsenter into its namespaces; nsenter
    // puts it in /, so a command that needs a directory changes to it).
    std::vector<std::string> on(const std::string &name, const std::vector<std::string> &command) const;
    // Runs `command` on host `name`.
    Result run_on(const std::string &name, const std::vector<std::string> &command,
                  const RunOptions &options = {}) const;
    // Binds `from` (a path of the machine's) over `at` on host `name`.
    void bind(const std::string &name, const fs::path &from, const fs::path &at) const;
    // Makes `path` (seen from host `name`) read-only on that host alone,
    // by a read-only bind of it over itself in the host's mount namespace;
    // undone with the object returned.
    std::unique_ptr<Perturbation> read_only(const std::string &name, const fs::path &path) const;

    // Starts daemon `daemon` on host `name` (the name the registry knows it
    // by is "NAME DAEMON"), its output in log_dir()/NAME-DAEMON.log, and
    // waits until it is ready; as Daemons::start.
    void start(const std::string &name, const std::string &daemon, const std::vector<std::string> &command,
               const Readiness &readiness = {}, const RunOptions &options = {});
    fs::path log(const std::string &name, const std::string &daemon) const;
    Daemons &daemons() { return daemons_; }

    // Mounts the shared volume on /mnt of host `name`, once it is ready
    // (its mount point's device has changed): again, after the host died,
    // unmounting the mount that its client left.
    void mount_shared(const std::string &name);

    // The processes that run on host `name`, as the test process sees
    // their pids: those in its network namespace, but for its holder.
    std::vector<pid_t> processes(const std::string &name) const;
    // The host dies: every process on it is killed (SIGKILL, by its pid),
    // its daemons among them; the host itself, its namespaces and mounts,
    // stays.
    void crash(const std::string &name);

private:
    struct Host {
        Host(const Member &member, const fs::path &dir) : net(member.name, member.address, dir) {}
        TestHost net;
        std::optional<NamespaceHost> holder;
    };
    const Host &host(const std::string &name) const;
    // Starts the first host's glusterd, and makes and starts the volume.
    void serve_shared();

    fs::path dir_;
    std::vector<fs::path> kept_;
    pid_t glusterd_init_ = -1; // the first process of glusterd's pid namespace
    // Destroyed the other way round: the FUSE clients, the daemons, then
    // what is left on each host, then the holders, then the namespaces.
    std::optional<TestHost> bridge_;
    std::deque<Host> hosts_;
    Daemons daemons_;
    std::map<std::string, std::optional<FuseClient>> clients_; // by host
};

} // namespace support
