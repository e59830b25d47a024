// The program on real file systems, each made fresh on an image file and
// mounted through a loop device (or FUSE, or as tmpfs), and the real calls
// it makes, read from strace.
//
// Mounting needs root; those cases skip without it.  The test process lives
// in a mount namespace of its own (see test_main.cpp), so every mount and
// its auto-clearing loop device go away with it even when a test dies.
#include "full_run.h"
#include "mounts.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

using namespace support;

namespace {

const std::string passing_run = read_file(data_path("passing_run.txt"));

class FileSystemTest : public MountFixture {
protected:
    // Fills the mounted file system until `free_bytes` are left.
    void fill_leaving(off_t free_bytes)
    {
        const fs::path fill = mount_point() / "fill";
        const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'x');
        for (std::size_t size : {block.size(), std::size_t{1024}})
            while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        ASSERT_EQ(fsync(fd), 0);
        const off_t filled = lseek(fd, 0, SEEK_END);
        ASSERT_EQ(ftruncate(fd, filled - free_bytes), 0);
        // Blocks freed in a journal transaction are reusable only once it commits.
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(syncfs(fd), 0);
        close(fd);
    }

    fs::path test_file() const { return mount_point() / "large_file_test.dat"; }
};

// --- File systems that handle large files ----------------------------------------

class PassingFileSystem : public FileSystemTest, public testing::WithParamInterface<FileSystemCase> {};

TEST_P(PassingFileSystem, PassesAndLeavesNothing)
{
    REQUIRE_ROOT();
    const FileSystemCase &c = GetParam();
    if (!c.mkfs.empty())
        REQUIRE_COMMAND(c.mkfs.front());
    ASSERT_NO_FATAL_FAILURE(mount_file_system(c));

    expect_full_run(run_program(mount_point()));
    EXPECT_EQ(fs::exists(test_file()), !expected_full_run().left.empty());
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PassingFileSystem,
    testing::Values(FileSystemCase{"ext4", {"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20},
                    FileSystemCase{"ext2_1k_blocks", {"mkfs.ext2", "-q", "-F", "-b", "1024", "IMAGE"}, 64 << 20},
                    FileSystemCase{"xfs", {"mkfs.xfs", "-q", "-f", "IMAGE"}, 300 << 20},
                    FileSystemCase{"btrfs", {"mkfs.btrfs", "-q", "-f", "IMAGE"}, 128 << 20},
                    FileSystemCase{"tmpfs", {}, 0}),
    [](const testing::TestParamInfo<FileSystemCase> &info) { return info.param.name; });

// --- File systems that refuse ------------------------------------------------------

TEST_F(FileSystemTest, Fat32ThroughFuseRefusesAFiveGibFile)
{
    REQUIRE_ROOT();
    REQUIRE_COMMAND("mkfs.vfat");
    REQUIRE_COMMAND("fusefat");
    make_file_system({"mkfs.vfat", "-F", "32", "IMAGE"}, 64 << 20);
    mount_fuse("fusefat");

    // FAT holds files below 4 GiB; fusefat refuses the size with EPERM.
    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, 3));
    EXPECT_EQ(result.err, "ftruncate64() failed: " + std::string(strerror(EPERM)) + "\n");
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_TRUE(fs::exists(test_file()));
    EXPECT_EQ(fs::file_size(test_file()), 0U);
}

TEST_F(FileSystemTest, ReadOnlyMountIsReported)
{
    REQUIRE_ROOT();
    make_file_system({"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20);
    mount_image("loop,ro");

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: Read-only file system\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST_F(FileSystemTest, NoInodeLeftIsReported)
{
    REQUIRE_ROOT();
    make_file_system({"mkfs.ext4", "-q", "-F", "-N", "16", "IMAGE"}, 16 << 20);
    mount_image();
    for (int i = 0; i < 100; ++i) {
        const int fd = open((mount_point() / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: No space left on device\n");
    EXPECT_EQ(result.exit_code, 1);
}

// A full ext4 with 1 KiB blocks.  With no block left the positioned write
// fails.  With one left, the write gets it, but the store into the mapping
// needs the other three blocks of its 4 KiB page: the kernel raises SIGBUS,
// which must end in a report, not in a killed process.
struct FullCase {
    const char *name;
    off_t free_bytes;
    std::size_t lines;
    const char *report;
};

std::ostream &operator<<(std::ostream &out, const FullCase &c)
{
    return out << c.name;
}

class FullFileSystem : public FileSystemTest, public testing::WithParamInterface<FullCase> {};

TEST_P(FullFileSystem, EndsWithAReportAndKeepsTheNarration)
{
    REQUIRE_ROOT();
    const FullCase &c = GetParam();
    make_file_system({"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", "IMAGE"}, 16 << 20);
    mount_image();
    fill_leaving(c.free_bytes);

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.exit_code, 255);
}

INSTANTIATE_TEST_SUITE_P(
    NoSpace, FullFileSystem,
    testing::Values(FullCase{"NoBlockLeft", 0, 7, "Error pwrite64()ing, -1 bytes written (!= 4)\n"},
                    FullCase{"OneBlockLeft", 1024, 11, "Error, writing test data to memory map failed (bus error)\n"}),
    [](const testing::TestParamInfo<FullCase> &info) { return info.param.name; });

// --- The real calls -------------------------------------------------------------------

// What strace shows of a passing run, from the first removal of the test
// file to the end of the process: nothing but the narrated calls, the flush
// and cache drops that go with the positioned write and the read-back, and,
// at the end, the one write of the buffered narration.  ADDR stands for each
// chunk's mapping: nothing else may vary.
// A 32-bit program makes the same calls under their 32-bit names, with the
// seek's result returned through its third argument, and O_LARGEFILE shows.
std::string expected_trace(bool bits32)
{
    // The chunk leaves the page cache after the positioned write is flushed
    // and before the read-back, so that both checks ask the file system.
    const auto drop_chunk = [bits32](unsigned long long offset) {
        return std::string(bits32 ? "fadvise64_64" : "fadvise64") + "(3, " + std::to_string(offset) +
               ", 1073741824, POSIX_FADV_DONTNEED) = 0\n";
    };
    std::ostringstream trace;
    trace << "unlink(\"large_file_test.dat\") = -1 ENOENT (No such file or directory)\n"
          << "openat(AT_FDCWD, \"large_file_test.dat\", O_RDWR|O_CREAT|O_EXCL|" << (bits32 ? "O_LARGEFILE|" : "")
          << "O_NOFOLLOW|O_CLOEXEC, 0600) = 3\n"
          << (bits32 ? "ftruncate64" : "ftruncate") << "(3, 5368709120) = 0\n";
    for (unsigned long long offset = 0; offset != 0x140000000; offset += 0x40000000) {
        std::ostringstream hex;
        hex << std::hex << std::showbase << offset;
        if (bits32)
            trace << "_llseek(3, " << offset << ", [" << offset << "], SEEK_SET) = 0\n";
        else
            trace << "lseek(3, " << offset << ", SEEK_SET) = " << offset << "\n";
        trace << "read(3, \"\\0\\0\\0\\0\", 4) = 4\n"
              << "pread64(3, \"\\0\\0\\0\\0\", 4, " << offset << ") = 4\n"
              << "pwrite64(3, \"\\276\\272\\376\\312\", 4, " << offset << ") = 4\n"
              << "fdatasync(3) = 0\n"
              << drop_chunk(offset) << (bits32 ? "mmap2" : "mmap")
              << "(NULL, 1073741824, PROT_READ|PROT_WRITE, MAP_SHARED, 3, " << (offset == 0 ? "0" : hex.str())
              << ") = ADDR\n"
              << "madvise(ADDR, 1073741824, MADV_SEQUENTIAL) = 0\n"
              << "msync(ADDR, 1073741824, MS_SYNC) = 0\n"
              << "munmap(ADDR, 1073741824) = 0\n"
              << drop_chunk(offset) << "pread64(3, \"\\357\\276\\255\\336\", 4, " << offset + 4 << ") = 4\n";
    }
    trace << "unlink(\"large_file_test.dat\") = 0\n"
          << "write(1, \"unlink()ing large test file larg\"..., 2217) = 2217\n"
          << "exit_group(0) = ?\n";
    return trace.str();
}

// Reduces a raw strace log to the lines from the first removal of the test
// file on, in the form of expected_trace().
std::string normalized_trace(const std::string &log)
{
    static const std::regex aligned_result(R"(\)\s+= )");
    static const std::regex mapping_result(R"(^mmap2?\(.*\) = (0x[0-9a-f]+)$)");
    std::istringstream lines(log);
    std::string line;
    std::string trace;
    std::string mapping;
    bool started = false;
    while (std::getline(lines, line)) {
        started = started || line.rfind("unlink(\"large_file_test.dat\")", 0) == 0;
        if (!started || line.rfind("+++", 0) == 0)
            continue;
        line = std::regex_replace(line, aligned_result, ") = ");
        std::smatch match;
        if (std::regex_match(line, match, mapping_result))
            mapping = match[1];
        // Only the very address that the last mmap returned becomes ADDR.
        for (std::size_t at; !mapping.empty() && (at = line.find(mapping)) != std::string::npos;)
            line.replace(at, mapping.size(), "ADDR");
        trace += line + "\n";
    }
    return trace;
}

TEST(RealCalls, StraceShowsExactlyTheNarratedCalls)
{
    if (emulated())
        GTEST_SKIP() << "under an emulator strace sees the emulator's calls, not the program's";
    REQUIRE_COMMAND("strace");
    TempDir temp;
    const fs::path work = temp.path() / "work";
    const fs::path log = temp.path() / "strace.log";
    fs::create_directory(work);

    RunOptions options;
    options.wrapper = {find_command("strace"), "-qq", "-e", "signal=none", "-o", log.string()};
    const Result result = run_program(work, options);
    EXPECT_EQ(result.out, passing_run);
    EXPECT_EQ(result.exit_code, 0);

    EXPECT_EQ(normalized_trace(read_file(log)), expected_trace(program_is_32_bit()));
}

} // namespace
