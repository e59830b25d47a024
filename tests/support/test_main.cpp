// SPDX-License-Identifier: GPL-2.0-or-later
// Entry of every test program.  As root it first moves into a mount
// namespace of its own, so that whatever a test mounts disappears with the
// test process even when the test dies half-way.  Beside Google Test's
// options it takes the program to test, --program=PATH, the fault injector
// built for it, --fault-injector=PATH, and for a program of another machine
// its emulator, --emulator=PATH, the target's libraries,
// --target-libraries=DIR, and the emulator probe, --probe=PATH.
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
    const std::pair<const char *, std::string *> options[] = {{"--program=", &programs.program},
                                                              {"--fault-injector=", &programs.fault_injector},
                                                              {"--emulator=", &programs.emulator},
                                                              {"--target-libraries=", &programs.target_libraries},
                                                              {"--probe=", &programs.probe}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const auto &[name, value] : options)
            if (arg.rfind(name, 0) == 0)
                *value = arg.substr(std::string(name).size());
    }
    support::set_programs(programs);
    return RUN_ALL_TESTS();
}
