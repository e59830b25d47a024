// SPDX-License-Identifier: GPL-2.0-or-later
// Every failure the program can report, made to happen on the real binary:
// the fault injector is loaded into it and breaks one call on the test file.
// Each case checks the narration up to the failing operation, the report,
// the status, and the file left behind, byte by byte.
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// What a plant of a link after the first removal points at.
enum class Plant { none, symlink, hardlink };

struct FaultCase {
    const char *name;
    const char *fault; // CALL:NTH:HOW for the injector; PATH is the victim file
    Outcome outcome;
    Plant plant = Plant::none;
    bool needs_userfaultfd = false; // the injector makes this fault with userfaultfd

    // As Google Test prints it.
    std::string label() const { return std::string(name) + " (" + fault + ")"; }
};

std::string text(int error)
{
    return std::strerror(error);
}

// Chunk rows break the third chunk, at offset 80000000, unless they say
// otherwise: its calls are the third of their kind (pread64: 5th and 6th).
const FaultCase cases[] = {
    // Set-up.
    {"FirstRemovalFailsSilently", "unlink:1:errno=13", passes()},
    {"OpenFails", "open:1:errno=13", refused_at_open("open() failed: " + text(EACCES) + "\n")},
    {"SizingFails", "ftruncate64:1:errno=27", refused_at_sizing("ftruncate64() failed: " + text(EFBIG) + "\n")},
    {"SizingFailsForSpace", "ftruncate64:1:errno=28",
     refused_at_sizing("ftruncate64() failed: " + text(ENOSPC) + "\n")},
    {"SymlinkPlantedAfterRemoval", "unlink:1:symlink=PATH", refused_at_open("open() failed: " + text(EEXIST) + "\n"),
     Plant::symlink},
    {"HardlinkPlantedAfterRemoval", "unlink:1:hardlink=PATH", refused_at_open("open() failed: " + text(EEXIST) + "\n"),
     Plant::hardlink},
    // Step 1: the seek.
    {"SeekFails", "lseek64:3:errno=22", fails_at(2, 1, "Error lseek64()ing: " + text(EINVAL) + "\n")},
    // A seek that lands elsewhere without failing: no call failed, so the
    // report gives the offset reached and the one asked for.
    {"SeekLandsElsewhere", "lseek64:3:further",
     fails_at(2, 1, "Error lseek64()ing, offset 80000001 reached (!= 80000000)\n")},
    {"SeekFailsInFirstChunk", "lseek64:1:errno=9", fails_at(0, 1, "Error lseek64()ing: " + text(EBADF) + "\n")},
    // Step 2: the read.
    {"ReadFails", "read:3:errno=5", fails_at(2, 2, "Error read()ing, -1 byte(s) read (!= 4)\n")},
    {"ReadIsShort", "read:3:short", fails_at(2, 2, "Error read()ing, 2 byte(s) read (!= 4)\n")},
    {"ReadSeesData", "read:3:word=12345678", fails_at(2, 2, "Error read()ing, data was not null (was 12345678)\n")},
    // Step 3: the positioned read.
    {"PreadFails", "pread64:5:errno=5", fails_at(2, 3, "Error pread64()ing, -1 byte(s) read (!= 4)\n")},
    {"PreadIsShort", "pread64:5:short", fails_at(2, 3, "Error pread64()ing, 2 byte(s) read (!= 4)\n")},
    {"PreadSeesData", "pread64:5:word=abc", fails_at(2, 3, "Error pread64()ing, data was not null (was abc)\n")},
    // Step 4: the positioned write.
    {"PwriteFails", "pwrite64:3:errno=28", fails_at(2, 4, "Error pwrite64()ing, -1 bytes written (!= 4)\n")},
    {"PwriteIsShort", "pwrite64:3:short",
     fails_at(2, 4, "Error pwrite64()ing, 2 bytes written (!= 4)\n").with_bytes(2)},
    // Step 4's flush of the written word: a failed flush is a failed write.
    {"FlushFails", "fdatasync:3:errno=5", fails_at(2, 4, "Error pwrite64()ing: " + text(EIO) + "\n").with_bytes(4)},
    {"FlushFailsForSpace", "fdatasync:3:errno=28",
     fails_at(2, 4, "Error pwrite64()ing: " + text(ENOSPC) + "\n").with_bytes(4)},
    // Dropping the chunk from the page cache is advice: refused, before the
    // mapping (5th call) or before the read-back (6th), the run goes on and
    // the checks still decide.
    {"CacheDropRefusedBeforeTheMapping", "posix_fadvise64:5:errno=22", passes()},
    {"CacheDropRefusedBeforeTheReadBack", "posix_fadvise64:6:errno=29", passes()},
    // Steps 5 and 6: mapping and advice.
    {"MmapFails", "mmap64:3:errno=12", fails_at(2, 5, "Error mmap64()ing data file chunk: " + text(ENOMEM) + "\n")},
    {"MadviseFails", "madvise:3:errno=22", fails_at(2, 6, "Error madvise()ing memory area: " + text(EINVAL) + "\n")},
    // Step 7: the mapping misses what the descriptor wrote.
    {"MappingMissesTheFile", "mmap64:3:anonymous", fails_at(2, 7, "Error, test data was wrong (0)\n")},
    {"MappingReadBusError", "mmap64:3:shrink",
     fails_at(2, 7, "Error, reading test data from memory map failed (bus error)\n").cut_to(0x80000000).with_bytes(0)},
    // Step 8: the store into the mapping.
    {"MappingWriteBusError", "mmap64:3:read-only",
     fails_at(2, 8, "Error, writing test data to memory map failed (bus error)\n"), Plant::none, true},
    // Steps 9 and 10: flush and unmap.
    {"MsyncFails", "msync:3:errno=5", fails_at(2, 9, "Error msync()ing memory area: " + text(EIO) + "\n")},
    {"MsyncFailsInLastChunk", "msync:5:errno=5", fails_at(4, 9, "Error msync()ing memory area: " + text(EIO) + "\n")},
    {"MunmapFails", "munmap:3:errno=22", fails_at(2, 10, "Error munmap()ing memory area: " + text(EINVAL) + "\n")},
    // Step 11: reading back what the mapping wrote.
    {"ReadBackFails", "pread64:6:errno=5", fails_at(2, 11, "Error pread64()ing, -1 byte(s) read (!= 4)\n")},
    {"ReadBackIsShort", "pread64:6:short", fails_at(2, 11, "Error pread64()ing, 2 byte(s) read (!= 4)\n")},
    {"ReadBackSeesOtherData", "pread64:6:word=feedf00d",
     fails_at(2, 11, "Error pread64()ing, data was wrong (was feedf00d)\n")},
    {"FileMissesTheMapping", "mmap64:3:private",
     fails_at(2, 11, "Error pread64()ing, data was wrong (was 0)\n").with_bytes(4)},
    {"ReadBackFailsInLastChunk", "pread64:10:short", fails_at(4, 11, "Error pread64()ing, 2 byte(s) read (!= 4)\n")},
    // The final removal.
    {"FinalRemovalFails", "unlink:2:errno=16",
     fails_at_removal("Error unlink()ing memory area: " + text(EBUSY) + "\n")},
};

// Whether a run gets as far as narration line `line` here: an emulator
// that maps offset 4 GiB as 0 ends every run that was to get past the
// fifth chunk at its read-back (as_run_here).
bool reaches(std::size_t line)
{
    return emulator_finding() != EmulatorFinding::wraps || line <= at(4, 11);
}

// A fault that a run survives is made in this table before the fifth
// chunk; any other is made at the operation that fails.
bool fires_here(const FaultCase &c)
{
    return reaches(c.outcome.status == 0 ? 1 : c.outcome.lines);
}

class FaultFixture : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(work());
        fs::create_directory(kept());
        write_file(victim(), victim_contents);
    }

    fs::path work() const { return temp_.path() / "work"; }
    fs::path test_file() const { return work() / "large_file_test.dat"; }
    fs::path victim() const { return temp_.path() / "victim"; }
    // Where the injector's keep= links the test file, under its own name.
    fs::path kept() const { return temp_.path() / "kept"; }
    fs::path record() const { return temp_.path() / "fired"; }

    // Runs the program with `fault` armed and checks that it fired, or that
    // it did not when the run cannot get that far.  PATH in the fault stands
    // for the victim file, KEPT for kept().
    Result run_with_fault(std::string fault, RunOptions options = {}, bool fires = true)
    {
        for (const auto &[name, path] :
             {std::pair{"PATH", victim()}, std::pair{"KEPT", kept() / "large_file_test.dat"}}) {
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

    // Runs the program with `fault` armed and checks the run through
    // expect_run, in the working directory; a file left is still sparse, a
    // handful of blocks for its 40 bytes at most.  Returns the outcome as
    // it runs here, or nothing when the case did not run.
    std::optional<Outcome> expect_fault_run(const Outcome &expected, const std::string &fault,
                                            const RunOptions &options, bool fires)
    {
        if (!expect_run(expected, work(), [&] { return run_with_fault(fault, options, fires); }))
            return std::nullopt;
        const Outcome here = as_run_here(expected);
        struct stat status = {};
        if (here.size > 0 && stat(test_file().c_str(), &status) == 0) {
            EXPECT_LE(status.st_blocks * 512, 64 * 1024);
        }
        return here;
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
        if (GetParam().needs_userfaultfd && emulated())
            GTEST_SKIP() << "the emulator does not implement userfaultfd, which the injector needs for this fault";
    }

    // Runs the case's fault and checks the run.  A planted link is refused,
    // and the file it leads to is untouched: no test file of the run's own
    // is there to look at.
    void expect_case_run(const RunOptions &options)
    {
        const FaultCase &c = GetParam();
        if (c.plant == Plant::none) {
            expect_fault_run(c.outcome, c.fault, options, fires_here(c));
            return;
        }
        EXPECT_TRUE(ends_as(run_with_fault(c.fault, options), c.outcome));
        EXPECT_TRUE(file_holds(victim(), victim_contents));
        EXPECT_EQ(fs::is_symlink(test_file()), c.plant == Plant::symlink);
        EXPECT_TRUE(fs::equivalent(test_file(), victim()));
    }
};

TEST_P(FaultTest, IsReportedExactlyAndLeavesTheFileAsWritten)
{
    expect_case_run({});
}

TEST_P(FaultTest, ReportComesRightAfterTheNarrationInOneStream)
{
    RunOptions options;
    options.merge_streams = true;
    expect_case_run(options);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(cases), case_name<FaultCase>);

// --- Standard streams that are closed or cannot be written ------------------
// A stream that is closed must not lend its number to the test file, and
// one that cannot take the narration (a full device) changes nothing: the
// status is the verdict on the file system.  A passing run keeps a link to
// its test file (the injector's keep=), so that what was written into the
// file can be checked after its removal; a failing run breaks the flush of
// the third chunk's mapping and leaves the file.

struct StreamCase {
    const char *name;
    std::vector<int> closed; // the standard descriptors closed
    const char *stdout_path; // a file for standard output, or ""
    bool passes;
};

class StreamTest : public FaultFixture, public testing::WithParamInterface<StreamCase> {};

// What reached a stream that is closed, or sent to a file of its own, is
// not captured: the checks are those of the other stream, the status and
// the test file.
TEST_P(StreamTest, KeepsTheTestFileApartAndTheStatusTheVerdict)
{
    const StreamCase &c = GetParam();
    const Outcome expected =
        c.passes ? passes() : fails_at(2, 9, "Error msync()ing memory area: " + std::string(std::strerror(EIO)) + "\n");
    RunOptions options;
    options.closed = c.closed;
    options.stdout_path = c.stdout_path;
    // The final removal is the 64th operation.
    const std::optional<Outcome> here =
        expect_fault_run(expected, c.passes ? "unlink:2:keep=KEPT" : "msync:3:errno=5", options,
                         c.passes ? reaches(64) : reaches(as_run_here(expected).lines));
    // A passing run's file, kept under its own name: every chunk's data.
    if (here && here->status == 0) {
        Outcome kept_file = passes();
        kept_file.size = five_gib;
        EXPECT_TRUE(leaves(kept(), kept_file));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest,
                         testing::Values(StreamCase{"StdoutClosedOnAPassingRun", {1}, "", true},
                                         StreamCase{"StdoutClosedOnAFailingRun", {1}, "", false},
                                         StreamCase{"StderrClosedOnAPassingRun", {2}, "", true},
                                         StreamCase{"StderrClosedOnAFailingRun", {2}, "", false},
                                         // Both closed: the first free number is 0, then 1.
                                         StreamCase{"StdinAndStdoutClosedOnAPassingRun", {0, 1}, "", true},
                                         StreamCase{"StdoutOnAFullDeviceOnAPassingRun", {}, "/dev/full", true},
                                         StreamCase{"StdoutOnAFullDeviceOnAFailingRun", {}, "/dev/full", false}),
                         case_name<StreamCase>);

// --- A reader of the narration that goes away --------------------------------
// Standard output is a pipe whose reader takes the first lines of the
// narration and closes it, as `head -n 3`, a pager quit early or a dropped
// ssh session do.  The narration after that is lost; the run goes on, and
// its status, streams and file are those of a run whose reader stays.  The
// reader goes at once, or after three lines while the sizing takes time
// (the injector holds it until the reader has gone), so that the next line
// of the narration meets a pipe without a reader.

struct ReaderCase {
    const char *name;
    std::size_t lines_read; // before the reader goes
    const char *fault;      // "" for none
    bool passes;            // or fails at the third chunk's flush
};

class ReaderTest : public FaultFixture, public testing::WithParamInterface<ReaderCase> {};

// Reads `count` lines from `fd`, waiting a minute at most in all, and
// closes it: what it read.
std::string read_lines_and_go(int fd, std::size_t count)
{
    std::string taken;
    char byte = 0;
    for (int waited_ms = 0;
         std::count(taken.begin(), taken.end(), '\n') < static_cast<long>(count) && waited_ms < 60000;) {
        pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 100) != 1) {
            waited_ms += 100;
            continue;
        }
        if (read(fd, &byte, 1) != 1)
            break;
        taken += byte;
    }
    close(fd);
    return taken;
}

TEST_P(ReaderTest, DoesNotEndTheRun)
{
    const ReaderCase &c = GetParam();
    const Outcome expected =
        c.passes ? passes() : fails_at(2, 9, "Error msync()ing memory area: " + std::string(std::strerror(EIO)) + "\n");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // The child opens the write end anew, before its descriptors above 2
    // are closed; standard output is then not captured.
    RunOptions options;
    options.stdout_path = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    std::string taken;
    std::thread reader;
    if (c.lines_read == 0)
        close(pipe_fds[0]);
    else
        reader = std::thread([&] { taken = read_lines_and_go(pipe_fds[0], c.lines_read); });
    // A passing run makes its file in the working directory and removes it,
    // which moves the directory's time on: the proof that it ran, where its
    // narration is lost.
    const fs::file_time_type set_back = fs::last_write_time(work()) - std::chrono::hours(1);
    fs::last_write_time(work(), set_back);
    const bool ran = *c.fault == '\0'
                         ? expect_run(expected, work(), [&] { return run_program(work(), options); }).has_value()
                         : expect_fault_run(expected, c.fault, options, true).has_value();
    // The run is over, or did not run here (an emulator without room for a
    // chunk's mapping): the reader finds the end of what it wrote, rather
    // than waiting its minute for lines that a wrong run never sent.
    close(pipe_fds[1]);
    if (reader.joinable())
        reader.join();
    if (!ran)
        return;
    if (c.passes) {
        EXPECT_GT(fs::last_write_time(work()), set_back) << "the run made no file in " << work();
    }
    EXPECT_EQ(taken, first_lines(passing_run(), c.lines_read));
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderTest,
                         testing::Values(ReaderCase{"GoneBeforeAPassingRun", 0, "", true},
                                         ReaderCase{"GoneBeforeAFailingRun", 0, "msync:3:errno=5", false},
                                         ReaderCase{"GoesWhileTheSizingTakesTime", 3, "ftruncate64:1:reader-gone",
                                                    true}),
                         case_name<ReaderCase>);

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
    rlimit core = {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    const std::string emulator_report = "qemu: uncaught target signal " + std::to_string(target_sigbus()) + " (" +
                                        strsignal(SIGBUS) + ") - core dumped\n";
    // The flush of the third chunk is where the signal comes: the
    // narration up to it, and the file with both of that chunk's words.
    const Outcome killed =
        fails_at(2, 9, "").killed_by(SIGBUS, emulated() && emulator_reports_signals() ? emulator_report : "");
    const std::string fault = "msync:3:signal=" + std::to_string(target_sigbus());
    expect_fault_run(killed, fault, {}, true);
}

} // namespace
