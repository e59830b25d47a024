// SPDX-License-Identifier: GPL-2.0-or-later
// The static program run on many machines at once, through the job
// engines that sites run it with, by the recipes that README gives and
// this repository ships: fleet/largefiles.sbatch under Slurm, and
// fleet/largefiles.yml under Ansible.  The machines are test hosts of the
// test's own (support/test_hosts.h): a controller, fl-ctl, and three
// compute hosts, fl-n1 to fl-n3, each with its own network, UTS and mount
// namespaces, its own /run, /root and /srv, and a GlusterFS volume as
// their shared storage: served by fl-ctl, mounted on /mnt of every host by
// its own FUSE client.  The program that the Slurm cases run lies on the
// volume, at /mnt/bin/test_largefiles.
//
// - Slurm: a munged on every host, all with one key of the test's, a
//   slurmctld on fl-ctl and a slurmd on each compute host, configured by a
//   slurm.conf of the test's (SLURM_CONF) that uses no cgroups; the jobs
//   are submitted on fl-ctl.
// - Ansible: an sshd on each compute host, listening on its address, with
//   keys of the test's; ansible-playbook runs on fl-ctl, with its
//   configuration, its temporary files and its SSH control sockets in the
//   test's directory.
//
// Each case gets every host's verdict as a user reads it, from the job's
// output or the playbook's table, and what the run left on the hosts.
// Every process is stopped by its pid with the fleet, and then whatever is
// left on a host (an SSH session, a job step) is killed by its pid.  One
// fleet serves the cases of a test process: it starts in seconds.
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/ssh_server.h"
#include "support/storage_daemons.h"
#include "support/test_hosts.h"
#include "support/test_main.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace support;

namespace {

// What the fleet needs of this machine: root, and the engines and tools
// that make and run its hosts.
const Needs fleet_needs = root() + commands({"strace", "ip", "nsenter", "unshare", "glusterd", "gluster", "glusterfs",
                                             "munged", "mungekey", "slurmctld", "slurmd", "sbatch", "sinfo", "srun",
                                             "scontrol", "sshd", "ssh", "ssh-keygen", "ansible-playbook"});

const std::string source_dir = LARGEFILES_SOURCE_DIR;
const std::string batch_script = source_dir + "/fleet/largefiles.sbatch";
const std::string playbook = source_dir + "/fleet/largefiles.yml";

const std::string controller = "fl-ctl";
const std::vector<std::string> nodes = {"fl-n1", "fl-n2", "fl-n3"};
const std::vector<TestHosts::Member> fleet_hosts = {
    {"fl-ctl", "192.0.2.20"}, {"fl-n1", "192.0.2.21"}, {"fl-n2", "192.0.2.22"}, {"fl-n3", "192.0.2.23"}};

// The program where every host finds it: on the shared storage.
const std::string shared_program = "/mnt/bin/test_largefiles";

// The lines of `text`.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of a job's output with srun's own, which come in the order that
// the nodes ended, sorted: the verdicts that follow keep their order.
std::vector<std::string> srun_first(std::vector<std::string> lines)
{
    const auto verdicts = std::stable_partition(lines.begin(), lines.end(),
                                                [](const std::string &line) { return line.rfind("srun: ", 0) == 0; });
    std::sort(lines.begin(), verdicts);
    return lines;
}

// Writes at `path` a program that runs the one on the shared storage held
// for a minute before its final removal (hold_before_removal): a run that
// is still going on when its host dies.
void write_holding_program(const fs::path &path)
{
    std::string script = "#!/bin/sh\nexec";
    for (const std::string &word : hold_before_removal(60))
        script += " '" + word + "'";
    write_file(path, script + " " + shared_program + "\n");
    fs::permissions(path, fs::perms(0755));
}

class Fleet {
public:
    TestHosts &hosts() { return *hosts_; }
    const fs::path &dir() const { return dir_.path(); }

    void start()
    {
        // The hosts run the recipes and the program from the checkout and the
        // build, wherever they lie (/root is each host's own).
        hosts_ = std::make_unique<TestHosts>(
            dir(), fleet_hosts, std::vector<fs::path>{source_dir, fs::canonical(program_path()).parent_path()});
        fs::create_directories(hosts_->shared() / "bin");
        fs::copy_file(program_path(), hosts_->outside(controller, shared_program));
        fs::create_directories(dir() / "programs");
        fs::copy_file(program_path(), dir() / "programs/test_largefiles-x86_64");
        start_slurm();
        start_ssh();
    }

    ~Fleet()
    {
        if (!hosts_)
            return;
        // The SSH control masters first, while their connections can still
        // say goodbye; then the daemons and whatever is left.
        close_ssh_masters();
        hosts_.reset();
        std::error_code error;
        fs::remove_all(dir(), error);
        if (error)
            ADD_FAILURE() << "the fleet's directory " << dir() << " cannot be removed: " << error.message();
    }

    // Closes the SSH control masters that ansible-playbook leaves for a
    // while after its run, and with them their sessions on the hosts.
    void close_ssh_masters()
    {
        std::error_code error;
        for (auto it = fs::directory_iterator(dir() / "ansible/cp", error); !error && it != fs::directory_iterator();
             it.increment(error))
            run_command(hosts_->on(controller, {"ssh", "-o", "ControlPath=" + it->path().string(), "-O", "exit", "x"}));
    }

    // The environment of the Slurm commands and daemons.
    RunOptions slurm_options(int deadline = default_deadline) const
    {
        RunOptions options = within(deadline);
        options.env = {"SLURM_CONF=" + (dir() / "slurm/slurm.conf").string()};
        return options;
    }

    // `command` on the controller, with Slurm's environment.
    Result slurm(const std::vector<std::string> &command, int deadline = default_deadline)
    {
        return hosts_->run_on(controller, command, slurm_options(deadline));
    }

    // Starts host `name`'s munged, and its slurmd (a compute host) or
    // slurmctld (the controller).
    void start_slurm_on(const std::string &name)
    {
        const fs::path munge = hosts_->dir(name) / "munge";
        fs::create_directories(munge);
        fs::permissions(munge, fs::perms(0755)); // munged wants a socket directory that all may enter
        fs::remove(munge / "fleet.socket");      // a munged's that died with its host
        run_checked(hosts_->on(name, {"mkdir", "-p", "/run/munge", "/run/slurm/state", "/run/slurm/spool"}));
        hosts_->bind(name, munge, "/run/munge");
        hosts_->start(name, "munged",
                      {"munged", "-F", "--socket=/run/munge/fleet.socket",
                       "--key-file=" + (dir() / "munge.key").string(), "--pid-file=/run/munge/munged.pid",
                       "--seed-file=/run/munge/munged.seed", "--log-file=" + hosts_->log(name, "munged-own").string()},
                      {[munge] { return fs::exists(munge / "fleet.socket"); }, 30});
        if (name == controller)
            hosts_->start(name, "slurmctld", {"slurmctld", "-D", "-i"}, {}, slurm_options());
        else
            hosts_->start(name, "slurmd", {"slurmd", "-D", "-N", name}, {}, slurm_options());
    }

    // Waits until every node is idle.
    void await_idle_nodes()
    {
        std::string last;
        const bool idle = wait_until(
            [&] {
                last = slurm({"sinfo", "-h", "-o", "%T %D"}).out.value_or("");
                if (last == "idle 3\n")
                    return true;
                usleep(100000);
                return false;
            },
            60);
        if (!idle)
            throw std::runtime_error("the Slurm nodes are not idle after 60 s: sinfo says " + last + "\n" +
                                     log_tail(hosts_->log(controller, "slurmctld")));
    }

    // Mounts the shared volume again and starts every daemon of compute
    // host `name` again, after it died.
    void revive(const std::string &name)
    {
        hosts_->mount_shared(name);
        start_slurm_on(name);
        start_sshd_on(name);
        await_idle_nodes();
    }

    // Starts host `name`'s sshd, on its address.
    void start_sshd_on(const std::string &name)
    {
        const fs::path ssh = dir() / "ssh";
        hosts_->start(name, "sshd",
                      {installed_command("sshd"), "-D", "-e", "-f", (ssh / "sshd_config").string(), "-o",
                       "ListenAddress=" + hosts_->address(name), "-o", "PidFile=/run/sshd.pid"},
                      {[log = hosts_->log(name, "sshd")] {
                           return read_file(log).find("Server listening on") != std::string::npos;
                       },
                       30});
    }

    // Runs the playbook on the controller, on an inventory of the compute
    // hosts, each with largefiles_dir=/srv/check, the programs of the
    // test's and the variables of `host_vars` ("NAME=VALUE ...") of its own.
    Result playbook_run(const std::map<std::string, std::string> &host_vars = {})
    {
        const fs::path ssh = dir() / "ssh";
        std::string inventory = "[fleet]\n";
        for (const std::string &node : nodes) {
            const auto own = host_vars.find(node);
            inventory += node + " ansible_host=" + hosts_->address(node) +
                         " largefiles_dir=/srv/check largefiles_programs=" + (dir() / "programs").string() +
                         (own == host_vars.end() ? "" : " " + own->second) + "\n";
        }
        inventory += "\n[fleet:vars]\nansible_user=root\nansible_python_interpreter=/usr/bin/python3\n"
                     "ansible_ssh_private_key_file=" +
                     (ssh / "client_key").string() +
                     "\nansible_ssh_common_args=-o UserKnownHostsFile=" + (ssh / "known_hosts").string() +
                     " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes\n";
        write_file(dir() / "ansible/inventory.ini", inventory);
        const std::vector<std::string> command = {"ansible-playbook", "-i", (dir() / "ansible/inventory.ini").string(),
                                                  playbook};
        RunOptions options;
        options.env = {"ANSIBLE_CONFIG=" + (dir() / "ansible/ansible.cfg").string(), "ANSIBLE_NOCOLOR=1",
                       "ANSIBLE_FORCE_COLOR=0"};
        const Result result = hosts_->run_on(controller, command, options);
        close_ssh_masters();
        return result;
    }

private:
    void start_slurm()
    {
        const fs::path slurm = dir() / "slurm";
        fs::create_directories(slurm);
        std::string conf = "ClusterName=fleet\n"
                           "SlurmctldHost=fl-ctl(192.0.2.20)\n"
                           "SlurmUser=root\nSlurmdUser=root\n"
                           "AuthType=auth/munge\nCredType=cred/munge\n"
                           "AuthInfo=socket=/run/munge/fleet.socket\n"
                           "MpiDefault=none\nProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                           "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
                           "JobCompType=jobcomp/none\nSelectType=select/linear\nReturnToService=2\n"
                           "StateSaveLocation=/run/slurm/state\nSlurmdSpoolDir=/run/slurm/spool\n"
                           "SlurmctldPidFile=/run/slurm/slurmctld.pid\nSlurmdPidFile=/run/slurm/slurmd.pid\n"
                           "SlurmctldTimeout=30\nSlurmdTimeout=5\nKillWait=2\nMinJobAge=600\n";
        for (std::size_t i = 0; i < nodes.size(); ++i)
            conf += "NodeName=" + nodes[i] + " NodeAddr=" + hosts_->address(nodes[i]) + " CPUs=1 State=UNKNOWN\n";
        conf += "PartitionName=main Nodes=fl-n[1-3] Default=YES MaxTime=INFINITE State=UP\n";
        write_file(slurm / "slurm.conf", conf);
        // slurmd 22.05 always sets up a cgroup plugin: named, it skips the
        // detection that fails in a test host, and creates no cgroup.
        write_file(slurm / "cgroup.conf", "CgroupPlugin=cgroup/v1\n");
        run_checked({"mungekey", "-c", "-k", (dir() / "munge.key").string()});
        fs::permissions(dir() / "munge.key", fs::perms(0400));
        for (const TestHosts::Member &host : fleet_hosts)
            start_slurm_on(host.name);
        await_idle_nodes();
    }

    void start_ssh()
    {
        const fs::path ssh = dir() / "ssh";
        fs::create_directories(ssh);
        fs::permissions(ssh, fs::perms(0700));
        const std::string host_key = make_ssh_keys(ssh);
        write_file(ssh / "sshd_config", sshd_config(ssh));
        std::string known;
        for (const std::string &node : nodes)
            known += hosts_->address(node) + " " + host_key + "\n";
        write_file(ssh / "known_hosts", known);
        run_checked(hosts_->on(controller, {"mkdir", "-p", "/run/sshd"}));
        for (const std::string &node : nodes) {
            run_checked(hosts_->on(node, {"mkdir", "-p", "/run/sshd"}));
            start_sshd_on(node);
        }

        const fs::path ansible = dir() / "ansible";
        for (const char *sub : {"home", "tmp", "cp"})
            fs::create_directories(ansible / sub);
        write_file(ansible / "ansible.cfg",
                   "[defaults]\nhome = " + (ansible / "home").string() + "\nlocal_tmp = " + (ansible / "tmp").string() +
                       "\nforks = 10\ntimeout = 10\n\n[ssh_connection]\npipelining = True\n"
                       "control_path_dir = " +
                       (ansible / "cp").string() + "\nssh_args = -o ControlMaster=auto -o ControlPersist=30s\n");
    }

    ShortDir dir_;
    std::unique_ptr<TestHosts> hosts_;
};

Fleet *fleet_for_case()
{
    return SharedCluster<Fleet>::for_case(fleet_needs);
}

// ---- Slurm ----------------------------------------------------------------

// What the batch script says of a node whose run ended as `outcome`.
std::string slurm_verdict(const std::string &node, const Outcome &outcome)
{
    std::string report = outcome.report;
    if (!report.empty() && report.back() == '\n')
        report.pop_back();
    return node + (outcome.status == 0 ? " passed (0), " + std::to_string(outcome.lines) + " lines"
                                       : " failed (" + std::to_string(outcome.status) + "), " +
                                             std::to_string(outcome.lines) + " lines: " + report);
}

// A Slurm case: what it does to the fleet (undone with what it returns),
// the directory and program that the batch script is given, and the job's
// output, every node's verdict in order after what srun says.
using Changes = std::vector<std::unique_ptr<Perturbation>>;

struct SlurmCase {
    const char *name;
    const char *readme; // its row in README's table of the recipes
    std::function<Changes(Fleet &)> change;
    std::string dir;
    std::string program;
    Outcome outcome; // of the nodes' runs that ran
    std::vector<std::string> output;
};

void PrintTo(const SlurmCase &c, std::ostream *os)
{
    *os << c.name;
}

const Outcome read_only_outcome = refused_at_open("open() failed: Read-only file system\n");

// A node directory made beforehand and read-only on fl-n3 alone.
Changes read_only_on_n3(Fleet &fleet, const std::string &dir)
{
    fs::create_directories(fleet.hosts().outside("fl-n3", dir + "/fl-n3"));
    Changes changes;
    changes.push_back(fleet.hosts().read_only("fl-n3", dir + "/fl-n3"));
    return changes;
}

const SlurmCase slurm_cases[] = {
    {"EveryNodePasses",
     "Slurm: every node passes",
     [](Fleet &) { return Changes{}; },
     "/mnt/check",
     shared_program,
     passes(),
     {slurm_verdict("fl-n1", passes()), slurm_verdict("fl-n2", passes()), slurm_verdict("fl-n3", passes())}},
    {"OneNodeReadOnly",
     "Slurm: one node's directory read-only",
     [](Fleet &fleet) { return read_only_on_n3(fleet, "/mnt/check"); },
     "/mnt/check",
     shared_program,
     read_only_outcome,
     {"srun: error: fl-n3: task 2: Exited with exit code 1", slurm_verdict("fl-n1", passes()),
      slurm_verdict("fl-n2", passes()), slurm_verdict("fl-n3", read_only_outcome)}},
    // Node-local storage (/srv) where one node lacks the directory and
    // another the program.
    {"NodeWithoutDirectoryOrProgram",
     "",
     [](Fleet &fleet) {
         for (const std::string node : {"fl-n1", "fl-n2", "fl-n3"}) {
             if (node != "fl-n3")
                 fs::create_directories(fleet.hosts().outside(node, "/srv/check"));
             if (node != "fl-n2") {
                 fs::create_directories(fleet.hosts().outside(node, "/srv/bin"));
                 fs::copy_file(program_path(), fleet.hosts().outside(node, "/srv/bin/test_largefiles"));
             }
         }
         return Changes{};
     },
     "/srv/check",
     "/srv/bin/test_largefiles",
     passes(),
     {"srun: error: fl-n2: task 1: Exited with exit code 2", "srun: error: fl-n3: task 2: Exited with exit code 2",
      slurm_verdict("fl-n1", passes()), "fl-n2 has no program /srv/bin/test_largefiles",
      "fl-n3 has no directory /srv/check"}},
};

// A case on the fleet, which leaves every host's directories, the shared
// ones and each host's /tmp as they were.
class FleetCase : public testing::Test {
protected:
    void SetUp() override { fleet_ = fleet_for_case(); }
    void TearDown() override
    {
        if (fleet_ == nullptr)
            return;
        for (const std::string &node : nodes)
            for (const char *dir : {"/srv/check", "/srv/bin"})
                fs::remove_all(fleet_->hosts().outside(node, dir));
        for (const char *dir : {"check", "jobs", "all"})
            fleet_->hosts().remove_shared(dir);
        // What a host that died kept in its /tmp.
        for (const std::string &left : temporary_programs()) {
            const std::size_t colon = left.find(':');
            fs::remove_all(fleet_->hosts().outside(left.substr(0, colon), left.substr(colon + 1)));
        }
    }

    // The playbook's temporary directories left in each host's /tmp.
    std::vector<std::string> temporary_programs()
    {
        std::vector<std::string> found;
        for (const std::string &node : nodes)
            for (const std::string &name : entries(fleet_->hosts().outside(node, "/tmp")))
                if (name.rfind("test_largefiles.", 0) == 0)
                    found.push_back(node + ":/tmp/" + name);
        return found;
    }

    Fleet *fleet_ = nullptr;
};

// What scontrol says of a job one of whose nodes died, by Slurm's release
// (slurmctld's version begins with it): 22.05 ends the job as its batch
// script does; 24.11 may mark it NODE_FAIL instead, as it finds the node
// down before or after the script's end.
struct DeadNodeStates {
    const char *release;
    std::vector<std::string> states;
};
const DeadNodeStates dead_node_states[] = {
    {"22.05.", {"JobState=FAILED ExitCode=1:0"}},
    {"24.11.", {"JobState=FAILED ExitCode=1:0", "JobState=NODE_FAIL ExitCode=0:1"}},
};

// The states of this machine's Slurm, or none for a release that the table
// does not know (which fails the case).
std::vector<std::string> dead_node_job_states()
{
    const std::string version = installed_version("slurmctld");
    for (const DeadNodeStates &release : dead_node_states)
        if (version.rfind(release.release, 0) == 0)
            return release.states;
    ADD_FAILURE() << "no job states known for a dead node on Slurm " << version;
    return {};
}

class SlurmFleet : public FleetCase {
protected:
    // Submits the batch script, from a directory on the shared storage,
    // for every node; its job id.
    std::string submit(const std::string &dir, const std::string &program)
    {
        fs::create_directories(fleet_->hosts().shared() / "jobs");
        const Result result = fleet_->slurm({"sh", "-c", "cd /mnt/jobs && exec \"$@\"", "sh", "sbatch", "--parsable",
                                             "--nodes=3", batch_script, dir, program});
        EXPECT_EQ(result.exit_code, 0) << result.err.value_or("");
        const std::string id = result.out.value_or("");
        return id.substr(0, id.find_first_of(";\n"));
    }

    // Waits until job `id` has ended (sbatch --wait looks every few
    // seconds only); whether it has within `seconds`.
    bool ended(const std::string &id, int seconds)
    {
        return wait_until(
            [&] {
                usleep(100000);
                return fleet_->slurm({"squeue", "-h", "-j", id}).out.value_or("x").empty();
            },
            seconds);
    }

    std::string job_output(const std::string &id)
    {
        return read_file(fleet_->hosts().shared() / "jobs" / ("slurm-" + id + ".out"));
    }

    std::string job_state(const std::string &id)
    {
        const std::string shown = fleet_->slurm({"scontrol", "-o", "show", "job", id}).out.value_or("");
        const std::size_t at = shown.find("JobState=");
        const std::size_t code = shown.find(" ExitCode=");
        if (at == std::string::npos || code == std::string::npos)
            return shown;
        return shown.substr(at, shown.find(' ', at) - at) + shown.substr(code, shown.find(' ', code + 1) - code);
    }
};

class Slurm : public SlurmFleet, public testing::WithParamInterface<SlurmCase> {};

TEST_P(Slurm, GivesEachNodesVerdict)
{
    const SlurmCase &c = GetParam();
    if (fs::path(c.dir).parent_path() == "/mnt")
        fs::create_directories(fleet_->hosts().outside(controller, c.dir));
    const Changes changes = c.change(*fleet_);
    const std::string id = submit(c.dir, c.program);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(ended(id, 60));
    EXPECT_EQ(srun_first(lines_of(job_output(id))), c.output);
    const bool all_pass = std::all_of(c.output.begin(), c.output.end(), [](const std::string &line) {
        return line.find(" passed (0)") != std::string::npos;
    });
    EXPECT_EQ(job_state(id), all_pass ? "JobState=COMPLETED ExitCode=0:0" : "JobState=FAILED ExitCode=1:0");
    // A node that passed leaves nothing: its directory goes with its test
    // file; the read-only one stays as it was made, and empty.
    for (const std::string &node : nodes) {
        const fs::path its = fleet_->hosts().outside(node, c.dir + "/" + node);
        const bool made_before = c.output.back().find(node + " failed") == 0 && fs::exists(its);
        if (!made_before)
            EXPECT_FALSE(fs::exists(its)) << its;
        else
            EXPECT_EQ(entries(its), std::vector<std::string>{}) << its;
    }
}

// Without a directory for each node, all the nodes' runs share one, and
// its one test file: the runs that find another's file in the way, or
// that find their own removed by another, fail; which ones, and how, is
// a race.  The way README shows not to do it.
TEST_F(SlurmFleet, NodesInOneDirectoryCollide)
{
    fs::create_directories(fleet_->hosts().shared() / "all");
    const Result result =
        fleet_->slurm({"srun", "--nodes=3", "--ntasks-per-node=1", "--chdir=/mnt/all", shared_program});
    EXPECT_NE(result.exit_code, 0);
    const std::vector<std::string> collisions = {"open() failed: File exists",
                                                 "Error unlink()ing memory area: No such file or directory"};
    int failed = 0;
    for (const std::string &line : lines_of(result.err.value_or(""))) {
        if (line.rfind("srun: error: ", 0) == 0)
            ++failed;
        else
            EXPECT_NE(std::find(collisions.begin(), collisions.end(), line), collisions.end()) << line;
    }
    EXPECT_GE(failed, 1) << result.err.value_or("");
    std::cout << "three nodes in one directory at once:\n" << result.err.value_or("");
}

// A node that dies while its run goes on gives no verdict: it is named as
// such, and the others' verdicts are kept.  Its run is held before its
// final removal, its test file probed in full, while the node is killed.
TEST_F(SlurmFleet, NodeThatDiesGivesNoVerdict)
{
    for (const std::string &node : nodes) {
        fs::create_directories(fleet_->hosts().outside(node, "/srv/bin"));
        if (node != "fl-n3")
            fs::copy_file(program_path(), fleet_->hosts().outside(node, "/srv/bin/test_largefiles"));
    }
    write_holding_program(fleet_->hosts().outside("fl-n3", "/srv/bin/test_largefiles"));
    fs::create_directories(fleet_->hosts().shared() / "check");
    const std::string id = submit("/mnt/check", "/srv/bin/test_largefiles");
    ASSERT_FALSE(id.empty());
    const fs::path left = fleet_->hosts().shared() / "check/fl-n3/large_file_test.dat";
    ASSERT_TRUE(wait_until([&] { return fs::exists(left); }, 60)) << "fl-n3's run did not start";
    usleep(300000);
    // The node dies, and comes back at the case's end.
    Perturbation death([&] { fleet_->hosts().crash("fl-n3"); }, [&] { fleet_->revive("fl-n3"); });
    const auto crashed = std::chrono::steady_clock::now();
    EXPECT_TRUE(ended(id, 90));
    const std::vector<std::string> output = lines_of(job_output(id));
    std::cout
        << "the job ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - crashed).count()
        << " ms after fl-n3 died:\n";
    std::cout << read_file(fleet_->hosts().shared() / "jobs" / ("slurm-" + id + ".out"));
    ASSERT_GE(output.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(output.end() - 3, output.end()),
              (std::vector<std::string>{slurm_verdict("fl-n1", passes()), slurm_verdict("fl-n2", passes()),
                                        "fl-n3 gave no verdict"}));
    const std::vector<std::string> states = dead_node_job_states();
    EXPECT_NE(std::find(states.begin(), states.end(), job_state(id)), states.end())
        << job_state(id) << " (Slurm " << installed_version("slurmctld") << ")";
    ASSERT_TRUE(fs::exists(left));
    EXPECT_EQ(fs::file_size(left), static_cast<std::uintmax_t>(five_gib));
}

INSTANTIATE_TEST_SUITE_P(, Slurm, testing::ValuesIn(slurm_cases),
                         [](const testing::TestParamInfo<SlurmCase> &info) { return std::string(info.param.name); });

// ---- Ansible --------------------------------------------------------------

// What the playbook's table says of a host whose run ended as `outcome`.
std::string ansible_verdict(const std::string &host, const Outcome &outcome)
{
    const std::string narration = first_lines(passing_run(), outcome.lines);
    const std::string before_last = narration.substr(0, narration.size() - 1);
    const std::string last = before_last.substr(before_last.rfind('\n') + 1);
    std::string report = outcome.report;
    if (!report.empty() && report.back() == '\n')
        report.pop_back();
    return host + (outcome.status == 0 ? " passed" : " failed") + " (" + std::to_string(outcome.status) + "), " +
           std::to_string(outcome.lines) + " lines; last line: " + last +
           (outcome.status == 0 ? "" : "; report: " + report);
}

// The table of verdicts in the playbook's output: the lines of the list
// that the task "The verdicts" shows, as JSON strings.
std::vector<std::string> verdict_table(const std::string &output)
{
    const std::size_t task = output.find("TASK [The verdicts]");
    const std::size_t start = output.find("\"msg\": [\n", task);
    if (task == std::string::npos || start == std::string::npos)
        return {"no table of verdicts in: " + output};
    std::vector<std::string> table;
    std::istringstream in(output.substr(start + 9));
    for (std::string line; std::getline(in, line) && line.find(']') != line.find_first_not_of(' ');) {
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        std::string verdict;
        for (std::size_t i = open + 1; i < close; ++i)
            verdict += line[i] == '\\' ? line[++i] : line[i];
        table.push_back(verdict);
    }
    return table;
}

// An Ansible case: what it does to the fleet, the host variables it gives,
// and the table of verdicts (a verdict ending in "..." only begins so).
struct AnsibleCase {
    const char *name;
    const char *readme; // its row in README's table of the recipes
    std::function<Changes(Fleet &)> change;
    std::map<std::string, std::string> host_vars;
    Outcome outcome; // of the hosts' runs that ran
    std::vector<std::string> table;
};

void PrintTo(const AnsibleCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each host's directory, but where `without` says it has none.
void make_host_dirs(Fleet &fleet, const std::string &without = "")
{
    for (const std::string &node : nodes)
        if (node != without)
            fs::create_directories(fleet.hosts().outside(node, "/srv/check"));
}

const AnsibleCase ansible_cases[] = {
    {"EveryHostPasses",
     "Ansible: every host passes",
     [](Fleet &fleet) {
         make_host_dirs(fleet);
         return Changes{};
     },
     {},
     passes(),
     {ansible_verdict("fl-n1", passes()), ansible_verdict("fl-n2", passes()), ansible_verdict("fl-n3", passes())}},
    {"OneHostReadOnly",
     "Ansible: one host's directory read-only",
     [](Fleet &fleet) {
         make_host_dirs(fleet);
         Changes changes;
         changes.push_back(fleet.hosts().read_only("fl-n3", "/srv/check"));
         return changes;
     },
     {},
     read_only_outcome,
     {ansible_verdict("fl-n1", passes()), ansible_verdict("fl-n2", passes()),
      ansible_verdict("fl-n3", read_only_outcome)}},
    {"HostsWithoutProgramOrDirectory",
     "",
     [](Fleet &fleet) {
         make_host_dirs(fleet, "fl-n3");
         return Changes{};
     },
     {{"fl-n2", "largefiles_programs=/nonexistent"}},
     passes(),
     {ansible_verdict("fl-n1", passes()), "fl-n2 has no program test_largefiles-x86_64",
      "fl-n3 has no directory /srv/check"}},
    {"UnreachableHost",
     "",
     [](Fleet &fleet) {
         make_host_dirs(fleet);
         Changes changes;
         changes.push_back(std::make_unique<Perturbation>([&fleet] { fleet.hosts().daemons().stop("fl-n2 sshd"); },
                                                          [&fleet] { fleet.start_sshd_on("fl-n2"); }));
         return changes;
     },
     {},
     passes(),
     {ansible_verdict("fl-n1", passes()),
      "fl-n2 unreachable: Data could not be sent to remote host \"192.0.2.22\". Make sure this host can be "
      "reached over ssh: ssh: connect to host 192.0.2.22 port 22: Connection refused",
      ansible_verdict("fl-n3", passes())}},
};

class AnsibleFleet : public FleetCase {
protected:
    // The files that Ansible left in each host's home (/root), where it
    // keeps its temporary files on the host.
    std::vector<std::string> left_in_homes()
    {
        std::vector<std::string> left;
        for (const std::string &node : nodes)
            for (const auto &entry : fs::recursive_directory_iterator(fleet_->hosts().outside(node, "/root")))
                if (!entry.is_directory())
                    left.push_back(entry.path().string());
        return left;
    }
};

class Ansible : public AnsibleFleet, public testing::WithParamInterface<AnsibleCase> {};

TEST_P(Ansible, ShowsEachHostsVerdict)
{
    const AnsibleCase &c = GetParam();
    const Changes changes = c.change(*fleet_);
    const Result result = fleet_->playbook_run(c.host_vars);
    const std::string output = result.out.value_or("");
    EXPECT_EQ(verdict_table(output), c.table) << output;
    const bool all_pass = std::all_of(c.table.begin(), c.table.end(), [](const std::string &line) {
        return line.find(" passed (0)") != std::string::npos;
    });
    EXPECT_EQ(result.exit_code, all_pass ? 0 : 2) << output;
    // Each host that did not pass is failed in the recap.
    for (const std::string &node : nodes) {
        const bool passed = std::any_of(c.table.begin(), c.table.end(),
                                        [&](const std::string &line) { return line.rfind(node + " passed", 0) == 0; });
        const std::size_t recap = output.find("PLAY RECAP");
        const std::size_t line = output.find("\n" + node + " ", recap);
        ASSERT_NE(line, std::string::npos) << output;
        const std::string its = output.substr(line, output.find('\n', line + 1) - line);
        EXPECT_EQ(its.find("failed=0") != std::string::npos, passed) << its;
    }
    // Nothing left on the hosts: not the test file, not the program.
    for (const std::string &node : nodes) {
        const fs::path dir = fleet_->hosts().outside(node, "/srv/check");
        if (fs::exists(dir)) {
            EXPECT_EQ(entries(dir), std::vector<std::string>{}) << node;
        }
    }
    EXPECT_EQ(temporary_programs(), std::vector<std::string>{});
    EXPECT_EQ(left_in_homes(), std::vector<std::string>{});
}

// A host that dies while its run goes on is unreachable, and the others'
// verdicts are kept.  Its run is held before its final removal, its test
// file probed in full, while the host's sshd and its sessions are killed.
TEST_F(AnsibleFleet, HostThatDiesIsUnreachable)
{
    make_host_dirs(*fleet_);
    fs::create_directories(fleet_->dir() / "holding");
    write_holding_program(fleet_->dir() / "holding/test_largefiles-x86_64");
    const fs::path left = fleet_->hosts().outside("fl-n3", "/srv/check/large_file_test.dat");
    bool crashed = false;
    std::thread crash([&] {
        if (wait_until([&] { return fs::exists(left); }, 60)) {
            usleep(300000);
            fleet_->hosts().crash("fl-n3");
            crashed = true;
        }
    });
    const Result result =
        fleet_->playbook_run({{"fl-n3", "largefiles_programs=" + (fleet_->dir() / "holding").string()}});
    crash.join();
    const Perturbation back([] {}, [&] { fleet_->revive("fl-n3"); });
    const std::string output = result.out.value_or("");
    ASSERT_TRUE(crashed) << "fl-n3's run did not start:\n" << output;
    const std::vector<std::string> table = verdict_table(output);
    ASSERT_EQ(table.size(), 3U) << output;
    EXPECT_EQ(table[0], ansible_verdict("fl-n1", passes()));
    EXPECT_EQ(table[1], ansible_verdict("fl-n2", passes()));
    EXPECT_EQ(table[2].rfind("fl-n3 unreachable: ", 0), 0U) << table[2];
    EXPECT_EQ(result.exit_code, 2) << output;
    ASSERT_TRUE(fs::exists(left));
    EXPECT_EQ(fs::file_size(left), static_cast<std::uintmax_t>(five_gib));
    // The dead host keeps the program in its own /tmp.
    const std::vector<std::string> kept = temporary_programs();
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].rfind("fl-n3:/tmp/test_largefiles.", 0), 0U) << kept[0];
    std::cout << "fl-n3 died during its run: " << table[2] << "\n";
}

INSTANTIATE_TEST_SUITE_P(, Ansible, testing::ValuesIn(ansible_cases),
                         [](const testing::TestParamInfo<AnsibleCase> &info) { return std::string(info.param.name); });

// README's table of the recipes' verdicts: each row the verdict of the
// host that a case is about, its run's outcome as the other tables show
// one.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    for (const SlurmCase &c : slurm_cases)
        if (*c.readme != '\0')
            cases.push_back({c.name, c.readme, c.outcome});
    for (const AnsibleCase &c : ansible_cases)
        if (*c.readme != '\0')
            cases.push_back({c.name, c.readme, c.outcome});
    EXPECT_TRUE(readme_rows_match("tests/fleet_test.cpp", cases));
}

} // namespace

void support::add_environments()
{
    SharedCluster<Fleet>::add();
}
