// SPDX-License-Identifier: GPL-2.0-or-later
// The program on CephFS, mounted as its users mount it here (ceph-fuse: this
// kernel has no Ceph client), on a cluster that this test makes itself and
// takes down again:
//
// - Two test hosts, A and B, each a network namespace of its own
//   (support::TestHost) joined to the other by a veth pair, with an address
//   from 192.0.2.0/24 that exists only inside them, and a process there
//   holding the host's mount and UTS namespaces.  The test process hides
//   the machine's /etc/ceph, /var/lib/ceph, /var/log/ceph and /run/ceph
//   under empty read-only tmpfs in its own mount namespace; the hosts start
//   with a copy of it, and each gets a tmpfs on /run.
// - Host A runs the monitor, the metadata server and osd.0; host B runs
//   osd.1 and osd.2 (BlueStore, on sparse files).  Every daemon runs in the
//   foreground, its pid its own, and is killed by that pid, also when the
//   test process dies (they get SIGKILL then).  ceph.conf, the keys and all
//   of the daemons' state and logs live in the test's temporary directory,
//   their sockets in a short one of its own; nothing of the machine's own
//   Ceph state is read or changed.
// - The FUSE client joins host A's network only: its mount is the test
//   process's, in whose mount namespace the machine's Ceph places are
//   hidden too.  Each case mounts the file system anew.
//
// Making the cluster takes seconds, so one cluster serves every case of
// the test process; each case has a directory of its own, laid out on the
// data pool that the case is about.
#include "support/ceph.h"
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/storage_daemons.h"
#include "support/test_main.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// What the cluster needs of this machine: root, and the tools of its
// daemons, clients and test hosts.
const Needs cluster_needs = root() + commands({"ceph-mon", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph", "ceph-authtool",
                                               "monmaptool", "ip", "nsenter", "unshare", "rados"});

// The number after the first `key` in `text` (a JSON document), or 0.
double number_after(const std::string &text, const std::string &key)
{
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// A test host: its network namespace, and the process there that holds
// its mount and UTS namespaces.
struct Host {
    Host(const std::string &name, const std::string &address, const fs::path &dir) : net(name, address, dir) {}

    const std::string &name() const { return net.name(); }
    const std::string &address() const { return net.address(); }
    std::vector<std::string> inside(const std::vector<std::string> &command) const { return ns->inside(command); }

    TestHost net;
    std::optional<NamespaceHost> ns;
};

class Cluster {
public:
    Cluster() = default;

    ~Cluster()
    {
        // Every daemon by its pid, the last started first, then the hosts.
        daemons_.stop_all();
        hosts_.clear();
    }

    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    const Host &a() const { return hosts_[0]; }
    const Host &b() const { return hosts_[1]; }
    fs::path dir() const { return temp_.path(); }
    const CephFiles &files() const { return files_; }
    fs::path conf() const { return files_.conf(); }
    fs::path log_dir() const { return files_.log_dir(); }

    // Makes the hosts and the cluster, up to an active file system; throws
    // what failed.
    void start()
    {
        // Before the hosts, which start with a copy of this mount namespace.
        hidden_.emplace();
        fs::create_directories(log_dir());
        start_hosts();
        make_ceph_files(files_, new_uuid(), a().address(), "bluestore_block_size = 10737418240\n",
                        // A request that waits for an OSD asks for a newer
                        // OSD map after 2 s (not 10), checked every second
                        // (not 5): the run goes on soon after the OSD is back.
                        "objecter_timeout = 2\n"
                        "objecter_tick_interval = 1\n");

        // The monitor.
        run_checked(a().inside(mon_mkfs_command(files_)));
        run_daemon("mon.a", a(), mon_command(files_));
        // Stopped OSDs stay in: nothing moves while one is away.
        ceph_ok({"osd", "set", "noout"});

        // The OSDs: ids one at a time, then made and started in parallel
        // (in sequence they take half a minute).
        const std::vector<int> osd_hosts = {0, 1, 1};
        std::vector<std::string> uuids;
        for (std::size_t id = 0; id < osd_hosts.size(); ++id)
            uuids.push_back(
                register_osd(files_, static_cast<int>(id), [&](const auto &args) { return ceph_ok(args); }));
        // Killed by their pids if anything below fails.
        std::deque<BackgroundCommand> mkfs;
        for (std::size_t id = 0; id < osd_hosts.size(); ++id) {
            const Host &host = hosts_[static_cast<std::size_t>(osd_hosts[id])];
            mkfs.emplace_back(host.inside({"ceph-osd", "-c", conf().string(), "-i", std::to_string(id), "--mkfs",
                                           "--osd-uuid", uuids[id]}),
                              log_dir() / ("mkfs.osd." + std::to_string(id) + ".out"), RunOptions{}, killed_by_pid);
        }
        // The pools and the file system need no OSD yet.
        make_pools();
        int id = 0;
        for (BackgroundCommand &made : mkfs) {
            const std::string out = (log_dir() / ("mkfs.osd." + std::to_string(id) + ".out")).string();
            if (!made.wait(120))
                throw std::runtime_error("ceph-osd --mkfs of osd." + std::to_string(id) +
                                         " did not end: " + read_file(out));
            if (made.exit_code() != 0)
                throw std::runtime_error("ceph-osd --mkfs of osd." + std::to_string(id) + " failed: " + read_file(out));
            ++id;
        }
        for (std::size_t id = 0; id < osd_hosts.size(); ++id) {
            osd_host_.push_back(osd_hosts[id]);
            start_osd(static_cast<int>(id), false);
        }

        // The metadata server.
        const fs::path mds_data = dir() / "mds" / "ceph-a";
        fs::create_directories(mds_data);
        ceph_ok({"auth", "get-or-create", "mds.a", "mon", "allow profile mds", "osd", "allow rwx", "mds", "allow *",
                 "mgr", "allow profile mds", "-o", (mds_data / "keyring").string()});
        // Active once the file system has it so.
        run_daemon(
            "mds.a", a(), {"ceph-mds", "-c", conf().string(), "-i", "a", "-f", "--public-addr", a().address()},
            Readiness{[this] {
                          return ceph({"fs", "get", "cephfs", "-f", "json"}).out.value_or("").find("up:active") !=
                                 std::string::npos;
                      },
                      60,
                      "did not become active",
                      {log_dir() / "ceph-mds.a.log"}},
            false);

        for (int id = 0; id < 3; ++id)
            daemons_.await("osd." + std::to_string(id));
        // A pool on osd.1 and osd.2 only: a device class of their own,
        // given once they have booted (and set the class they found).
        ceph_ok({"osd", "crush", "rm-device-class", "osd.1", "osd.2"});
        ceph_ok({"osd", "crush", "set-device-class", "pair", "osd.1", "osd.2"});
        ceph_ok({"osd", "crush", "rule", "create-replicated", "pair_rule", "default", "osd", "pair"});
        make_pool({"pair", "8", "8", "replicated", "pair_rule", "--size", "2"}, "2");

        daemons_.await("mds.a");
    }

    // The ceph command, as the cluster's administrator on host A, bounded;
    // and the same for a command that must succeed, with what it wrote.
    Result ceph(const std::vector<std::string> &args) const { return run_command(ceph_command(args), "/", within(60)); }
    std::string ceph_ok(const std::vector<std::string> &args) const
    {
        return run_checked(ceph_command(args), "/", within(60)).out.value_or("");
    }

    // Stops an OSD by its pid and waits until the cluster has marked it down.
    void stop_osd(int id)
    {
        const std::string name = "osd." + std::to_string(id);
        daemons_.stop(name);
        if (!wait_until([&] { return !osd_is_up(id); }))
            throw std::runtime_error(name + " was not marked down");
    }

    bool osd_running(int id) { return daemons_.running("osd." + std::to_string(id)); }

    // Brings every OSD to the cluster's full ratio: a filler of 64 MiB on
    // each (a pool of three copies of its own), then the full ratio set
    // 32 MiB below what the OSD that holds least holds then (the nearfull
    // and backfillfull ratios just below it, in their order: a full ratio
    // below them would be raised to theirs).  What an OSD holds is read
    // from its counters once each shows at least the filler: an OSD
    // refreshes them every few seconds, not with each write.  Ceph 16's
    // OSDs count about 290 MiB of their own before any data, so even a
    // count from before the filler was above it; Ceph 18's count about
    // 27 MiB, and such a count gave ratios below 0.  Returns once the
    // cluster has marked every OSD full; throws what failed.
    void fill_to_full_ratio()
    {
        make_pool({filler_pool, "8", "8", "replicated", "--size", "3"}, "", false);
        const fs::path piece = dir() / "filler.piece";
        const std::size_t piece_bytes = std::size_t{16} << 20;
        write_file(piece, std::string(piece_bytes, 'f'));
        for (int i = 0; i < 4; ++i)
            rados_ok({"-p", filler_pool, "put", "filler." + std::to_string(i), piece.string()});
        const double filler = 4.0 * piece_bytes;
        std::vector<OsdSpace> spaces(3);
        const auto show_filler = [&] {
            for (std::size_t id = 0; id < spaces.size(); ++id) {
                spaces[id] = osd_space(static_cast<int>(id));
                if (spaces[id].used < filler)
                    return false;
            }
            return true;
        };
        if (!wait_until(show_filler)) {
            std::string counts;
            for (std::size_t id = 0; id < spaces.size(); ++id)
                counts += " osd." + std::to_string(id) + " " + std::to_string(spaces[id].used);
            throw std::runtime_error("the OSDs' counters do not show the filler (bytes used):" + counts);
        }
        double least = 1;
        for (const OsdSpace &space : spaces)
            least = std::min(least, (space.used - (32 << 20)) / space.size);
        const auto ratio = [](double value) {
            char text[16];
            std::snprintf(text, sizeof text, "%.4f", value);
            return std::string(text);
        };
        ceph_ok({"osd", "set-nearfull-ratio", ratio(least - 0.002)});
        ceph_ok({"osd", "set-backfillfull-ratio", ratio(least - 0.001)});
        ceph_ok({"osd", "set-full-ratio", ratio(least)});
        if (!wait_until([&] { return osds_marked({"full"}) == 3; }))
            throw std::runtime_error("the OSDs were not marked full: " + ceph({"health", "detail"}).out.value_or(""));
    }

    // The epoch of the cluster's OSD map.
    double osd_map_epoch() const { return number_after(ceph_ok({"osd", "dump", "-f", "json"}), "\"epoch\":"); }

    // Makes room by raising the ratios back to Ceph's defaults, the full
    // ratio first; waits until no OSD is marked full or near it.
    void raise_full_ratio()
    {
        ceph_ok({"osd", "set-full-ratio", "0.95"});
        ceph_ok({"osd", "set-backfillfull-ratio", "0.9"});
        ceph_ok({"osd", "set-nearfull-ratio", "0.85"});
        if (!wait_until([&] { return osds_marked({"full", "backfillfull", "nearfull"}) == 0; }))
            throw std::runtime_error("OSDs are still marked full or near it: " +
                                     ceph({"health", "detail"}).out.value_or(""));
    }

    // Removes the filler, if there is one, from a cluster that has room.
    void remove_filler()
    {
        if (ceph_ok({"osd", "pool", "ls"}).find(filler_pool) != std::string::npos)
            rados_ok({"purge", filler_pool, "--yes-i-really-really-mean-it"});
    }

    // Starts an OSD (again); `wait_up`: until the cluster has it up.
    void start_osd(int id, bool wait_up)
    {
        const Host &host = hosts_[static_cast<std::size_t>(osd_host_.at(static_cast<std::size_t>(id)))];
        run_daemon("osd." + std::to_string(id), host,
                   {"ceph-osd", "-c", conf().string(), "-i", std::to_string(id), "-f", "--public-addr", host.address(),
                    "--cluster-addr", host.address(), "--crush-location", "root=default host=" + host.name()},
                   Readiness{[this, id] { return osd_is_up(id); },
                             60,
                             "did not come up",
                             {log_dir() / ("ceph-osd." + std::to_string(id) + ".log")}},
                   wait_up);
    }

private:
    static constexpr const char *filler_pool = "full_filler";

    // The rados command on host A, which must succeed, bounded.
    void rados_ok(const std::vector<std::string> &args) const
    {
        std::vector<std::string> command = {find_command("rados"), "-c", conf().string()};
        command.insert(command.end(), args.begin(), args.end());
        run_checked(a().inside(command), "/", within(60));
    }

    // What OSD `id` holds and its size, in bytes, by its counters.
    struct OsdSpace {
        double used = 0;
        double size = 0;
    };
    OsdSpace osd_space(int id) const
    {
        const std::string counters = ceph_ok({"tell", "osd." + std::to_string(id), "perf", "dump", "osd"});
        return {number_after(counters, "\"stat_bytes_used\": "), number_after(counters, "\"stat_bytes\": ")};
    }

    // How many OSDs the OSD map marks with any of `states`.
    int osds_marked(const std::vector<std::string> &states) const
    {
        const std::string dump = ceph({"osd", "dump", "-f", "json"}).out.value_or("");
        int marked = 0;
        for (int id = 0; id < 3; ++id)
            marked += std::any_of(states.begin(), states.end(),
                                  [&](const std::string &state) { return osd_state_in(dump, id, state); });
        return marked;
    }

    std::vector<std::string> ceph_command(const std::vector<std::string> &args) const
    {
        std::vector<std::string> command = {find_command("ceph"), "-c", conf().string(), "--connect-timeout", "30"};
        command.insert(command.end(), args.begin(), args.end());
        return a().inside(command);
    }

    // Starts a daemon on a host, in the foreground, with its output in the
    // log directory; waits for `readiness` unless `wait` is false.
    void run_daemon(const std::string &name, const Host &host, const std::vector<std::string> &command,
                    const Readiness &readiness = {}, bool wait = true)
    {
        daemons_.start(name, host.inside(command), log_dir() / (name + ".out"), readiness, wait);
    }

    void start_hosts()
    {
        hosts_.emplace_back("hostA", "192.0.2.1", dir() / "hostA");
        hosts_.emplace_back("hostB", "192.0.2.2", dir() / "hostB");
        join(a().net, b().net);
        for (Host &host : hosts_)
            host.ns.emplace(host.net, log_dir() / (host.name() + ".out"));
    }

    // A pool with its min_size, added to the file system as a data pool
    // unless it is the file system's own.
    void make_pool(const std::vector<std::string> &create, const std::string &min_size, bool data_pool = true)
    {
        std::vector<std::string> args = {"osd", "pool", "create"};
        args.insert(args.end(), create.begin(), create.end());
        ceph_ok(args);
        if (!min_size.empty())
            ceph_ok({"osd", "pool", "set", create.front(), "min_size", min_size});
        if (data_pool)
            ceph_ok({"fs", "add_data_pool", "cephfs", create.front()});
    }

    // The file system on a metadata pool and a data pool of two copies, and
    // two more data pools: erasure coded, and of three copies.
    void make_pools()
    {
        make_pool({"cephfs_metadata", "8", "8", "replicated", "--size", "3"}, "2", false);
        make_pool({"cephfs_data", "8", "8", "replicated", "--size", "2"}, "", false);
        ceph_ok({"fs", "new", "cephfs", "cephfs_metadata", "cephfs_data"});
        ceph_ok({"osd", "erasure-code-profile", "set", "ec21", "k=2", "m=1", "crush-failure-domain=osd"});
        make_pool({"ec21", "8", "8", "erasure", "ec21"}, "", false);
        ceph_ok({"osd", "pool", "set", "ec21", "allow_ec_overwrites", "true"});
        ceph_ok({"fs", "add_data_pool", "cephfs", "ec21"});
        make_pool({"triple", "8", "8", "replicated", "--size", "3"}, "2");
    }

    bool osd_is_up(int id) const { return osd_up_in(ceph({"osd", "dump", "-f", "json"}).out.value_or(""), id); }

    TempDir temp_;
    ShortDir run_;
    CephFiles files_{temp_.path(), run_.path()};
    std::deque<Host> hosts_;
    Daemons daemons_;
    std::vector<int> osd_host_; // the host of each OSD
    std::optional<HiddenCephPlaces> hidden_;
};

// --- The cases -----------------------------------------------------------------------

constexpr std::uint64_t default_max_file_size = 1099511627776; // 1 TiB

struct CephCase {
    const char *name;                        // also the name of its directory
    const char *readme;                      // its row in README.md
    const char *pool;                        // the data pool of its directory ("" for the file system's own)
    std::uint64_t max_file_size;             // of the file system, for the run
    int stopped_osd;                         // killed and marked down before the run, or -1
    std::vector<std::string> client_options; // of ceph-fuse
    Outcome outcome;
};

// What a case does to the cluster, undone with the object.

// An OSD stopped by its pid and marked down; started again, until the
// cluster has it up, unless it runs by then.
class OsdDown : public Perturbation {
public:
    OsdDown(Cluster &cluster, int id)
        : Perturbation([&] { cluster.stop_osd(id); },
                       [&cluster, id] {
                           if (!cluster.osd_running(id))
                               cluster.start_osd(id, true);
                       })
    {
    }
};

// Every OSD brought to the cluster's full ratio; then the ratio raised
// back, and the filler removed.
class AtFullRatio : public Perturbation {
public:
    explicit AtFullRatio(Cluster &cluster)
        : Perturbation([&] { cluster.fill_to_full_ratio(); },
                       [&cluster] {
                           cluster.raise_full_ratio();
                           cluster.remove_filler();
                       })
    {
    }
};

// The file system's max_file_size set to `size`; then back to its default.
class MaxFileSize : public Perturbation {
public:
    MaxFileSize(Cluster &cluster, std::uint64_t size)
        : Perturbation([&] { set(cluster, size); }, [&cluster] { set(cluster, default_max_file_size); })
    {
    }

private:
    static void set(Cluster &cluster, std::uint64_t size)
    {
        cluster.ceph_ok({"fs", "set", "cephfs", "max_file_size", std::to_string(size)});
    }
};

class CephFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // The cluster of this test process, made by the first case that
        // needs it.
        cluster_ = SharedCluster<Cluster>::for_case(cluster_needs);
    }

    void TearDown() override
    {
        // Room first: a client with a write held by the full cluster might
        // not unmount.
        full_.reset();
        if (client_) {
            // Unmounted, the client ends by itself and gives back its session
            // and capabilities.  Were it killed, the metadata server would
            // wait for its session to time out (a minute) before letting the
            // next case's client change the directories it held.
            client_->unmount(30);
        }
        max_file_size_.reset();
        osd_down_.reset();
    }

    fs::path mount_point() const { return cluster_->dir() / ("mnt-" + name_); }
    fs::path case_dir() const { return mount_point() / name_; }

    // Mounts the file system with ceph-fuse from host A, and makes the
    // case's directory on `pool`.
    void mount_and_make_dir(const std::string &name, const std::string &pool,
                            const std::vector<std::string> &options = {})
    {
        name_ = name;
        fs::create_directory(mount_point());
        std::vector<std::string> command = {"ceph-fuse", "-c", cluster_->conf().string(), "-n", "client.admin", "-f"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(mount_point().string());
        const fs::path log = cluster_->log_dir() / ("ceph-fuse-" + name + ".out");
        ASSERT_NO_THROW(client_.emplace("ceph-fuse", cluster_->a().net.in_network(command), mount_point(), log));
        ASSERT_EQ(mkdir(case_dir().c_str(), 0755), 0) << strerror(errno);
        if (!pool.empty()) {
            ASSERT_EQ(setxattr(case_dir().c_str(), "ceph.dir.layout.pool", pool.data(), pool.size(), 0), 0)
                << strerror(errno);
        }
    }

    void set_max_file_size(std::uint64_t size) { max_file_size_.emplace(*cluster_, size); }
    void stop_osd(int id) { osd_down_.emplace(*cluster_, id); }
    void fill_to_full_ratio() { full_.emplace(*cluster_); }

    pid_t client() const { return client_->pid(); }

    Cluster *cluster_ = nullptr;

private:
    std::string name_;
    std::optional<FuseClient> client_; // ceph-fuse
    std::optional<MaxFileSize> max_file_size_;
    std::optional<OsdDown> osd_down_;
    std::optional<AtFullRatio> full_;
};

class CephCases : public CephFixture, public testing::WithParamInterface<CephCase> {};

TEST_P(CephCases, GivesItsVerdict)
{
    const CephCase &c = GetParam();
    if (c.max_file_size != default_max_file_size) {
        ASSERT_NO_THROW(set_max_file_size(c.max_file_size));
    }
    ASSERT_NO_FATAL_FAILURE(mount_and_make_dir(c.name, c.pool, c.client_options));
    if (c.stopped_osd >= 0) {
        ASSERT_NO_THROW(stop_osd(c.stopped_osd));
    }

    // Bounded (default_deadline): a run that a stuck cluster holds is killed.
    expect_run(c.outcome, case_dir(), [&] { return run_program(case_dir()); });
}

const char *const too_large = "ftruncate64() failed: File too large\n";

const CephCase ceph_cases[] = {
    // Two copies over three OSDs on two hosts.
    {"replicated", "replicated, two copies over three OSDs on two hosts", "", default_max_file_size, -1, {}, passes()},
    // k=2 m=1, with overwrites (BlueStore).
    {"erasure_coded",
     "erasure coded, `k=2 m=1`, with `allow_ec_overwrites` (needs BlueStore OSDs)",
     "ec21",
     default_max_file_size,
     -1,
     {},
     passes()},
    // The limit is inclusive: a file of exactly max_file_size is refused.
    {"max_file_size_4_gib",
     "`ceph fs set NAME max_file_size 4294967296` (4 GiB)",
     "",
     4294967296,
     -1,
     {},
     refused_at_sizing(too_large)},
    {"max_file_size_5_gib",
     "`max_file_size 5368709120` (exactly 5 GiB)",
     "",
     5368709120,
     -1,
     {},
     refused_at_sizing(too_large)},
    {"max_file_size_5_gib_and_1", "`max_file_size 5368709121`", "", 5368709121, -1, {}, passes()},
    // Three copies, min_size 2: one OSD away leaves two.
    {"one_osd_down",
     "three copies, `min_size 2`, one OSD down (`noout`)",
     "triple",
     default_max_file_size,
     2,
     {},
     passes()},
    // Re-reads from the OSDs, not from the client's object cache.
    {"no_client_object_cache",
     "mounted with `ceph-fuse --client_oc=false`",
     "",
     default_max_file_size,
     -1,
     {"--client_oc=false"},
     passes()}};
INSTANTIATE_TEST_SUITE_P(Pools, CephCases, testing::ValuesIn(ceph_cases), case_name<CephCase>);

// --- A pool below its min_size ---------------------------------------------------------

// What the client's admin socket answers to `command`.
std::string ask_client(const Cluster &cluster, pid_t client, const std::string &command)
{
    const fs::path socket = cluster.files().run / ("ceph-client.admin." + std::to_string(client) + ".asok");
    return run_command({find_command("ceph"), "--admin-daemon", socket.string(), command}, "/", within(30))
        .out.value_or("");
}

// Whether the client has a request to the OSDs in flight, as its admin
// socket tells.
bool client_waits_for_osds(const Cluster &cluster, pid_t client)
{
    const std::string requests = ask_client(cluster, client, "objecter_requests");
    const std::size_t list = requests.find("\"ops\": [");
    const std::size_t next = list == std::string::npos ? list : requests.find_first_not_of(" \n", list + 8);
    return next != std::string::npos && requests[next] != ']';
}

// The program run in `dir`, with its narration sent to a file named after
// `name` and its errors to another, watched (watch_waiting_run) as it
// waits in `call` (`call_name`) while the client has a request to the OSDs
// in flight, the narration its first `lines` lines; then `release` (which
// `released` describes, for the messages), and the run's end.
Result watch_osd_wait(const Cluster &cluster, pid_t client, const fs::path &dir, const std::string &name,
                      SystemCall call, const std::string &call_name, std::size_t lines,
                      const std::function<void()> &release, const std::string &released)
{
    WaitingRun run;
    run.dir = dir;
    run.narration = cluster.dir() / (name + ".out");
    run.errors = cluster.dir() / (name + ".err");
    run.waits = [&cluster, client, call](pid_t program) {
        return in_system_call(program, call) && client_waits_for_osds(cluster, client);
    };
    run.where = call_name + " for the OSDs";
    run.lines = lines;
    run.release = release;
    run.released = released;
    return watch_waiting_run(run);
}

// The pool of osd.1 and osd.2, two copies and min_size 2, with osd.1 away:
// the program waits in the call that first reads the file's data, its
// first read(), and the narration sent to a file shows it in its last
// line.  Once the OSD is back, the run completes.
const ReadmeCase below_min_size{"below_min_size", "two copies, `min_size 2`, one of its two OSDs down", passes()};

TEST_F(CephFixture, BelowMinSizeWaitsAndCompletesWhenTheOsdIsBack)
{
    ASSERT_NO_FATAL_FAILURE(mount_and_make_dir("below_min_size", "pair"));
    ASSERT_NO_THROW(stop_osd(1));
    expect_run(below_min_size.outcome, case_dir(), [&] {
        return watch_osd_wait(
            *cluster_, client(), case_dir(), "below_min_size", SystemCall::read, "read()", at(0, 2),
            [&] { cluster_->start_osd(1, true); }, "the OSD was back");
    });
}

// --- The cluster at its full ratio ---------------------------------------------------

// The cluster brought to its full ratio before the run, every OSD marked
// full (and so every pool), then the program run on the file system's
// own data pool; then room made by raising the ratio, and the program run
// again on the same mount.
struct FullCase {
    const char *name;                        // also the name of its directory
    const char *readme;                      // its row in README.md
    std::vector<std::string> client_options; // of ceph-fuse
    bool used_before;                        // the mount ran the program on the pool before the cluster filled
    bool waits;                              // the run waits in its first read() until there is room
    Outcome outcome;                         // of the run on the full cluster
};

class FullCases : public CephFixture, public testing::WithParamInterface<FullCase> {};

TEST_P(FullCases, EndAsTheyDoAndPassOnceThereIsRoom)
{
    const FullCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount_and_make_dir(c.name, "", c.client_options));
    if (c.used_before) {
        expect_run(passes(), case_dir(), [&] { return run_program(case_dir()); });
        if (HasFailure())
            return;
    }
    // The client learns that the pool is full from the OSD map, which an
    // idle client does not ask for: with an older map it takes the
    // positioned write into its cache, and the flush fails instead.  So the
    // run starts once the client has the map that marks every OSD full, got
    // by a read of a file on another pool (`triple`, which the client
    // checks before the cluster fills): an OSD sends a client that is
    // behind the maps it lacks.
    const fs::path probe_dir = mount_point() / (std::string(c.name) + "_map_probe");
    ASSERT_EQ(mkdir(probe_dir.c_str(), 0755), 0) << strerror(errno);
    const std::string probe_pool = "triple";
    ASSERT_EQ(setxattr(probe_dir.c_str(), "ceph.dir.layout.pool", probe_pool.data(), probe_pool.size(), 0), 0)
        << strerror(errno);
    write_file(probe_dir / "probe", "p");
    fs::resize_file(probe_dir / "probe", 64 << 20);
    const OpenFile probe(probe_dir / "probe");
    char byte = 0;
    ASSERT_EQ(pread(probe.fd(), &byte, 1, 0), 1) << strerror(errno);

    ASSERT_NO_THROW(fill_to_full_ratio());
    double full_map = 0;
    ASSERT_NO_THROW(full_map = cluster_->osd_map_epoch());
    // Far past what the first read may have read ahead.
    ASSERT_EQ(pread(probe.fd(), &byte, 1, 60 << 20), 1) << strerror(errno);
    ASSERT_TRUE(wait_until([&] {
        return number_after(ask_client(*cluster_, client(), "status"), "\"osd_epoch\": ") >= full_map;
    })) << "the client did not get the OSD map of the full cluster (epoch "
        << full_map << "): " << ask_client(*cluster_, client(), "status");

    // Bounded: a run that the full cluster holds is killed (default_deadline,
    // and the watch's own bounds).
    if (c.waits) {
        expect_run(c.outcome, case_dir(), [&] {
            return watch_osd_wait(
                *cluster_, client(), case_dir(), std::string("full_") + c.name, SystemCall::read, "read()", at(0, 2),
                [&] { cluster_->raise_full_ratio(); }, "the full ratio was raised");
        });
    } else {
        expect_run(c.outcome, case_dir(), [&] { return run_program(case_dir()); });
        ASSERT_NO_THROW(cluster_->raise_full_ratio());
    }
    if (HasFailure())
        return;

    // With room, the same mount: the run repeated passes.
    expect_run(passes(), case_dir(), [&] { return run_program(case_dir()); });
    fs::remove_all(probe_dir);
}

const char *const full_write = "Error pwrite64()ing, -1 bytes written (!= 4)\n";

const FullCase full_cases[] = {
    // The mount's first use of the pool checks it with a write, which the
    // full pool holds; the next OSD map that shows the pool full ends it.
    {"full_pool_not_used_yet",
     "full, on a mount that has not used the pool yet",
     {},
     false,
     true,
     fails_at(0, 2, "Error read()ing, -1 byte(s) read (!= 4)\n")},
    // The pool checked before the cluster filled: the client refuses the
    // write itself.
    {"full_used_mount", "full, on a mount that has used the pool", {}, true, false, fails_at(0, 4, full_write)},
    // No check of the pool at all: the same.
    {"full_no_pool_check",
     "full, mounted with `--client_check_pool_perm=false`",
     {"--client_check_pool_perm=false"},
     false,
     false,
     fails_at(0, 4, full_write)}};
INSTANTIATE_TEST_SUITE_P(FullRatio, FullCases, testing::ValuesIn(full_cases), case_name<FullCase>);

// --- README --------------------------------------------------------------------------

// README's tables of the pools and settings, and of the cluster at its
// full ratio, show each case's outcome.
// Needs no cluster: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases = {below_min_size};
    add_readme_cases(cases, ceph_cases);
    add_readme_cases(cases, full_cases);
    EXPECT_TRUE(readme_rows_match("tests/ceph_test.cpp", cases));
}

} // namespace

void support::add_environments()
{
    SharedCluster<Cluster>::add();
}
