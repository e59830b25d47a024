// SPDX-License-Identifier: GPL-2.0-or-later
// Entry of every test program.  As root it first moves into a mount
// namespace of its own, so that whatever a test mounts disappears with the
// test process even when the test dies half-way (listing the cases,
// --gtest_list_tests, mounts nothing and needs none).  Where it cannot, it
// says why and skips every case (under CI=true it fails).  Beside Google Test's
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

#include "files.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::string failed(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Whether the mount at / is shared with other mounts (its "shared:N" in
// /proc/self/mountinfo), or why that cannot be told.
bool root_mount_shared(std::string &unknown)
{
    std::string text;
    try {
        text = support::read_file("/proc/self/mountinfo");
    } catch (const std::exception &error) {
        unknown = error.what();
        return false;
    }
    // The newest mount at / is the last one listed there.
    bool shared = false;
    bool found = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point, options, field;
        fields >> id >> parent >> device >> root >> mount_point >> options;
        if (mount_point != "/")
            continue;
        found = true;
        shared = false;
        while (fields >> field && field != "-")
            shared = shared || field.rfind("shared:", 0) == 0;
    }
    if (!found)
        unknown = "/proc/self/mountinfo lists no mount at /";
    return shared;
}

// Moves into a mount namespace of its own whose mounts are all private:
// empty, or why it could not.
std::string private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return failed("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return {};
    if (errno != EINVAL)
        return failed("making / private");
    // A bare chroot (as a package builder makes one): / is not a mount
    // point, so it cannot be made private.  Make it one, binding it onto
    // itself, and go into that mount: "/.." crosses into a mount on top of
    // the root, "/" does not.  But a mount made on a shared mount shows in
    // its peers too, outside this namespace, and so would whatever a test
    // mounts.  The mount that holds the chroot is not listed in it, but a
    // bind mount of it is shared where it is: bind / alone first, look, and
    // take it back (taking back a bind mount with submounts would take the
    // peers' own mounts at those places too, such as the chroot's /proc);
    // then, where it is not shared, bind / with its submounts.
    const std::filesystem::path here = std::filesystem::current_path();
    if (mount("/", "/", nullptr, MS_BIND, nullptr) != 0)
        return failed("/ is not a mount point, and binding it onto itself");
    if (chdir("/..") != 0)
        return failed("entering the bind mount of /");
    std::string unknown;
    const bool shared = root_mount_shared(unknown);
    if (umount2(".", MNT_DETACH) != 0)
        return failed("taking back the bind mount of /");
    if (chdir(here.c_str()) != 0)
        return failed("returning to the working directory");
    if (!unknown.empty())
        return "/ is not a mount point, and whether binding it onto itself shows outside cannot be told: " + unknown;
    if (shared)
        return "/ is not a mount point, and the mount that holds it is shared with another mount namespace, "
               "where a mount made here would show";
    if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return failed("/ is not a mount point, and binding it onto itself");
    if (chdir("/..") != 0)
        return failed("entering the bind mount of /");
    if (chroot(".") != 0)
        return failed("chroot into the bind mount of /");
    if (chdir(here.c_str()) != 0)
        return failed("returning to the working directory");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the bind mount of / private");
    return {};
}

// Runs no case and reports each one that would have run as skipped: a
// global environment that skips stops Google Test before any fixture or
// case sets up (which could mount), and Google Test prints its reason as
// "skipped: REASON", as the suite's list of skipped tests reads it
// (scripts/skipped_tests.sh).  Google Test's own report would count the
// cases as passed: it is left out, and each case is named with Google
// Test's `[  SKIPPED ]`, which CTest looks for in the cases that
// gtest_discover_tests registers; status 77 tells it for a program that
// it runs whole.
int skip_every_case(const std::string &reason)
{
    struct Skip : testing::Environment {
        explicit Skip(std::string why) : why(std::move(why)) {}
        void SetUp() override { GTEST_SKIP() << "skipped: " << why; }
        std::string why;
    };
    testing::AddGlobalTestEnvironment(new Skip(reason));
    testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    if (const int status = RUN_ALL_TESTS(); status != 0)
        return status;
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
        const testing::TestSuite &suite = *run.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            if (suite.GetTestInfo(j)->should_run())
                std::printf("[  SKIPPED ] %s.%s\n", suite.name(), suite.GetTestInfo(j)->name());
    }
    return 77;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string no_namespace;
    if (geteuid() == 0 && !GTEST_FLAG_GET(list_tests)) {
        no_namespace = private_mount_namespace();
        if (!no_namespace.empty()) {
            no_namespace = "no private mount namespace: " + no_namespace;
            if (support::in_ci()) {
                std::fprintf(stderr, "%s, and CI=true needs every test to run\n", no_namespace.c_str());
                return 1;
            }
        }
    }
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
    if (!no_namespace.empty())
        return skip_every_case(no_namespace);
    if (support::add_environments != nullptr)
        support::add_environments();
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    // A filter that selects no case runs nothing, and Google Test calls
    // that a pass: a CTest test whose filter no longer names a case would
    // pass for ever.  Continuous integration fails it.
    if (status == 0 && run.test_to_run_count() == 0 && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "no case was run: the filter \"%s\" selects none%s\n", GTEST_FLAG_GET(filter).c_str(),
                     support::in_ci() ? ", and CI=true needs every test to run one" : "");
        if (support::in_ci())
            return 1;
    }
    // A program that CTest runs as one test tells it "skipped" by status
    // 77, and only when every case it ran skipped and none failed: a
    // failure beside a skip stays a failure.
    if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0)
        return 77;
    return status;
}
