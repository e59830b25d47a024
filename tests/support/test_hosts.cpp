// SPDX-License-Identifier: GPL-2.0-or-later
#include "test_hosts.h"

#include "glusterfs.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

// The identity of the network namespace of process `pid` (as /proc shows
// it: "net:[INODE]"), or "" once it has gone.
std::string net_namespace_of(const std::string &pid)
{
    std::error_code error;
    const fs::path link = fs::read_symlink("/proc/" + pid + "/ns/net", error);
    // Two processes that have gone both give "", so a caller must rule out the empty string before
    // it compares.
    return error ? "" : link.string();
}

// How many ancestors process `pid` has (0 once it has gone).
int depth_of(pid_t pid)
{
    int depth = 0;
    // For a chain 4321, 4300, 1 the depth is 2. It stops at pid 1, or at the parent 0 of a process
    // whose parent is outside this pid namespace; the bound ends a walk confused by pids reused
    // meanwhile.
    for (pid_t at = pid; at > 1 && depth < 1000; ++depth) {
        std::string stat;
        try {
            stat = read_file("/proc/" + std::to_string(at) + "/stat");
        } catch (const std::runtime_error &) {
            break;
        }
        const std::size_t end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            break;
        at = static_cast<pid_t>(std::strtol(stat.c_str() + end_of_name + 4, nullptr, 10)); // ") S PPID"
    }
    return depth;
}

} // namespace

// Builds the fleet in the order its parts depend on: the hosts file, the bridge's namespace, then
// for each host its link, address, holder process and private mounts, and at last the shared
// volume. `hosts` needs at least one member, since the first serves the volume.
TestHosts::TestHosts(const fs::path &dir, const std::vector<Member> &hosts, std::vector<fs::path> kept)
    : dir_(dir), kept_(std::move(kept))
{
    // The fleet's own directory is kept as well, because the logs, the hosts file and the state
    // directories must be reachable inside each host.
    kept_.insert(kept_.begin(), dir_);
    fs::create_directories(log_dir());
    // munged refuses a log directory or key directory that others may
    // write in, and sshd's StrictModes would look at the keys' directories.
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(log_dir(), fs::perms(0755));
    std::string hosts_file = "127.0.0.1 localhost\n";
    for (const Member &member : hosts)
        hosts_file += member.address + " " + member.name + "\n";
    write_file(dir_ / "hosts", hosts_file);

    bridge_.emplace("bridge", "", dir_ / "bridge");
    run_checked(bridge_->in_network({"ip", "link", "add", "br0", "type", "bridge"}));
    run_checked(bridge_->in_network({"ip", "link", "set", "br0", "up"}));
    for (const Member &member : hosts) {
        // Entered in hosts_ first: bind() and on() below find the host there by name.
        Host &host = hosts_.emplace_back(member, dir_ / member.name);
        const std::string port = "to-" + member.name;
        // One end, eth0, stays in the host's namespace and the peer is created straight in the
        // bridge's. Linux allows 15 characters in an interface name, so "to-" leaves 12 for the
        // member's.
        run_checked(host.net.in_network(
            {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", bridge_->netns().string()}));
        run_checked(bridge_->in_network({"ip", "link", "set", port, "master", "br0", "up"}));
        // No routes are added, so hosts reach each other only when their addresses share the same
        // /24.
        run_checked(host.net.in_network({"ip", "address", "add", member.address + "/24", "dev", "eth0"}));
        run_checked(host.net.in_network({"ip", "link", "set", "eth0", "up"}));
        // From here on commands can run inside the host; every bind below goes through this
        // holder.
        host.holder.emplace(host.net, log_dir() / (member.name + "-host.log"));
        for (const char *own : {"root", "srv", "tmp"})
            fs::create_directories(host.net.dir() / own);
        bind(member.name, host.net.dir() / "srv", "/srv");
        bind(member.name, dir_ / "hosts", "/etc/hosts");
        // The host's own /root and /tmp, with the paths that every host
        // sees as the machine does (the fleet's directory, the checkout)
        // bound into them again at the same place: each held on /run while
        // its directory is covered.
        fs::permissions(host.net.dir() / "tmp", fs::perms::all | fs::perms::sticky_bit);
        // The second "sh" is $0, the two directories are $1 and $2, and the kept paths follow.
        // With /tmp/fleet kept, it is bound at /run/kept/0, the host's own directory covers /tmp,
        // /tmp/fleet is made anew there, and the held mount is bound back onto it. -e stops at the
        // first step that fails.
        std::vector<std::string> script = {
            "sh",
            "-e",
            "-c",
            "root=$1 tmp=$2; shift 2; i=0; for kept; do mkdir -p /run/kept/$i; mount --bind \"$kept\" /run/kept/$i; "
            "i=$((i+1)); done; mount --bind \"$root\" /root; mount --bind \"$tmp\" /tmp; i=0; for kept; do "
            "mkdir -p \"$kept\"; mount --bind /run/kept/$i \"$kept\"; umount /run/kept/$i; i=$((i+1)); done; "
            "rm -rf /run/kept",
            "sh",
            (host.net.dir() / "root").string(),
            (host.net.dir() / "tmp").string()};
        for (const fs::path &path : kept_) {
            const auto under = [&](const char *top) {
                // Compared by path component, not by prefix: "/tmp/a" gives "a", while "/tmpfiles"
                // gives "../tmpfiles" and is not under /tmp.
                const fs::path relative = path.lexically_relative(top);
                return !relative.empty() && *relative.begin() != "..";
            };
            // Paths elsewhere are not covered by the two mounts and need no second bind.
            if (under("/root") || under("/tmp"))
                script.push_back(path.string());
        }
        run_checked(on(member.name, script));
        // The FUSE client's GlusterFS places, its own.
        private_glusterfs_places(host.net.dir() / "glusterfs/client", [&](const fs::path &own, const fs::path &place) {
            run_checked(on(member.name, {"mkdir", "-p", place.string()}));
            bind(member.name, own, place);
        });
    }
    // Only once every host is up: the volume must be started before a client can mount it.
    serve_shared();
    for (const Member &member : hosts)
        mount_shared(member.name);
}

namespace {

const std::string volume = "fleet";

} // namespace

void TestHosts::serve_shared()
{
    const std::string &server = hosts_.front().net.name();
    const fs::path state = dir(server) / "glusterfs";
    const fs::path brick = state / "brick";
    fs::create_directories(brick);
    // The probe looks the pid up under the key that start() builds, host and daemon joined by a
    // space; the two must stay alike. gluster_command() below uses glusterd_init_, so it has to
    // wait until this returns.
    start(server, "glusterd", glusterd_command(state),
          glusterd_ready([this, server] { return daemons_.pid(server + " glusterd"); }, glusterd_init_),
          glusterd_options());
    // A brick on the root file system needs `force`.
    run_checked(
        gluster_command(glusterd_init_, {"volume", "create", volume, address(server) + ":" + brick.string(), "force"}));
    run_checked(gluster_command(glusterd_init_, {"volume", "start", volume}));
}

void TestHosts::mount_shared(const std::string &name)
{
    std::optional<FuseClient> &client = clients_[name];
    // Also serves to mount again, for instance after crash() killed the client: what is left of
    // the old mount is removed first.
    if (client)
        client->unmount(10);
    client.reset();
    const std::string pid = std::to_string(host(name).holder->pid());
    // -N keeps the client in the foreground, so that the process started here is the one watched
    // and stopped. Its mount point is given as the test process sees it, while nsenter makes the
    // later umount in the host's mount namespace.
    client.emplace("the GlusterFS client of " + name,
                   on(name, {"glusterfs", "-N", "--volfile-server=" + address(hosts_.front().net.name()),
                             "--volfile-id=" + volume, "--log-file=" + log(name, "glusterfs-own").string(), "/mnt"}),
                   outside(name, "/mnt"), log(name, "glusterfs"), std::vector<std::string>{"nsenter", "-t", pid, "-m"});
}

TestHosts::~TestHosts()
{
    // Clients go first, while the server they talk to still runs; then the registered daemons, and
    // then whatever is left on each host. The holders live until the members are destroyed, as
    // crash() needs them to find its processes.
    for (auto &[name, client] : clients_)
        if (client)
            client->unmount(10);
    daemons_.stop_all();
    for (const Host &host : hosts_)
        crash(host.net.name());
}

const TestHosts::Host &TestHosts::host(const std::string &name) const
{
    const auto found =
        std::find_if(hosts_.begin(), hosts_.end(), [&](const Host &host) { return host.net.name() == name; });
    if (found == hosts_.end())
        throw std::logic_error("no test host " + name);
    return *found;
}

fs::path TestHosts::outside(const std::string &name, const fs::path &path) const
{
    for (const char *own : {"/srv", "/root", "/tmp"}) {
        const fs::path relative = path.lexically_relative(own);
        // "/srv/x" becomes srv/x in the host's directory. `own + 1` drops the leading slash, since
        // joining an absolute path would discard what stands before it; relative_path() below does
        // the same for /mnt.
        if (!relative.empty() && *relative.begin() != "..")
            return (host(name).net.dir() / (own + 1) / relative).lexically_normal();
    }
    const fs::path relative = path.lexically_relative("/mnt");
    // /mnt is a mount that exists only in the host's namespace, so it is reached through the
    // holder: "/mnt/f" becomes /proc/PID/root/mnt/f. This path is good only while that holder
    // lives.
    if (!relative.empty() && *relative.begin() != "..")
        return (fs::path("/proc/" + std::to_string(host(name).holder->pid()) + "/root") / path.relative_path())
            .lexically_normal();
    return path;
}

fs::path TestHosts::shared() const
{
    return outside(hosts_.front().net.name(), "/mnt");
}

void TestHosts::remove_shared(const fs::path &relative) const
{
    // `relative` must be neither empty nor absolute: an empty one names the whole share, and an
    // absolute one would replace the mount point in the join.
    fs::remove_all(shared() / relative);
    for (const Host &host : hosts_) {
        const fs::path seen = outside(host.net.name(), "/mnt" / relative);
        // Gone, not merely unreadable (a stale handle is an error).
        const auto gone = [&] {
            std::error_code error;
            return !fs::exists(seen, error) && !error;
        };
        // Removed through the first host's mount, but the other clients may go on showing it from
        // their caches; each host gets up to 30 seconds of its own.
        if (!wait_until(gone, 30))
            throw std::runtime_error(host.net.name() + " still sees /mnt/" + relative.string() +
                                     " 30 seconds after its removal");
    }
}

const std::string &TestHosts::address(const std::string &name) const
{
    return host(name).net.address();
}

const fs::path &TestHosts::dir(const std::string &name) const
{
    return host(name).net.dir();
}

void TestHosts::bind(const std::string &name, const fs::path &from, const fs::path &at) const
{
    run_checked(on(name, {"mount", "--bind", from.string(), at.string()}));
}

std::vector<std::string> TestHosts::names() const
{
    std::vector<std::string> names;
    for (const Host &host : hosts_)
        names.push_back(host.net.name());
    return names;
}

std::vector<std::string> TestHosts::on(const std::string &name, const std::vector<std::string> &command) const
{
    return host(name).holder->inside(command);
}

Result TestHosts::run_on(const std::string &name, const std::vector<std::string> &command,
                         const RunOptions &options) const
{
    return run_command(on(name, command), "/", options);
}

std::unique_ptr<Perturbation> TestHosts::read_only(const std::string &name, const fs::path &path) const
{
    const auto made = [=] {
        // Binding the path onto itself gives it a mount of its own, so that the remount makes just
        // this path read-only, and on this host alone. If the remount fails, Perturbation runs the
        // umount for the bind already made.
        run_checked(on(name, {"mount", "--bind", path.string(), path.string()}));
        run_checked(on(name, {"mount", "-o", "remount,bind,ro", path.string()}));
    };
    const auto undone = [=] { run_checked(on(name, {"umount", path.string()})); };
    // Both steps hold copies of the name and the path but also `this`, through on(): the
    // Perturbation must be gone before the TestHosts is.
    return std::make_unique<Perturbation>(made, undone);
}

fs::path TestHosts::log(const std::string &name, const std::string &daemon) const
{
    return log_dir() / (name + "-" + daemon + ".log");
}

void TestHosts::start(const std::string &name, const std::string &daemon, const std::vector<std::string> &command,
                      const Readiness &readiness, const RunOptions &options)
{
    // The host's name in the key lets the same daemon run on several hosts; starting it again on
    // one host replaces the earlier one.
    daemons_.start(name + " " + daemon, on(name, command), log(name, daemon), readiness, true, options);
}

std::vector<pid_t> TestHosts::processes(const std::string &name) const
{
    const Host &of = host(name);
    const std::string net = net_namespace_of(std::to_string(of.holder->pid()));
    std::vector<pid_t> found;
    // Found by network namespace, which also catches processes that left their parent or made a
    // pid namespace. The holder is left out, so the host outlives a crash. Without the check for
    // "", a holder that has gone would match every process whose link cannot be read; zombies are
    // skipped because no signal removes them.
    for (const pid_t pid : process_ids())
        if (pid != of.holder->pid() && !net.empty() && net_namespace_of(std::to_string(pid)) == net && !has_ended(pid))
            found.push_back(pid);
    return found;
}

// Kills all but the holder, so mounts, address and files stay and daemons can be started again.
// The registry is not told: their entries remain, as ended, until start() replaces them.
void TestHosts::crash(const std::string &name)
{
    // A process may fork while the others are killed: look again until
    // none is left, a bounded number of times.
    for (int round = 0; round < 20; ++round) {
        const std::vector<pid_t> left = processes(name);
        if (left.empty())
            return;
        // Children before their parents: a process that strace holds
        // would go on once strace, its parent, were gone.
        std::vector<pid_t> order = left;
        std::sort(order.begin(), order.end(), [](pid_t a, pid_t b) { return depth_of(a) > depth_of(b); });
        for (const pid_t pid : order)
            kill(pid, SIGKILL);
        // Moves on as soon as the host is empty, or after a second; 20 rounds thus wait about 20
        // seconds at most before the failure below.
        wait_until([&] { return processes(name).empty(); }, 1);
    }
    // Not thrown, since the destructor calls this for every host in turn.
    ADD_FAILURE() << "processes are still left on test host " << name;
}

} // namespace support
