// SPDX-License-Identifier: GPL-2.0-or-later
// What the cluster tests share: test hosts, each a network namespace of
// its own joined to another by a veth pair, or one host whose daemons
// share its namespaces; and one cluster for the whole test process, made
// by the first case that needs it.
#pragma once

#include "mounts.h"
#include "needs.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// `command` run by `enter` (nsenter and its options) inside the
// namespaces it enters.  nsenter looks for a command in PATH only: the
// command's first word is given as find_command finds it.
std::vector<std::string> entered(std::vector<std::string> enter, const std::vector<std::string> &command);

// A test host: a network namespace of its own, held by a file in the
// host's directory (so that no name is registered anywhere on the
// machine), with its loopback up.  Joined to another host (join()), it has
// an address from the documentation range 192.0.2.0/24 on its end of the
// veth pair; no traffic leaves these namespaces.  Its namespace is
// released with it, and ends once no process is left in it.
class TestHost {
public:
    // Makes `dir` and the namespace; throws what failed.
    TestHost(std::string name, std::string address, fs::path dir);
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    const std::string &name() const { return name_; }
    const std::string &address() const { return address_; }
    const fs::path &dir() const { return dir_; } // all of the host's own state
    fs::path netns() const { return dir_ / "net"; }

    // `command` run in the host's network namespace.
    std::vector<std::string> in_network(const std::vector<std::string> &command) const;

private:
    std::string name_;
    std::string address_;
    fs::path dir_;
    std::optional<Mount> held_; // the file that holds the namespace
};

// Joins two hosts with a veth pair, eth0 in each, that has its host's
// address (/24) and is up; throws what failed.
void join(const TestHost &a, const TestHost &b);

// A test host's other namespaces: a process holding new mount and UTS
// namespaces, with the host's name and a tmpfs on /run, in a network
// namespace that is either new, with its loopback link up and `addresses`
// on it (which exist only inside it: one host whose daemons talk over lo),
// or that of `net`.  Killed by its pid with the object.
class NamespaceHost {
public:
    NamespaceHost(const std::string &name, const std::vector<std::string> &addresses, const fs::path &log);
    NamespaceHost(const TestHost &net, const fs::path &log);

    // `command`, run inside the host.
    std::vector<std::string> inside(const std::vector<std::string> &command) const;
    // The same, in the host's network namespace only: a FUSE client whose
    // mount is to be the test process's.
    std::vector<std::string> in_network(const std::vector<std::string> &command) const;
    pid_t pid() const { return holder_->pid(); }

private:
    // Starts the holder: `unshare`, the unshare command with what comes
    // before its mount and UTS options, runs `set_up` (shell) there before
    // the rest.
    void start(const std::string &name, const std::vector<std::string> &unshare, const std::string &set_up,
               const fs::path &log);

    std::optional<BackgroundCommand> holder_;
};

// One cluster (a class with start(), which throws what failed) for every
// case of the test process: making one takes seconds.  The test program
// registers it in support::add_environments() (test_main.h) with add().
// The first case that asks makes it; a cluster that failed to start is not
// tried again, and every later case is told why.  It is taken down after
// the last test.
template <class Cluster> class SharedCluster : public testing::Environment {
public:
    // Google Test owns the environment registered.
    static void add()
    {
        registered() = static_cast<SharedCluster *>(testing::AddGlobalTestEnvironment(new SharedCluster));
    }

    static SharedCluster &instance()
    {
        if (registered() == nullptr)
            throw std::logic_error("the shared cluster is not registered in support::add_environments()");
        return *registered();
    }

    // The cluster, or nullptr when it could not be made (failure() says why).
    Cluster *get()
    {
        if (!cluster_ && failure_.empty()) {
            try {
                cluster_ = std::make_unique<Cluster>();
                cluster_->start();
            } catch (const std::exception &error) {
                failure_ = error.what();
                cluster_.reset();
            }
        }
        return cluster_.get();
    }
    const std::string &failure() const { return failure_; }

    // For a case's SetUp: the cluster, once this machine meets `needs`
    // (the cluster's: root and its daemons' tools).  Otherwise nullptr,
    // with the case skipped (failed under CI=true), or failed when the
    // cluster could not be made; either way Google Test then leaves out
    // the case's body.
    static Cluster *for_case(const Needs &needs)
    {
        [&] { SKIP_UNLESS_NEEDS(needs); }();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return nullptr;
        SharedCluster &shared = instance();
        Cluster *const cluster = shared.get();
        if (cluster == nullptr)
            [&] { FAIL() << shared.failure(); }();
        return cluster;
    }

    void TearDown() override { cluster_.reset(); }

private:
    static SharedCluster *&registered()
    {
        static SharedCluster *shared = nullptr;
        return shared;
    }

    std::unique_ptr<Cluster> cluster_;
    std::string failure_;
};

} // namespace support
