// SPDX-License-Identifier: GPL-2.0-or-later
// Entry of every test program.  As root it first moves into a mount
// namespace of its own, so that whatever a test mounts disappears with the
// test process even when the test dies half-way.  Beside Google Test's
// options it takes the program to test, --program=PATH, and the fault
// injector built for it, --fault-injector=PATH.
#include "support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("private mount namespace");
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    std::string program;
    std::string fault_injector;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--program=", 0) == 0)
            program = arg.substr(10);
        else if (arg.rfind("--fault-injector=", 0) == 0)
            fault_injector = arg.substr(17);
    }
    support::set_program(program, fault_injector);
    return RUN_ALL_TESTS();
}
