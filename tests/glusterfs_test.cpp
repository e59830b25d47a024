// SPDX-License-Identifier: GPL-2.0-or-later
// The program on GlusterFS, a distributed file system, mounted over the
// network as its users mount it (mount -t glusterfs, FUSE).  The servers run
// on two test hosts that this test makes itself and takes down again:
//
// - Each host is a network namespace of its own (support::TestHost), held
//   by a file in the test's temporary directory, joined to the other by a
//   veth pair, with an address from the documentation range 192.0.2.0/24.
//   No traffic leaves these namespaces.
// - Each host runs one glusterd as support/glusterfs.h runs one: in pid
//   and mount namespaces of its own, with the host's own directories bound
//   over /var/lib/glusterd and /var/log/glusterfs and a tmpfs on /run:
//   nothing of the machine's own GlusterFS state is read or changed.  The
//   gluster command reaches the host's glusterd through that host's socket.
// - The brick processes and self-heal daemons that glusterd starts, and the
//   FUSE client (started inside host A), live in that pid namespace too.
//   Killing its first process, a shell, ends all of them, and that shell is
//   killed when the test process dies, however it dies.
//
// Making the cluster takes seconds, so one cluster serves every case of
// the test process; each case gets a volume of its own, on fresh bricks.
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/glusterfs.h"
#include "support/processes.h"
#include "support/storage_daemons.h"
#include "support/readme.h"
#include "support/test_main.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// What the cluster needs of this machine: root, and the tools of its
// daemons, clients and test hosts.
const Needs cluster_needs = root() + commands({"glusterd", "gluster", "mount.glusterfs", "ip", "nsenter", "unshare"});

// A test host and the processes of its glusterd.
struct Host {
    Host(const std::string &name, const std::string &address, const fs::path &dir) : net(name, address, dir) {}
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Killing the host's first process ends every process of its pid
    // namespace: glusterd, bricks, self-heal daemons, a FUSE client still
    // running.  unshare ends once its namespace is empty (or is killed
    // with it, if it does not).
    ~Host()
    {
        if (holder && init > 0) {
            kill(init, SIGKILL);
            holder->wait(10);
        }
    }

    const std::string &address() const { return net.address(); }
    const fs::path &dir() const { return net.dir(); }
    std::string pid() const { return std::to_string(init); }

    TestHost net;
    std::optional<BackgroundCommand> holder; // unshare, which waits for the host's first process
    pid_t init = -1;                         // the first process of the host's pid namespace

    // The pid, as the test process sees it, of a process of this host whose
    // pid inside the host's pid namespace is `inner`; -1 when there is none.
    pid_t outer_pid(pid_t inner) const { return support::outer_pid(init, inner); }
};

// Two hosts, A (192.0.2.1) and B (192.0.2.2), peers of one trusted pool.
class Cluster {
public:
    Cluster() = default;

    ~Cluster()
    {
        hosts_.clear();
        client_mounts_.clear();
    }

    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    // Makes the hosts, starts their glusterd and joins them; throws what failed.
    void start()
    {
        // The FUSE client runs in the test's mount namespace (the mount is
        // the test's): whatever it would keep in GlusterFS's places goes to
        // directories of the test instead.
        private_glusterfs_places(temp_.path() / "client", [this](const fs::path &own, const fs::path &place) {
            client_mounts_.emplace_back(own.string(), place, nullptr, MS_BIND, "");
        });

        hosts_.emplace_back("a", "192.0.2.1", temp_.path() / "a");
        hosts_.emplace_back("b", "192.0.2.2", temp_.path() / "b");
        const Host &a = hosts_[0];
        const Host &b = hosts_[1];
        join(a.net, b.net);

        for (Host &host : hosts_) {
            fs::create_directories(host.dir() / "bricks");
            const fs::path log = host.dir() / "glusterd.out";
            host.holder.emplace(host.net.in_network(glusterd_command(host.dir())), log, glusterd_options(),
                                killed_by_pid);
            await_ready(*host.holder, "glusterd of " + host.address(), log,
                        glusterd_ready([&host] { return host.holder->pid(); }, host.init));
        }

        gluster_ok(a, {"peer", "probe", b.address()});
        for (const Host &host : hosts_)
            if (!wait_until([&] {
                    // glusterd says "(Connected)" of its in-between states too
                    // ("Accepted peer request (Connected)"); only a peer in
                    // the cluster can hold a brick of a new volume.
                    return gluster(host, {"peer", "status"})
                               .out.value_or("")
                               .find("State: Peer in Cluster (Connected)") != std::string::npos;
                }))
                throw std::runtime_error(
                    host.address() + " does not see its peer: " + gluster(host, {"peer", "status"}).out.value_or(""));
    }

    const Host &host(int index) const { return hosts_.at(static_cast<std::size_t>(index)); }
    fs::path dir() const { return temp_.path(); }

    // The gluster command, talking to the host's glusterd through its
    // socket; and the same for a command that must succeed.
    Result gluster(const Host &host, const std::vector<std::string> &args) const
    {
        return run_command(gluster_command(host, args));
    }
    void gluster_ok(const Host &host, const std::vector<std::string> &args) const
    {
        run_checked(gluster_command(host, args));
    }

private:
    static std::vector<std::string> gluster_command(const Host &host, const std::vector<std::string> &args)
    {
        return support::gluster_command(host.init, args);
    }

    TempDir temp_;
    std::deque<Host> hosts_;
    std::vector<Mount> client_mounts_;
};

// --- Volumes -------------------------------------------------------------------------

struct VolumeCase {
    const char *name;                // also the volume's name
    const char *readme;              // its row in README.md
    std::vector<std::string> layout; // gluster volume create's words before the bricks
    std::vector<int> hosts;          // the host of each brick, in order
    bool sharded;                    // stores files as 64 MiB pieces (features.shard)
    std::vector<int> stopped;        // bricks whose process is killed before the run
    bool held;                       // the run's directory was entered before the bricks stopped
    Outcome outcome;
};

class GlusterVolume : public testing::TestWithParam<VolumeCase> {
protected:
    void TearDown() override
    {
        if (chdir("/") != 0)
            ADD_FAILURE() << "chdir /: " << strerror(errno);
        if (mounted_)
            unmount_client(mount_point(), client_pid(), "the FUSE client", 60);
        if (created_) {
            // Its bricks and self-heal daemon stop with the volume.
            cluster_->gluster(cluster_->host(0), {"volume", "stop", name(), "force"});
            cluster_->gluster(cluster_->host(0), {"volume", "delete", name()});
        }
    }

    std::string name() const { return GetParam().name; }
    fs::path mount_point() const { return cluster_->dir() / ("mnt-" + name()); }
    fs::path client_log() const { return cluster_->dir() / ("client-" + name() + ".log"); }
    const Host &brick_host(std::size_t brick) const { return cluster_->host(GetParam().hosts.at(brick)); }
    fs::path brick(std::size_t brick) const
    {
        return brick_host(brick).dir() / "bricks" / (name() + "-" + std::to_string(brick));
    }

    // Creates and starts the volume; throws what failed.
    void start_volume()
    {
        const VolumeCase &c = GetParam();
        std::vector<std::string> create = {"volume", "create", name()};
        create.insert(create.end(), c.layout.begin(), c.layout.end());
        for (std::size_t i = 0; i < c.hosts.size(); ++i)
            create.push_back(brick_host(i).address() + ":" + brick(i).string());
        // Bricks on the root file system need `force`.
        create.push_back("force");
        cluster_->gluster_ok(cluster_->host(0), create);
        created_ = true;
        if (c.sharded)
            cluster_->gluster_ok(cluster_->host(0), {"volume", "set", name(), "features.shard", "on"});
        cluster_->gluster_ok(cluster_->host(0), {"volume", "start", name()});
    }

    // Mounts the volume as a user does, from host A, and waits until the
    // client is connected to every brick.  (That the bricks are online is
    // seen here, not in glusterd's status, which can report a brick
    // offline that serves its clients.)
    void mount_volume()
    {
        fs::create_directory(mount_point());
        const Host &a = cluster_->host(0);
        ASSERT_NO_THROW(run_checked(entered({"nsenter", "-t", a.pid(), "--pid", "--net"},
                                            {"mount", "-t", "glusterfs", "-o", "log-file=" + client_log().string(),
                                             a.address() + ":/" + name(), mount_point().string()})));
        mounted_ = true;
        for (std::size_t i = 0; i < GetParam().hosts.size(); ++i)
            ASSERT_TRUE(wait_until([&] { return client_connected(i); })) << "no connection to brick " << i;
    }

    // Kills a brick's process, found by the pid file in its host's run
    // directory, and waits until the client has seen it go.
    void stop_brick(std::size_t index)
    {
        const Host &host = brick_host(index);
        std::string pid_file = host.address() + brick(index).string();
        for (char &c : pid_file)
            c = c == '/' ? '-' : c;
        const fs::path path = "/proc/" + host.pid() + "/root/run/gluster/vols/" + name() + "/" + pid_file + ".pid";
        const pid_t pid = host.outer_pid(std::stoi(read_file(path)));
        ASSERT_GT(pid, 0) << "no brick process for " << path;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return has_ended(pid); }));
        ASSERT_TRUE(wait_until([&] { return client_lost(index); }))
            << "the client did not see brick " << index << " go";
    }

    // The names in a brick's top directory, without GlusterFS's own
    // (`own`: only those): its .glusterfs directories (a replica may add
    // .glusterfs-anonymous-inode-UUID, now and then, for the file removed
    // while still open) and .shard.
    std::vector<std::string> brick_entries(std::size_t index, bool own = false) const
    {
        std::vector<std::string> names;
        for (const std::string &entry : entries(brick(index)))
            if ((entry.rfind(".glusterfs", 0) == 0 || entry == ".shard") == own)
                names.push_back(entry);
        return names;
    }

    void SetUp() override
    {
        // The cluster of this test process, made by the first case that
        // needs it.
        cluster_ = SharedCluster<Cluster>::for_case(cluster_needs);
    }

    Cluster *cluster_ = nullptr;

private:
    bool client_connected(std::size_t index) const
    {
        const fs::path state =
            mount_point() / ".meta/graphs/active" / (name() + "-client-" + std::to_string(index)) / "private";
        try {
            return read_file(state).find("connected = 1\n") != std::string::npos;
        } catch (const std::runtime_error &) {
            return false;
        }
    }

    // Whether the client's log says that it lost its connection to a brick.
    bool client_lost(std::size_t index) const
    {
        const std::string connection = "{conn-name=" + name() + "-client-" + std::to_string(index) + "}";
        std::istringstream log(read_file(client_log()));
        for (std::string line; std::getline(log, line);)
            if (line.find("disconnected from") != std::string::npos && line.find(connection) != std::string::npos)
                return true;
        return false;
    }

    // The client's pid, from its log, as the test process sees it.
    pid_t client_pid() const
    {
        const std::string marker = "Pid of current running process is ";
        std::string log;
        try {
            log = read_file(client_log());
        } catch (const std::runtime_error &) {
            return -1;
        }
        const std::size_t at = log.find(marker);
        return at == std::string::npos ? -1 : cluster_->host(0).outer_pid(std::stoi(log.substr(at + marker.size())));
    }

    bool created_ = false;
    bool mounted_ = false;
};

TEST_P(GlusterVolume, GivesItsVerdict)
{
    const VolumeCase &c = GetParam();
    ASSERT_NO_THROW(start_volume());
    ASSERT_NO_FATAL_FAILURE(mount_volume());
    // As a user's shell in the directory holds it while the servers go.
    if (c.held) {
        ASSERT_EQ(chdir(mount_point().c_str()), 0) << strerror(errno);
    }
    for (int index : c.stopped)
        ASSERT_NO_FATAL_FAILURE(stop_brick(static_cast<std::size_t>(index)));

    // What the run leaves is looked at on the mount.  A directory held
    // while the volume went beyond its redundancy cannot be listed by the
    // client: its server's view, the top directory of the first brick still
    // served, is looked at instead, beside GlusterFS's own entries there.
    if (c.held) {
        std::size_t served = 0;
        while (std::find(c.stopped.begin(), c.stopped.end(), static_cast<int>(served)) != c.stopped.end())
            ++served;
        ASSERT_LT(served, c.hosts.size()) << "no brick is served";
        const auto run = [] { return run_program(fs::path()); };
        expect_run(c.outcome, brick(served), run, brick_entries(served, true));
    } else {
        expect_run(c.outcome, mount_point(), [&] { return run_program(mount_point()); });
    }

    // Nor is anything left on any brick, stopped or not.
    bool pieces = false;
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
        EXPECT_EQ(brick_entries(i), std::vector<std::string>{}) << "brick " << i;
        pieces = pieces || fs::exists(brick(i) / ".shard");
    }
    // The pieces past the first went to a directory of their own.
    EXPECT_EQ(pieces, c.sharded);
}

const std::vector<std::string> replica = {"replica", "2"};
const std::vector<std::string> disperse = {"disperse", "3", "redundancy", "1"};
const std::string not_connected = "open() failed: Transport endpoint is not connected\n";

const VolumeCase volume_cases[] = {
    VolumeCase{"distributed", "distributed over two servers", {}, {0, 1}, false, {}, false, passes()},
    VolumeCase{"replica", "`replica 2` over two servers", replica, {0, 1}, false, {}, false, passes()},
    VolumeCase{"disperse", "`disperse 3 redundancy 1`", disperse, {0, 1, 0}, false, {}, false, passes()},
    // The chunks past 4 GiB live in other files on the bricks
    // than the first.
    VolumeCase{"sharded", "sharded (`features.shard on`)", {}, {0, 1}, true, {}, false, passes()},
    VolumeCase{"replica_one_brick_stopped",
               "`replica 2`, one server's brick down",
               replica,
               {0, 1},
               false,
               {1},
               false,
               passes()},
    VolumeCase{"disperse_one_brick_stopped",
               "`disperse 3 redundancy 1`, one of its three bricks down",
               disperse,
               {0, 1, 0},
               false,
               {1},
               false,
               passes()},
    // Beyond its redundancy: a run from a shell that was in
    // the directory before the bricks went.
    VolumeCase{"disperse_two_bricks_stopped",
               "`disperse 3 redundancy 1`, two of its three bricks down (beyond its redundancy)",
               disperse,
               {0, 1, 0},
               false,
               {1, 2},
               true,
               refused_at_open(not_connected)}};
INSTANTIATE_TEST_SUITE_P(Volumes, GlusterVolume, testing::ValuesIn(volume_cases), case_name<VolumeCase>);

// README's table of the volumes shows each case's outcome.  Needs no
// cluster: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    add_readme_cases(cases, volume_cases);
    EXPECT_TRUE(readme_rows_match("tests/glusterfs_test.cpp", cases));
}

} // namespace

void support::add_environments()
{
    SharedCluster<Cluster>::add();
}
