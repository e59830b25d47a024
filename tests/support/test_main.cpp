// SPDX-License-Identifier: GPL-2.0-or-later
// Entry of every test program.  As root it first moves into a mount
// namespace of its own, so that whatever a test mounts disappears with the
// test process even when the test dies half-way.  Beside Google Test's
// options it takes the program to test, --program=PATH, the fault injector
// built for it, --fault-injector=PATH, and for a program of another machine
// its emulator, --emulator=PATH, the target's libraries,
// --target-libraries=DIR, the emulator probe, --probe=PATH, the target's
// SIGBUS, --target-sigbus=N, --emulator-reports-signals=0 for an
// emulator that does not say when a signal ended its program, and what
// the emulator is known to do with a chunk's mapping,
// --emulator-finding=faithful|wraps|no-room.  A test program with global
// test environments registers them in add_environments() (test_main.h).
#include "test_main.h"

#include "processes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

int main(int argc, char **argv)
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("private mount namespace");
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    support::Programs programs;
    std::string sigbus;
    std::string emulator_reports_signals;
    const std::pair<const char *, std::string *> options[] = {
        {"--program=", &programs.program},
        {"--fault-injector=", &programs.fault_injector},
        {"--emulator=", &programs.emulator},
        {"--target-libraries=", &programs.target_libraries},
        {"--probe=", &programs.probe},
        {"--target-sigbus=", &sigbus},
        {"--emulator-reports-signals=", &emulator_reports_signals},
        {"--emulator-finding=", &programs.emulator_finding}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const auto &[name, value] : options)
            if (arg.rfind(name, 0) == 0)
                *value = arg.substr(std::string(name).size());
    }
    programs.target_sigbus = sigbus.empty() ? 0 : std::stoi(sigbus);
    programs.emulator_reports_signals = emulator_reports_signals != "0";
    support::set_programs(programs);
    if (support::add_environments != nullptr)
        support::add_environments();
    const int status = RUN_ALL_TESTS();
    // A program that CTest runs as one test tells it "skipped" by status
    // 77, and only when every case it ran skipped and none failed: a
    // failure beside a skip stays a failure.
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return 77;
    return status;
}
