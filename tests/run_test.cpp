// SPDX-License-Identifier: GPL-2.0-or-later
// The program's main paths, run as a user runs it: a passing run, what it
// does with arguments and leftovers, and the runs that cannot create or size
// the test file.
#include "support/expected_run.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/needs.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/unavailable.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

class RunTest : public testing::Test {
public:
    void SetUp() override { fs::create_directory(work()); }
    void TearDown() override { mounted_.reset(); }

    fs::path work() const { return temp_.path() / "work"; }
    fs::path test_file() const { return work() / "large_file_test.dat"; }

    void mount_read_only()
    {
        ASSERT_NO_THROW(mounted_.emplace("largefiles-ro", work(), "tmpfs", MS_RDONLY, "size=1m"));
    }

    // Runs the program in the working directory and checks that it ends
    // as `expected` says, leaving there the test file it leaves and nothing
    // else.
    void expect_run_here(const Outcome &expected, const RunOptions &options = {})
    {
        expect_run(expected, work(), [&] { return run_program(work(), options); });
    }

private:
    TempDir temp_;
    std::optional<Mount> mounted_;
};

// --- Passing runs, whatever the command line says ---------------------------

class PassingRun : public RunTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PassingRun, NarratesEveryOperationAndLeavesNothing)
{
    RunOptions options;
    options.args = GetParam();
    expect_run_here(passes(), options);
}

INSTANTIATE_TEST_SUITE_P(Arguments, PassingRun,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"-h", "--help", "-v"},
                                         std::vector<std::string>{"large_file_test.dat", "", "/"}));

// --- Leftovers from an earlier run are replaced ------------------------------

TEST_F(RunTest, LeftoverOfAnySizeAndContentIsReplacedByZeros)
{
    // 6 GiB with random bytes at its start and at every chunk offset: any of
    // them surviving would fail that chunk's first read.
    const int fd = open(test_file().c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x180000000), 0);
    std::mt19937 random(20261218);
    for (off_t offset = 0; offset < 0x180000000; offset += 0x40000000) {
        unsigned char bytes[4096];
        for (auto &byte : bytes)
            byte = static_cast<unsigned char>(random() | 1);
        ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, offset), static_cast<ssize_t>(sizeof bytes));
    }
    close(fd);

    expect_run_here(passes());
}

TEST_F(RunTest, LeftoverSymbolicLinkIsRemovedAndItsTargetKept)
{
    const fs::path victim = work().parent_path() / "victim";
    write_file(victim, "not the test's own data\n");
    fs::create_symlink(victim, test_file());

    expect_run_here(passes());
    EXPECT_TRUE(file_holds(victim, "not the test's own data\n"));
}

// --- The test file cannot be created or sized ---------------------------------

// A file-size limit below 5 GiB, with SIGXFSZ at its default action as a
// shell's `ulimit -f` leaves it.
void limit_file_size()
{
    const rlimit limit = {0x40000000, 0x40000000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
}

// Root ignores permission bits; without these two capabilities it is
// refused like anyone else.
void drop_permission_override()
{
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

struct RefusedCase {
    const char *name;
    const char *readme;                     // its row in README.md
    Needs needs;                            // of the machine: root, for a mount
    std::function<void(RunTest &)> prepare; // the working directory, before the run
    std::function<void()> in_child;         // the program's process, before it starts
    Outcome outcome;
};

class RefusedRun : public RunTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRun, IsReportedAndLeavesWhatItMade)
{
    const RefusedCase &c = GetParam();
    SKIP_UNLESS_NEEDS(c.needs);
    if (c.prepare) {
        ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
    }
    RunOptions options;
    options.in_child = c.in_child;

    // A directory in the way is no test file, and stays.
    if (fs::is_directory(test_file())) {
        EXPECT_TRUE(ends_as(run_program(work(), options), c.outcome));
        EXPECT_TRUE(fs::is_directory(test_file()));
    } else {
        expect_run_here(c.outcome, options);
    }
}

const RefusedCase refused_cases[] = {
    RefusedCase{"DirectoryInTheWay",
                "holding a directory named `large_file_test.dat`",
                {},
                [](RunTest &test) { fs::create_directory(test.work() / "large_file_test.dat"); },
                {},
                refused_at_open("open() failed: File exists\n")},
    RefusedCase{"ReadOnlyMount",
                "on a read-only mount (tmpfs)",
                root(),
                [](RunTest &test) { test.mount_read_only(); },
                {},
                refused_at_open("open() failed: Read-only file system\n")},
    RefusedCase{"DirectoryWithoutWritePermission",
                "that you may not write in",
                {},
                [](RunTest &test) {
                    fs::permissions(test.work(),
                                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                    fs::perm_options::remove);
                },
                drop_permission_override,
                refused_at_open("open() failed: Permission denied\n")},
    RefusedCase{"FileSizeLimit",
                "anywhere, under a file-size limit below 5 GiB (`ulimit -f`)",
                {},
                {},
                limit_file_size,
                refused_at_sizing("ftruncate64() failed: File too large\n")}};
INSTANTIATE_TEST_SUITE_P(Refused, RefusedRun, testing::ValuesIn(refused_cases), case_name<RefusedCase>);

// README's table of these directories shows each case's outcome.  Needs no
// root: it reads README only.  Not one of the ReadmeRows tests, which CTest
// runs only for the programs whose tables are registered there: this one
// runs with the cases, for each build of the program.
TEST(ReadmeRowsOfRefusedRuns, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    add_readme_cases(cases, refused_cases);
    EXPECT_TRUE(readme_rows_match("tests/run_test.cpp", cases));
}

// A closed standard stream that cannot get /dev/null in its place (no /dev
// in the program's mount namespace) ends the run before the test file is
// made, which would otherwise take the stream's number.
TEST_F(RunTest, ClosedStreamWithoutDevNullEndsTheRunBeforeTheTestFile)
{
    SKIP_UNLESS_ROOT();
    RunOptions options;
    options.closed = {1};
    options.in_child = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount("largefiles-no-dev", "/dev", "tmpfs", 0, "size=4k") != 0)
            _exit(126);
    };

    // Standard output is closed: nothing of it to look at; no report, and
    // no test file.
    expect_run_here(Outcome{0, "", 1}, options);
}

TEST_F(RunTest, ReportFollowsTheNarrationInOneMergedStream)
{
    RunOptions options;
    options.in_child = limit_file_size;
    options.merge_streams = true;

    expect_run_here(refused_at_sizing("ftruncate64() failed: File too large\n"), options);
}

// --- What the suite needs of the machine ---------------------------------------

// Every command the tests run is named, with its Debian package, in
// tests/requirements.txt, from which a fresh machine is set up: a test that
// runs one the file does not name fails, and a missing one is said to be
// missing with its package.
TEST(Requirements, CommandsComeFromTheirPackages)
{
    EXPECT_NONFATAL_FAILURE(find_command("largefiles-unlisted-tool"), "names no package that brings it");
    EXPECT_EQ(package_of("mkfs.ext4"), "e2fsprogs");
    EXPECT_EQ(package_of("qemu-mips64el-static"), "qemu-user-static"); // by its pattern
    EXPECT_EQ(not_installed("mount.davfs"), "mount.davfs is not installed (Debian package davfs2)");
}

// A test that this machine cannot run skips with the first need that is
// not met as its reason; under CI=true, which must run every test, it
// fails with that reason.
TEST(Requirements, UnmetNeedSkipsWithItsReasonOrFailsInCi)
{
    Needs needs = commands({"sh"});
    needs.file_system_types = {"largefiles-none"};
    needs.users = {"largefiles-nobody"};
    const std::string reason = unmet(needs);
    EXPECT_EQ(reason.rfind("this machine's kernel (", 0), 0U) << reason;
    EXPECT_NE(reason.find(") has no largefiles-none file system"), std::string::npos) << reason;

    const char *const ci = std::getenv("CI");
    const std::string was = ci != nullptr ? ci : "";
    unsetenv("CI");
    const Decision here = decide(needs);
    setenv("CI", "true", 1);
    const Decision in_ci = decide(needs);
    if (ci != nullptr)
        setenv("CI", was.c_str(), 1);
    else
        unsetenv("CI");
    EXPECT_EQ(here.verdict, Decision::skip);
    EXPECT_EQ(here.reason, reason);
    EXPECT_EQ(in_ci.verdict, Decision::fail);
    EXPECT_EQ(in_ci.reason, reason + ", and CI=true needs every test to run");
    EXPECT_EQ(decide(commands({"sh"})).verdict, Decision::run);
}

} // namespace
