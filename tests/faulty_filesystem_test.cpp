// SPDX-License-Identifier: GPL-2.0-or-later
// The program on file systems that get large files wrong: faulty_fs, a
// FUSE file system of the suite's own over a tmpfs directory, with one
// large-file fault each.  Every fault must be caught, at the first chunk
// whose offset reaches the fault's boundary, and never passed: in
// particular a file system that answers writes past 4 GiB as done and
// stores nothing, which a program reading back from the page cache would
// pass.
//
// Mounting needs root; without it the cases skip.
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using namespace support;

namespace {

const std::string passing_run = read_file(data_path("passing_run.txt"));

struct FaultyCase {
    const char *name;
    const char *fault;          // faulty_fs --fault=...
    std::size_t lines;          // narration lines up to and including the failing operation
    const char *report;         // standard error
    int status;                 //
    int chunks_probed;          // chunks stored completely before the failure
    int bytes_in_failing_chunk; // of BE BA FE CA EF BE AD DE, stored before the failure
    long long size;             // size of the file left, or -1 when none is left
};

std::ostream &operator<<(std::ostream &out, const FaultyCase &c)
{
    return out << c.name << " (" << c.fault << ")";
}

// Narration lines of a failure at `step` (1 to 11) of chunk `chunk` (0 to 4).
constexpr std::size_t at(int chunk, int step)
{
    return static_cast<std::size_t>(3 + 12 * chunk + step);
}

constexpr long long five_gib = 0x140000000;

const FaultyCase cases[] = {
    {"NoFault", "none", 65, "", 0, 5, 0, -1},
    // Offsets kept in too few bits: the chunk at the boundary reads the
    // first chunk's test value.
    {"OffsetsModulo2GiB", "wrap:0x80000000", at(2, 2), "Error read()ing, data was not null (was cafebabe)\n", 255, 2, 0,
     five_gib},
    {"OffsetsModulo4GiB", "wrap:0x100000000", at(4, 2), "Error read()ing, data was not null (was cafebabe)\n", 255, 4,
     0, five_gib},
    // Offsets past a limit refused.
    {"OffsetsFrom2GiBRefused", "refuse:0x80000000", at(2, 2), "Error read()ing, -1 byte(s) read (!= 4)\n", 255, 2, 0,
     five_gib},
    {"OffsetsFrom4GiBRefused", "refuse:0x100000000", at(4, 2), "Error read()ing, -1 byte(s) read (!= 4)\n", 255, 4, 0,
     five_gib},
    // No file of 4 GiB or more.
    {"SizesPast4GiBRefused", "size-limit:0xffffffff", 3, "ftruncate64() failed: File too large\n", 1, 0, 0, 0},
    // Writes answered as done and stored nowhere: the mapping, read from
    // the file system, misses the positioned write.
    {"WritesFrom2GiBDropped", "drop-writes:0x80000000", at(2, 7), "Error, test data was wrong (0)\n", 255, 2, 0,
     five_gib},
    {"WritesFrom4GiBDropped", "drop-writes:0x100000000", at(4, 7), "Error, test data was wrong (0)\n", 255, 4, 0,
     five_gib},
    // What the mapping wrote never reaches the file: the read-back, asked
    // of the file system, misses it.
    {"MappingWriteBackDropped", "drop-writeback", at(0, 11), "Error pread64()ing, data was wrong (was 0)\n", 255, 0, 4,
     five_gib},
};

class FaultyFileSystem : public testing::TestWithParam<FaultyCase> {
protected:
    void TearDown() override
    {
        if (daemon_ > 0) {
            // Unmounting ends the daemon; if it does not go, it is killed.
            if (umount2(mount_point().c_str(), 0) != 0)
                umount2(mount_point().c_str(), MNT_DETACH);
            if (!exited_within(std::chrono::seconds(5))) {
                kill(daemon_, SIGKILL);
                waitpid(daemon_, nullptr, 0);
            }
        }
        if (backing_mounted_)
            umount2(backing().c_str(), MNT_DETACH);
    }

    fs::path backing() const { return temp_.path() / "backing"; }
    fs::path mount_point() const { return temp_.path() / "mnt"; }

    // Mounts faulty_fs with `fault` over a fresh tmpfs directory, and waits
    // (a bounded time) until the mount is there.
    void mount_faulty(const std::string &fault)
    {
        fs::create_directory(backing());
        fs::create_directory(mount_point());
        ASSERT_EQ(mount("largefiles-backing", backing().c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
        backing_mounted_ = true;

        struct stat parent = {};
        ASSERT_EQ(stat(temp_.path().c_str(), &parent), 0);
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            const std::string option = "--fault=" + fault;
            execl(LARGEFILES_FAULTY_FS, LARGEFILES_FAULTY_FS, option.c_str(), backing().c_str(), mount_point().c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            struct stat mounted = {};
            if (stat(mount_point().c_str(), &mounted) == 0 && mounted.st_dev != parent.st_dev)
                return;
            ASSERT_FALSE(exited_within(std::chrono::milliseconds(0))) << "faulty_fs ended before mounting";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "faulty_fs did not mount within 10 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool exited_within(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        do {
            if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                daemon_ = 0;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    TempDir temp_;
    pid_t daemon_ = 0;
    bool backing_mounted_ = false;
};

TEST_P(FaultyFileSystem, FaultIsCaughtAtItsBoundary)
{
    REQUIRE_ROOT();
    const FaultyCase &c = GetParam();
    mount_faulty(c.fault);
    if (HasFatalFailure())
        return;

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.status);

    // What the file system really stored, read from the directory beneath
    // it: the size first, then only the data extents of the sparse file.
    if (c.size < 0) {
        EXPECT_EQ(entries(backing()), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(entries(backing()), std::vector<std::string>{"large_file_test.dat"});
    const fs::path left = backing() / "large_file_test.dat";
    ASSERT_EQ(static_cast<long long>(fs::file_size(left)), c.size);
    EXPECT_EQ(nonzero_bytes(left), probed_layout(c.chunks_probed, c.bytes_in_failing_chunk));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyFileSystem, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<FaultyCase> &info) { return info.param.name; });

} // namespace
