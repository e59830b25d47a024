// SPDX-License-Identifier: GPL-2.0-or-later
// The program's main paths, run as a user runs it: a passing run, what it
// does with arguments and leftovers, and the runs that cannot create or size
// the test file.
#include "full_run.h"
#include "support.h"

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
#include <random>

using namespace support;

namespace {

const std::string passing_run = read_file(data_path("passing_run.txt"));

class RunTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(work()); }
    void TearDown() override
    {
        if (mounted_)
            umount2(work().c_str(), MNT_DETACH);
    }

    fs::path work() const { return temp_.path() / "work"; }
    fs::path test_file() const { return work() / "large_file_test.dat"; }

    void mount_read_only()
    {
        ASSERT_EQ(mount("largefiles-ro", work().c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << strerror(errno);
        mounted_ = true;
    }

private:
    TempDir temp_;
    bool mounted_ = false;
};

// A run that passes and leaves nothing in `dir` (or, under an emulator that
// maps offset 4 GiB wrongly, the run that this fault makes of it).
void expect_passing(const Result &result, const fs::path &dir)
{
    expect_full_run(result);
    EXPECT_EQ(entries(dir), expected_full_run().left);
}

// --- Passing runs, whatever the command line says ---------------------------

class PassingRun : public RunTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PassingRun, NarratesEveryOperationAndLeavesNothing)
{
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
    RunOptions options;
    options.args = GetParam();
    expect_passing(run_program(work(), options), work());
}

INSTANTIATE_TEST_SUITE_P(Arguments, PassingRun,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"-h", "--help", "-v"},
                                         std::vector<std::string>{"large_file_test.dat", "", "/"}));

// --- Leftovers from an earlier run are replaced ------------------------------

TEST_F(RunTest, LeftoverOfAnySizeAndContentIsReplacedByZeros)
{
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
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

    expect_passing(run_program(work()), work());
}

TEST_F(RunTest, LeftoverSymbolicLinkIsRemovedAndItsTargetKept)
{
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
    const fs::path victim = work().parent_path() / "victim";
    write_file(victim, "not the test's own data\n");
    fs::create_symlink(victim, test_file());

    expect_passing(run_program(work()), work());
    EXPECT_TRUE(file_holds(victim, "not the test's own data\n"));
}

// --- The test file cannot be created or sized ---------------------------------

TEST_F(RunTest, DirectoryInTheWayIsReported)
{
    fs::create_directory(test_file());

    const Result result = run_program(work());
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: File exists\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(fs::is_directory(test_file()));
}

TEST_F(RunTest, ReadOnlyMountIsReported)
{
    REQUIRE_ROOT();
    mount_read_only();

    const Result result = run_program(work());
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: Read-only file system\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

TEST_F(RunTest, DirectoryWithoutWritePermissionIsReported)
{
    fs::permissions(work(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    RunOptions options;
    // Root ignores permission bits; without these two capabilities it is
    // refused like anyone else.
    options.in_child = [] {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    };

    const Result result = run_program(work(), options);
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: Permission denied\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

// A file-size limit below 5 GiB, with SIGXFSZ at its default action as a
// shell's `ulimit -f` leaves it.
void limit_file_size()
{
    const rlimit limit = {0x40000000, 0x40000000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(RunTest, FileSizeLimitIsReportedAndLeavesTheEmptyFile)
{
    RunOptions options;
    options.in_child = limit_file_size;

    const Result result = run_program(work(), options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, first_lines(passing_run, 3));
    EXPECT_EQ(result.err, "ftruncate64() failed: File too large\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(entries(work()), std::vector<std::string>{"large_file_test.dat"});
    EXPECT_EQ(fs::file_size(test_file()), 0U);
}

// A closed standard stream that cannot get /dev/null in its place (no /dev
// in the program's mount namespace) ends the run before the test file is
// made, which would otherwise take the stream's number.
TEST_F(RunTest, ClosedStreamWithoutDevNullEndsTheRunBeforeTheTestFile)
{
    REQUIRE_ROOT();
    RunOptions options;
    options.closed = {1};
    options.in_child = [] {
        if (unshare(CLONE_NEWNS) != 0 || mount("largefiles-no-dev", "/dev", "tmpfs", 0, "size=4k") != 0)
            _exit(126);
    };

    const Result result = run_program(work(), options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

TEST_F(RunTest, ReportFollowsTheNarrationInOneMergedStream)
{
    RunOptions options;
    options.in_child = limit_file_size;
    options.merge_streams = true;

    const Result result = run_program(work(), options);
    EXPECT_EQ(result.out, first_lines(passing_run, 3) + "ftruncate64() failed: File too large\n");
    EXPECT_EQ(result.exit_code, 1);
}

} // namespace
