// SPDX-License-Identifier: GPL-2.0-or-later
// Every failure the program can report, made to happen on the real binary:
// the fault injector is loaded into it and breaks one call on the test file.
// Each case checks the narration up to the failing operation, the report,
// the status, and the file left behind, byte by byte.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

using namespace support;

namespace {

const std::string passing_run = read_file(data_path("passing_run.txt"));

// What a plant of a link after the first removal points at.
enum class Plant { none, symlink, hardlink };

struct FaultCase {
    const char *name;
    const char *fault;  // CALL:NTH:HOW for the injector; PATH is the victim file
    std::size_t lines;  // narration lines up to and including the failing operation
    std::string report; // standard error
    int status;
    int chunks_probed;          // chunks that passed before the failure
    int bytes_in_failing_chunk; // of BE BA FE CA EF BE AD DE, written before the failure
    long long size;             // size of the file left, or -1 when none is left
    Plant plant = Plant::none;
    bool needs_userfaultfd = false; // the injector makes this fault with userfaultfd
    bool fires = true;              // the run gets as far as the fault
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c)
{
    return out << c.name << " (" << c.fault << ")";
}

std::string text(int error)
{
    return std::strerror(error);
}

constexpr long long five_gib = 0x140000000;

// Chunk rows break the third chunk, at offset 80000000, unless they say
// otherwise: its calls are the third of their kind (pread64: 5th and 6th).
const FaultCase cases[] = {
    // Set-up.
    {"FirstRemovalFailsSilently", "unlink:1:errno=13", 65, "", 0, 5, 0, -1},
    {"OpenFails", "open:1:errno=13", 2, "open() failed: " + text(EACCES) + "\n", 1, 0, 0, -1},
    {"SizingFails", "ftruncate64:1:errno=27", 3, "ftruncate64() failed: " + text(EFBIG) + "\n", 1, 0, 0, 0},
    {"SizingFailsForSpace", "ftruncate64:1:errno=28", 3, "ftruncate64() failed: " + text(ENOSPC) + "\n", 1, 0, 0, 0},
    {"SymlinkPlantedAfterRemoval", "unlink:1:symlink=PATH", 2, "open() failed: " + text(EEXIST) + "\n", 1, 0, 0, -1,
     Plant::symlink},
    {"HardlinkPlantedAfterRemoval", "unlink:1:hardlink=PATH", 2, "open() failed: " + text(EEXIST) + "\n", 1, 0, 0, -1,
     Plant::hardlink},
    // Step 1: the seek.
    {"SeekFails", "lseek64:3:errno=22", at(2, 1), "Error lseek64()ing: " + text(EINVAL) + "\n", 255, 2, 0, five_gib},
    // A seek that lands elsewhere without failing shows whatever errno holds:
    // here the first removal's, which found no leftover.
    {"SeekLandsElsewhere", "lseek64:3:further", at(2, 1), "Error lseek64()ing: " + text(ENOENT) + "\n", 255, 2, 0,
     five_gib},
    {"SeekFailsInFirstChunk", "lseek64:1:errno=9", at(0, 1), "Error lseek64()ing: " + text(EBADF) + "\n", 255, 0, 0,
     five_gib},
    // Step 2: the read.
    {"ReadFails", "read:3:errno=5", at(2, 2), "Error read()ing, -1 byte(s) read (!= 4)\n", 255, 2, 0, five_gib},
    {"ReadIsShort", "read:3:short", at(2, 2), "Error read()ing, 2 byte(s) read (!= 4)\n", 255, 2, 0, five_gib},
    {"ReadSeesData", "read:3:word=12345678", at(2, 2), "Error read()ing, data was not null (was 12345678)\n", 255, 2, 0,
     five_gib},
    // Step 3: the positioned read.
    {"PreadFails", "pread64:5:errno=5", at(2, 3), "Error pread64()ing, -1 byte(s) read (!= 4)\n", 255, 2, 0, five_gib},
    {"PreadIsShort", "pread64:5:short", at(2, 3), "Error pread64()ing, 2 byte(s) read (!= 4)\n", 255, 2, 0, five_gib},
    {"PreadSeesData", "pread64:5:word=abc", at(2, 3), "Error pread64()ing, data was not null (was abc)\n", 255, 2, 0,
     five_gib},
    // Step 4: the positioned write.
    {"PwriteFails", "pwrite64:3:errno=28", at(2, 4), "Error pwrite64()ing, -1 bytes written (!= 4)\n", 255, 2, 0,
     five_gib},
    {"PwriteIsShort", "pwrite64:3:short", at(2, 4), "Error pwrite64()ing, 2 bytes written (!= 4)\n", 255, 2, 2,
     five_gib},
    // Step 4's flush of the written word: a failed flush is a failed write.
    {"FlushFails", "fdatasync:3:errno=5", at(2, 4), "Error pwrite64()ing: " + text(EIO) + "\n", 255, 2, 4, five_gib},
    {"FlushFailsForSpace", "fdatasync:3:errno=28", at(2, 4), "Error pwrite64()ing: " + text(ENOSPC) + "\n", 255, 2, 4,
     five_gib},
    // Dropping the chunk from the page cache is advice: refused, before the
    // mapping (5th call) or before the read-back (6th), the run goes on and
    // the checks still decide.
    {"CacheDropRefusedBeforeTheMapping", "posix_fadvise64:5:errno=22", 65, "", 0, 5, 0, -1},
    {"CacheDropRefusedBeforeTheReadBack", "posix_fadvise64:6:errno=29", 65, "", 0, 5, 0, -1},
    // Steps 5 and 6: mapping and advice.
    {"MmapFails", "mmap64:3:errno=12", at(2, 5), "Error mmap64()ing data file chunk: " + text(ENOMEM) + "\n", 255, 2, 4,
     five_gib},
    {"MadviseFails", "madvise:3:errno=22", at(2, 6), "Error madvise()ing memory area: " + text(EINVAL) + "\n", 255, 2,
     4, five_gib},
    // Step 7: the mapping misses what the descriptor wrote.
    {"MappingMissesTheFile", "mmap64:3:anonymous", at(2, 7), "Error, test data was wrong (0)\n", 255, 2, 4, five_gib},
    {"MappingReadBusError", "mmap64:3:shrink", at(2, 7),
     "Error, reading test data from memory map failed (bus error)\n", 255, 2, 0, 0x80000000},
    // Step 8: the store into the mapping.
    {"MappingWriteBusError", "mmap64:3:read-only", at(2, 8),
     "Error, writing test data to memory map failed (bus error)\n", 255, 2, 4, five_gib, Plant::none, true},
    // Steps 9 and 10: flush and unmap.
    {"MsyncFails", "msync:3:errno=5", at(2, 9), "Error msync()ing memory area: " + text(EIO) + "\n", 255, 2, 8,
     five_gib},
    {"MsyncFailsInLastChunk", "msync:5:errno=5", at(4, 9), "Error msync()ing memory area: " + text(EIO) + "\n", 255, 4,
     8, five_gib},
    {"MunmapFails", "munmap:3:errno=22", at(2, 10), "Error munmap()ing memory area: " + text(EINVAL) + "\n", 255, 2, 8,
     five_gib},
    // Step 11: reading back what the mapping wrote.
    {"ReadBackFails", "pread64:6:errno=5", at(2, 11), "Error pread64()ing, -1 byte(s) read (!= 4)\n", 255, 2, 8,
     five_gib},
    {"ReadBackIsShort", "pread64:6:short", at(2, 11), "Error pread64()ing, 2 byte(s) read (!= 4)\n", 255, 2, 8,
     five_gib},
    {"ReadBackSeesOtherData", "pread64:6:word=feedf00d", at(2, 11),
     "Error pread64()ing, data was wrong (was feedf00d)\n", 255, 2, 8, five_gib},
    {"FileMissesTheMapping", "mmap64:3:private", at(2, 11), "Error pread64()ing, data was wrong (was 0)\n", 255, 2, 4,
     five_gib},
    {"ReadBackFailsInLastChunk", "pread64:10:short", at(4, 11), "Error pread64()ing, 2 byte(s) read (!= 4)\n", 255, 4,
     8, five_gib},
    // The final removal.
    {"FinalRemovalFails", "unlink:2:errno=16", 64, "Error unlink()ing memory area: " + text(EBUSY) + "\n", 255, 5, 0,
     five_gib},
};

// The case as it runs here.  Under an emulator that maps offset 4 GiB as 0
// (the emulator probe's finding), the fifth chunk's store through its
// mapping lands in the first chunk, which already holds that word: the
// fifth chunk keeps only the word written through the descriptor, and a run
// that comes through the fifth read-back unbroken ends there instead, before
// any fault that was to break a later call.
FaultCase as_run_here(FaultCase c)
{
    if (emulator_finding().faithful)
        return c;
    if (c.lines > at(4, 11)) {
        c.fires = c.status == 0;
        c.lines = at(4, 11);
        c.report = expected_full_run().err;
        c.status = 255;
        c.chunks_probed = 4;
        c.bytes_in_failing_chunk = 4;
        c.size = five_gib;
    }
    if (c.chunks_probed == 4)
        c.bytes_in_failing_chunk = std::min(c.bytes_in_failing_chunk, 4);
    return c;
}

class FaultFixture : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(work());
        write_file(victim(), victim_contents);
    }

    fs::path work() const { return temp_.path() / "work"; }
    fs::path test_file() const { return work() / "large_file_test.dat"; }
    fs::path victim() const { return temp_.path() / "victim"; }
    fs::path kept() const { return temp_.path() / "kept"; }
    fs::path record() const { return temp_.path() / "fired"; }

    // Runs the program with `fault` armed and checks that it fired, or that
    // it did not when the run cannot get that far.  PATH in the fault stands
    // for the victim file, KEPT for kept().
    Result run_with_fault(std::string fault, RunOptions options = {}, bool fires = true)
    {
        for (const auto &[name, path] : {std::pair{"PATH", victim()}, std::pair{"KEPT", kept()}}) {
            const std::size_t at = fault.find(name);
            if (at != std::string::npos)
                fault.replace(at, 4, path.string());
        }
        fs::remove(record());
        options.env.insert(options.env.end(), {"LD_PRELOAD=" + fault_injector_path(), "LARGEFILES_FAULT=" + fault,
                                               "LARGEFILES_FAULT_RECORD=" + record().string()});
        const Result result = run_program(work(), options);
        if (fires)
            EXPECT_TRUE(file_holds(record(), fault + "\n")) << "the fault was never injected, or not as asked";
        else
            EXPECT_FALSE(fs::exists(record())) << "the fault was injected";
        return result;
    }

    // A test file that holds the test values of the first `chunks_probed`
    // chunks, the first `bytes_in_failing_chunk` of the next one, and
    // nothing else, still sparse.
    static void expect_test_data(const fs::path &file, int chunks_probed, int bytes_in_failing_chunk)
    {
        EXPECT_EQ(nonzero_bytes(file), probed_layout(chunks_probed, bytes_in_failing_chunk));

        // A handful of blocks for the 40 bytes at most.
        struct stat status = {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_LE(status.st_blocks * 512, 64 * 1024);
    }

    static constexpr const char *victim_contents = "someone else's file\n";

private:
    TempDir temp_;
};

class FaultTest : public FaultFixture, public testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        FaultFixture::SetUp();
        if (GetParam().lines >= at(0, 5))
            REQUIRE_EMULATOR_MAPS_A_CHUNK();
        if (GetParam().needs_userfaultfd && emulated())
            GTEST_SKIP() << "the emulator does not implement userfaultfd, which the injector needs for this fault";
    }
};

TEST_P(FaultTest, IsReportedExactlyAndLeavesTheFileAsWritten)
{
    const FaultCase c = as_run_here(GetParam());
    const Result result = run_with_fault(c.fault, {}, c.fires);

    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.status);

    const fs::path left = test_file();
    if (c.plant != Plant::none) {
        // The planted link is refused, and the file it leads to is untouched.
        EXPECT_TRUE(file_holds(victim(), victim_contents));
        EXPECT_EQ(fs::is_symlink(left), c.plant == Plant::symlink);
        EXPECT_TRUE(fs::equivalent(left, victim()));
        return;
    }
    if (c.size < 0) {
        EXPECT_EQ(entries(work()), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(entries(work()), std::vector<std::string>{"large_file_test.dat"});
    EXPECT_EQ(static_cast<long long>(fs::file_size(left)), c.size);
    expect_test_data(left, c.chunks_probed, c.bytes_in_failing_chunk);
}

TEST_P(FaultTest, ReportComesRightAfterTheNarrationInOneStream)
{
    const FaultCase c = as_run_here(GetParam());
    RunOptions options;
    options.merge_streams = true;
    const Result result = run_with_fault(c.fault, options, c.fires);
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines) + c.report);
    EXPECT_EQ(result.exit_code, c.status);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// --- Standard streams that are closed or cannot be written ------------------
// A stream that is closed must not lend its number to the test file, and
// one that cannot take the narration (a full device) changes nothing: the
// status is the verdict on the file system.  A passing run keeps a link to
// its test file (the injector's keep=), so that what was written into the
// file can be checked after its removal; a failing run breaks the flush of
// the third chunk's mapping and leaves the file.

struct StreamCase {
    const char *name;
    int closed;              // the standard descriptor closed, or -1
    const char *stdout_path; // a file for standard output, or ""
    bool passes;
};

std::ostream &operator<<(std::ostream &out, const StreamCase &c)
{
    return out << c.name;
}

class StreamTest : public FaultFixture, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, KeepsTheTestFileApartAndTheStatusTheVerdict)
{
    const StreamCase &c = GetParam();
    // A passing run as it runs here: an emulator that maps offset 4 GiB as
    // 0 ends it at the fifth chunk (see as_run_here), before the removal
    // that would keep the link, and the test file stays.
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
    const Expected full_run = expected_full_run();
    const bool ends_early = c.passes && full_run.status != 0;
    RunOptions options;
    if (c.closed >= 0)
        options.closed = {c.closed};
    options.stdout_path = c.stdout_path;
    const Result result = run_with_fault(c.passes ? "unlink:2:keep=KEPT" : "msync:3:errno=5", options, !ends_early);

    const std::string narration = c.passes ? full_run.out : first_lines(passing_run, at(2, 9));
    const std::string report =
        c.passes ? full_run.err : "Error msync()ing memory area: " + std::string(std::strerror(EIO)) + "\n";
    EXPECT_EQ(result.out, c.closed == 1 || *c.stdout_path != '\0' ? "" : narration);
    EXPECT_EQ(result.err, c.closed == 2 ? "" : report);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.passes ? full_run.status : 255);

    const bool removed = c.passes && !ends_early;
    ASSERT_EQ(entries(work()), removed ? std::vector<std::string>{} : std::vector<std::string>{"large_file_test.dat"});
    const fs::path file = removed ? kept() : test_file();
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(five_gib));
    if (c.passes)
        expect_test_data(file, removed ? 5 : 4, removed ? 0 : 4);
    else
        expect_test_data(file, 2, 8);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest,
                         testing::Values(StreamCase{"StdoutClosedOnAPassingRun", 1, "", true},
                                         StreamCase{"StdoutClosedOnAFailingRun", 1, "", false},
                                         StreamCase{"StderrClosedOnAPassingRun", 2, "", true},
                                         StreamCase{"StderrClosedOnAFailingRun", 2, "", false},
                                         StreamCase{"StdoutOnAFullDeviceOnAPassingRun", -1, "/dev/full", true},
                                         StreamCase{"StdoutOnAFullDeviceOnAFailingRun", -1, "/dev/full", false}),
                         [](const testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// Only the probe's touches of its mapping turn SIGBUS into a report;
// anywhere else the signal keeps its default action and ends the process.
// The injector raises the target's SIGBUS (10 on MIPS, where 7 is SIGEMT).
// An emulator says on standard error that the signal ended its program, by
// the target's number and this machine's text, and then ends itself with
// this machine's SIGBUS.  It says "core dumped" even when, as here, the
// core-size limit of 0 keeps it from writing a core file into the
// directory; an emulator that cannot write its program's core dump says
// nothing.
TEST_F(FaultFixture, BusErrorElsewhereKeepsItsDefaultAction)
{
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
    rlimit core = {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    const Result result = run_with_fault("msync:3:signal=" + std::to_string(target_sigbus()));
    EXPECT_EQ(result.signal, SIGBUS);
    const std::string emulator_report = "qemu: uncaught target signal " + std::to_string(target_sigbus()) + " (" +
                                        strsignal(SIGBUS) + ") - core dumped\n";
    EXPECT_EQ(result.err, emulated() && emulator_reports_signals() ? emulator_report : "");
}

} // namespace
