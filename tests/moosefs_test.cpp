// SPDX-License-Identifier: GPL-2.0-or-later
// The program on MooseFS, mounted as its users mount it (mfsmount, FUSE),
// on a cluster that this test makes itself and takes down again:
//
// - One test host: a process holding new network, mount and UTS
//   namespaces, with the addresses 192.0.2.231 to 192.0.2.235 on its
//   loopback link, which exist only inside it.
// - On it a master (.231), a metalogger (.232) and three chunkservers
//   (.233 to .235), each in the foreground and stopped by its pid (killed
//   too when the test process dies).  Their configuration, metadata,
//   chunks and logs all live in the test's temporary directory; none of
//   the machine's MooseFS places is read or changed.
// - The client joins the host's network only: its mount is the test
//   process's.  Each case mounts the file system anew, with its options,
//   and runs in a directory of its own with the case's goal (copies of
//   each chunk; from MooseFS 4 on, a storage class of as many copies).
//
// Making the cluster takes seconds, so one cluster serves every case of
// the test process.
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/test_main.h"
#include "support/unavailable.h"
#include "support/storage_daemons.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// What the cluster needs of this machine: root, and the tools of its
// daemons, clients and test hosts.
const Needs cluster_needs = root() + commands({"mfsmaster", "mfsmetalogger", "mfschunkserver", "mfsmount", "mfssetgoal",
                                               "mfsscadmin", "mfssetsclass", "mfscli", "ip", "nsenter", "unshare"});

const std::string master_address = "192.0.2.231";
const std::string metalogger_address = "192.0.2.232";
const std::array<std::string, 3> chunkserver_addresses = {"192.0.2.233", "192.0.2.234", "192.0.2.235"};
const std::string client_port = "9421"; // the master's port for clients

// The major version of the installed MooseFS, of its client tools'
// package: 3 on Debian 12, 4 on Debian 13; 0 when dpkg knows none.
int moosefs_major()
{
    return std::atoi(installed_version("moosefs-client").c_str());
}

// The release from which MooseFS keeps copies by storage classes only: its
// mfssetgoal is deprecated there, and finds no class named after a goal.
constexpr int storage_classes_since = 4;

class Cluster {
public:
    ~Cluster()
    {
        // The daemons, the last started first, then the host.
        daemons_.stop_all();
        host_.reset();
    }

    fs::path dir() const { return temp_.path(); }
    const NamespaceHost &host() const { return *host_; }

    void start()
    {
        // The daemons live in the system directories, which a user's PATH
        // may lack (find_command looks there too).
        const char *path = std::getenv("PATH");
        setenv("PATH", (std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin").c_str(), 1);

        std::vector<std::string> addresses = {master_address, metalogger_address};
        addresses.insert(addresses.end(), chunkserver_addresses.begin(), chunkserver_addresses.end());
        host_ = std::make_unique<NamespaceHost>("moosefs", addresses, dir() / "host.out");

        // The master, on an empty file system, exporting it to every client
        // with root as root.
        fs::create_directories(dir() / "master");
        fs::copy_file("/var/lib/mfs/metadata.mfs.empty", dir() / "master" / "metadata.mfs");
        write_file(dir() / "exports.cfg", "* / rw,alldirs,admin,maproot=0:0\n");
        write_file(dir() / "topology.cfg", "");
        write_file(dir() / "master.cfg", common("master") + "EXPORTS_FILENAME = " + (dir() / "exports.cfg").string() +
                                             "\nTOPOLOGY_FILENAME = " + (dir() / "topology.cfg").string() +
                                             "\nMATOML_LISTEN_HOST = " + master_address + "\nMATOCS_LISTEN_HOST = " +
                                             master_address + "\nMATOCL_LISTEN_HOST = " + master_address + "\n");
        daemons_.start("mfsmaster", host().inside({"mfsmaster", "-c", (dir() / "master.cfg").string(), "-f"}),
                       log("master"), logged("master", "main master server module: listen on"));

        fs::create_directories(dir() / "metalogger");
        write_file(dir() / "metalogger.cfg", common("metalogger") + "BIND_HOST = " + metalogger_address +
                                                 "\nMASTER_HOST = " + master_address + "\n");
        daemons_.start("mfsmetalogger",
                       host().inside({"mfsmetalogger", "-c", (dir() / "metalogger.cfg").string(), "-f"}),
                       log("metalogger"), logged("metalogger", "connected to Master"), false);

        for (std::size_t i = 0; i < chunkserver_addresses.size(); ++i) {
            const std::string name = chunkserver(i);
            fs::create_directories(dir() / name / "hdd");
            write_file(dir() / name / "hdd.cfg", (dir() / name / "hdd").string() + "\n");
            write_file(dir() / (name + ".cfg"),
                       common(name) + "HDD_CONF_FILENAME = " + (dir() / name / "hdd.cfg").string() +
                           "\nHDD_LEAVE_SPACE_DEFAULT = 256MiB\nBIND_HOST = " + chunkserver_addresses.at(i) +
                           "\nCSSERV_LISTEN_HOST = " + chunkserver_addresses.at(i) +
                           "\nMASTER_HOST = " + master_address + "\n");
            start_chunkserver(i, false);
        }
        daemons_.await("mfsmetalogger");
        for (std::size_t i = 0; i < chunkserver_addresses.size(); ++i)
            daemons_.await(chunkserver(i));
    }

    // Stops a chunkserver by its pid and waits until the master has seen it go.
    void stop_chunkserver(std::size_t index)
    {
        daemons_.stop(chunkserver(index));
        if (!wait_until([&] { return chunkserver_state(index) == State::disconnected; }))
            throw std::runtime_error(chunkserver(index) + " is still connected to the master");
    }

    bool chunkserver_running(std::size_t index) { return daemons_.running(chunkserver(index)); }

    // Starts a chunkserver (again); `wait`: until the master has its space.
    void start_chunkserver(std::size_t index, bool wait = true)
    {
        const std::string name = chunkserver(index);
        // Up once the master has its space.
        daemons_.start(
            name, host().inside({"mfschunkserver", "-c", (dir() / (name + ".cfg")).string(), "-f"}), log(name),
            Readiness{
                [this, index] { return chunkserver_state(index) == State::up; }, 60, "did not register its space", {}},
            wait);
    }

    // A tool of the client (mfssetgoal ...), which asks the master through
    // the mount: in the host's network, bounded.
    void client_tool(const std::vector<std::string> &command) const
    {
        run_checked(host().in_network(command), "/", within(60));
    }

    // Gives `dir`, on the mount at `mount_point`, `copies` copies of each
    // chunk: before MooseFS 4 its goal (mfssetgoal); from 4 on a storage
    // class that keeps as many copies on any chunkservers, `copies_N`, made
    // once through the mount (mfsscadmin) and set (mfssetsclass).
    void set_copies(const fs::path &mount_point, const fs::path &dir, int copies)
    {
        const std::string count = std::to_string(copies);
        if (major_ < storage_classes_since) {
            client_tool({"mfssetgoal", count, dir.string()});
            return;
        }
        const std::string name = "copies_" + count;
        if (std::find(classes_.begin(), classes_.end(), copies) == classes_.end()) {
            client_tool({"mfsscadmin", "create", "-M", mount_point.string(), "-K", count + "*", name});
            classes_.push_back(copies);
        }
        client_tool({"mfssetsclass", name, dir.string()});
    }

private:
    enum class State { up, starting, disconnected };

    static std::string chunkserver(std::size_t index) { return "chunkserver" + std::to_string(index); }
    fs::path log(const std::string &name) const { return dir() / (name + ".out"); }

    // What every daemon's configuration starts with: it stays root, and
    // keeps its state in a directory of the test's.
    std::string common(const std::string &name) const
    {
        return "WORKING_USER = root\nWORKING_GROUP = root\nDATA_PATH = " + (dir() / name).string() + "\n";
    }

    // Ready once its log has `line`.
    Readiness logged(const std::string &name, const std::string &line) const
    {
        return {[this, name, line] { return read_file(log(name)).find(line) != std::string::npos; },
                60,
                "did not start",
                {}};
    }

    // What the master says of a chunkserver (mfscli -SCS: a line for each
    // connected one, with its total space in the tenth field, and one for
    // each that it lost).
    State chunkserver_state(std::size_t index) const
    {
        const Result listed = run_command(
            host().in_network({"mfscli", "-H", master_address, "-P", client_port, "-SCS"}), "/", within(30));
        std::istringstream lines(listed.out.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(field);
            if (fields.size() < 2 || fields[1] != chunkserver_addresses.at(index))
                continue;
            if (fields[0] == "chunk servers:")
                return fields.size() > 10 && fields[10] != "0" ? State::up : State::starting;
            return State::disconnected;
        }
        return State::disconnected;
    }

    TempDir temp_;
    std::unique_ptr<NamespaceHost> host_;
    Daemons daemons_;
    const int major_ = moosefs_major();
    std::vector<int> classes_; // the storage classes made, by their copies
};

// Chunkservers stopped by their pids, each until the master has seen it
// go; then those that do not run by then started again (`wait_up`: until
// the master has their space).
class ChunkserversDown : public Perturbation {
public:
    ChunkserversDown(Cluster &cluster, const std::vector<std::size_t> &stopped, bool wait_up = true)
        : Perturbation(
              [&] {
                  for (std::size_t index : stopped)
                      cluster.stop_chunkserver(index);
              },
              [&cluster, stopped, wait_up] {
                  for (std::size_t index : stopped)
                      if (!cluster.chunkserver_running(index))
                          cluster.start_chunkserver(index, wait_up);
              })
    {
    }
};

class MooseFsFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // The cluster of this test process, made by the first case that
        // needs it.
        cluster_ = SharedCluster<Cluster>::for_case(cluster_needs);
    }

    void TearDown() override
    {
        if (cluster_ == nullptr)
            return;
        // Every chunkserver back first: a client with a write for them
        // would not let go of its mount before.
        stopped_.reset();
        if (client_.has_value()) {
            std::error_code ignored;
            fs::remove(case_dir() / "large_file_test.dat", ignored);
            client_->unmount(30);
        }
    }

    fs::path mount_point() const { return cluster_->dir() / ("mnt-" + name_); }
    fs::path case_dir() const { return mount_point() / name_; }

    // Mounts the file system from the host's network with `options`, and
    // makes the case's directory with `goal` copies of each chunk.
    void mount_and_make_dir(const std::string &name, int goal, const std::vector<std::string> &options)
    {
        name_ = name;
        fs::create_directory(mount_point());
        std::vector<std::string> command = {"mfsmount", mount_point().string(), "-f", "-H", master_address, "-P",
                                            client_port};
        command.insert(command.end(), options.begin(), options.end());
        const fs::path log = cluster_->dir() / ("mfsmount-" + name + ".out");
        ASSERT_NO_THROW(client_.emplace("mfsmount", cluster_->host().in_network(command), mount_point(), log));
        ASSERT_TRUE(fs::create_directory(case_dir()));
        ASSERT_NO_THROW(cluster_->set_copies(mount_point(), case_dir(), goal));
    }

    // Stops the chunkservers `indices` until the case's end, or until
    // bring_back(); `wait_up` as ChunkserversDown has it.
    void stop_chunkservers(const std::vector<std::size_t> &indices, bool wait_up = true)
    {
        stopped_.emplace(*cluster_, indices, wait_up);
    }
    void bring_back() { stopped_->undo(); }

    Cluster *cluster_ = nullptr;

private:
    std::optional<ChunkserversDown> stopped_;
    std::string name_;
    std::optional<FuseClient> client_;
};

// --- The cases -----------------------------------------------------------------------

struct MooseFsCase {
    const char *name;   // also the name of its directory
    const char *readme; // its row in README.md
    int goal;
    std::vector<std::string> mount_options;
    std::vector<std::size_t> stopped; // chunkservers stopped before the run
    Outcome outcome;
};

class MooseFsCases : public MooseFsFixture, public testing::WithParamInterface<MooseFsCase> {};

TEST_P(MooseFsCases, GivesItsVerdict)
{
    const MooseFsCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount_and_make_dir(c.name, c.goal, c.mount_options));
    ASSERT_NO_THROW(stop_chunkservers(c.stopped));
    // Bounded (default_deadline): a run that a stuck cluster holds is killed.
    expect_run(c.outcome, case_dir(), [&] { return run_program(case_dir()); });
}

// README's rows that show more than one case.
const char *const cache_modes = "`mfscachemode=NO` (re-reads reach the chunkservers), `mfscachemode=YES`";
const char *const chunkservers_stopped = "one of three chunkservers stopped (goal 1, goal 2); two stopped (goal 2)";

const MooseFsCase moosefs_cases[] = {
    MooseFsCase{"goal_1", "goal 1, goal 2", 1, {}, {}, passes()},
    MooseFsCase{"goal_2", "goal 1, goal 2", 2, {}, {}, passes()},
    // The client's cache of file data: never, and always.
    MooseFsCase{"cache_mode_no", cache_modes, 2, {"-o", "mfscachemode=NO"}, {}, passes()},
    MooseFsCase{"cache_mode_yes", cache_modes, 2, {"-o", "mfscachemode=YES"}, {}, passes()},
    // New chunks go to the chunkservers that are left.
    MooseFsCase{"goal_1_one_chunkserver_stopped", chunkservers_stopped, 1, {}, {0}, passes()},
    MooseFsCase{"goal_2_one_chunkserver_stopped", chunkservers_stopped, 2, {}, {0}, passes()},
    MooseFsCase{"goal_2_two_chunkservers_stopped", chunkservers_stopped, 2, {}, {0, 1}, passes()},
    // More copies wanted than chunkservers left: the chunks are written
    // with the copies there can be, the rest owed.
    MooseFsCase{"goal_3_one_chunkserver_stopped", "goal 3, one of three chunkservers stopped", 3, {}, {0}, passes()},
    // Direct I/O: the kernel cannot map the file shared.
    MooseFsCase{"cache_mode_direct",
                "`mfscachemode=DIRECT`",
                2,
                {"-o", "mfscachemode=DIRECT"},
                {},
                fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n")}};
INSTANTIATE_TEST_SUITE_P(Goals, MooseFsCases, testing::ValuesIn(moosefs_cases), case_name<MooseFsCase>);

// --- Every chunkserver gone ------------------------------------------------------------

// With no chunkserver the positioned write cannot reach any: the run waits
// in its flush, fdatasync(), with the 7 lines up to the write narrated.
// Once the chunkservers are back, it goes on and passes.
const ReadmeCase no_chunkserver{"no_chunkserver", "every chunkserver stopped", passes()};

TEST_F(MooseFsFixture, WaitsWithoutChunkserversAndPassesWhenTheyAreBack)
{
    ASSERT_NO_FATAL_FAILURE(mount_and_make_dir("no_chunkserver", 2, {}));
    // Back without waiting for the master: the run then goes on.
    std::vector<std::size_t> every(chunkserver_addresses.size());
    std::iota(every.begin(), every.end(), 0);
    ASSERT_NO_THROW(stop_chunkservers(every, false));

    WaitingRun run;
    run.dir = case_dir();
    run.narration = cluster_->dir() / "no_chunkserver.out";
    run.errors = cluster_->dir() / "no_chunkserver.err";
    run.waits = [](pid_t program) { return in_system_call(program, SystemCall::fdatasync); };
    run.where = "fdatasync()";
    run.lines = at(0, 4);
    run.release = [&] { bring_back(); };
    run.released = "the chunkservers were back";
    expect_run(no_chunkserver.outcome, run.dir, [&] { return watch_waiting_run(run); });
}

// --- README --------------------------------------------------------------------------

// README's table of the goals and settings shows each case's outcome.
// Needs no cluster: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases = {no_chunkserver};
    add_readme_cases(cases, moosefs_cases);
    EXPECT_TRUE(readme_rows_match("tests/moosefs_test.cpp", cases));
}

} // namespace

void support::add_environments()
{
    SharedCluster<Cluster>::add();
}
