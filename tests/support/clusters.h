// SPDX-License-Identifier: GPL-2.0-or-later
// What the cluster tests share: the daemons of test hosts, started so that
// they die with the test process, and one cluster for the whole test
// process, made by the first case that needs it.
#pragma once

#include "processes.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace support {

// The words of a command, for a message.
std::string text_of(const std::vector<std::string> &words);

// Starts a command that keeps running, with its output in `log`.  It is
// killed when the test process dies, even if that happens before it runs.
pid_t start_daemon(const std::vector<std::string> &command, const fs::path &log, RunOptions options = {});

// One cluster (a class with start(), which throws what failed) for every
// case of the test process: making one takes seconds.  The first case that
// asks makes it; a cluster that failed to start is not tried again, and
// every later case is told why.  It is taken down after the last test.
template <class Cluster> class SharedCluster : public testing::Environment {
public:
    static SharedCluster &instance()
    {
        static SharedCluster *const shared =
            static_cast<SharedCluster *>(testing::AddGlobalTestEnvironment(new SharedCluster));
        return *shared;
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

    void TearDown() override { cluster_.reset(); }

private:
    std::unique_ptr<Cluster> cluster_;
    std::string failure_;
};

} // namespace support
