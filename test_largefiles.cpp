// SPDX-License-Identifier: GPL-2.0-or-later
// test_largefiles: proves that the file system of the working directory
// handles large files from end to end.
//
// It creates "large_file_test.dat", sizes it to 5 GiB without writing it and
// probes five 1 GiB chunks (offsets 0, 1, 2, 3 and 4 GiB) through seek and
// read, positioned read and write, and a shared memory mapping, checking that
// what one path writes the others read back from the file system, not from
// the kernel's page cache.  Every operation is narrated on standard output
// before it is made; the first failure is reported on standard error and
// ends the run.  Exit status: 0 passed, 1 the file could not be created or
// sized, 255 (-1) any later failure.

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// The test file, in the working directory; its size, reached by truncation
// alone; and the chunk, both the stride of the walk and the length of every
// mapping.  The narration prints these very values.
static const char test_file_name[] = "large_file_test.dat";
static constexpr off64_t chunk_size = 0x40000000;         // 1 GiB
static constexpr off64_t test_file_size = 5 * chunk_size; // 5 GiB: chunks at 0, 1, 2, 3 and 4 GiB

// --- Failure reports -------------------------------------------------------
// Each flushes the narration first, so that with both streams sent to one
// file the report follows the line of the operation that failed.

// A call that failed: the message and the system's text for errno.
[[noreturn]] static void fail_call(const char *message, int status)
{
    const int saved_errno = errno;
    std::fflush(stdout);
    errno = saved_errno;
    std::perror(message);
    std::exit(status);
}

// A transfer that moved other than 4 bytes: the count it returned, and 4.
[[noreturn]] static void fail_count(const char *format, ssize_t count)
{
    std::fflush(stdout);
    std::fprintf(stderr, format, static_cast<int>(count), 4);
    std::exit(-1);
}

// A seek that returned without failing but landed elsewhere: the offset it
// reached, and the one asked for.  errno says nothing here: no call failed.
[[noreturn]] static void fail_seek(off64_t reached, off64_t wanted)
{
    std::fflush(stdout);
    std::fprintf(stderr, "Error lseek64()ing, offset %llx reached (!= %llx)\n",
                 static_cast<unsigned long long>(reached), static_cast<unsigned long long>(wanted));
    std::exit(-1);
}

// A word that differs from what was expected: the word found.
[[noreturn]] static void fail_value(const char *format, std::uint32_t word)
{
    std::fflush(stdout);
    std::fprintf(stderr, format, word);
    std::exit(-1);
}

// --- Bus errors on the mapping ---------------------------------------------
// Touching a mapped page that the file cannot back (a full file system, a
// file cut short behind our back) raises SIGBUS.  While the probe touches
// its mapping, the signal jumps back into the probe to be reported like any
// other failure.  Anywhere else it takes its default action.  The handler
// is installed once, before the run, so that the probe spends no system
// call on it.

static sigjmp_buf bus_error_return;
static volatile sig_atomic_t touching_mapping = 0;

static void on_bus_error(int signal)
{
    if (touching_mapping != 0)
        siglongjmp(bus_error_return, 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

[[noreturn]] static void fail_bus_error(const char *message)
{
    std::fflush(stdout);
    std::fputs(message, stderr);
    std::exit(-1);
}

// --- The probe of one chunk ------------------------------------------------

// Probes the 1 GiB chunk at `offset` through every access path and returns
// only if all of them agree; any failure is reported and ends the process.
static void probe_chunk(int fd, off64_t offset)
{
    std::uint32_t word = 0;
    ssize_t count = 0;

    // 1. Seek to the chunk.
    std::printf("lseek64()ing to offset %llx\n", static_cast<unsigned long long>(offset));
    const off64_t reached = lseek64(fd, offset, SEEK_SET);
    if (reached == -1)
        fail_call("Error lseek64()ing", -1);
    if (reached != offset)
        fail_seek(reached, offset);

    // 2. Read at the current position: the fresh file reads as zeros.
    std::printf("read()ing a chunk of data\n");
    count = read(fd, &word, 4);
    if (count != 4)
        fail_count("Error read()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0)
        fail_value("Error read()ing, data was not null (was %x)\n", word);

    // 3. Positioned read: zeros again, by the other read path.
    std::printf("pread64()ing a data value\n");
    count = pread64(fd, &word, 4, offset);
    if (count != 4)
        fail_count("Error pread64()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0)
        fail_value("Error pread64()ing, data was not null (was %x)\n", word);

    // 4. Positioned write of the first test value, for the mapping to see.
    word = 0xCAFEBABE;
    std::printf("pwrite64()ing a test data value (%x)\n", word);
    count = pwrite64(fd, &word, 4, offset);
    if (count != 4)
        fail_count("Error pwrite64()ing, %d bytes written (!= %d)\n", count);
    // Hand the word to the file system and drop the chunk from the page
    // cache, so that step 7 reads what was stored, not the cached page.  A
    // flush that fails is a write that failed; refused advice is no fault
    // of the file system, and the check of step 7 still decides.
    if (fdatasync(fd) != 0)
        fail_call("Error pwrite64()ing", -1);
    posix_fadvise64(fd, offset, chunk_size, POSIX_FADV_DONTNEED);

    // 5. Map the whole chunk, shared, so that stores reach the file.
    std::printf("mmap64()ing chunk of size %llx at offset %llx\n", static_cast<unsigned long long>(chunk_size),
                static_cast<unsigned long long>(offset));
    void *const mapping = mmap64(nullptr, chunk_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (mapping == MAP_FAILED)
        fail_call("Error mmap64()ing data file chunk", -1);
    volatile std::uint32_t *const mapped_words = static_cast<std::uint32_t *>(mapping);

    // 6. Advise sequential access over the whole mapping.
    std::printf("madvise()ing to MADV_SEQUENTIAL\n");
    if (madvise(mapping, chunk_size, MADV_SEQUENTIAL) != 0)
        fail_call("Error madvise()ing memory area", -1);

    // 7. The mapping must show what step 4 wrote through the descriptor.
    std::printf("checking for test data chunk (%x) in memory map\n", 0xCAFEBABEU);
    if (sigsetjmp(bus_error_return, 0) != 0) // 0: saving the signal mask would cost a system call
        fail_bus_error("Error, reading test data from memory map failed (bus error)\n");
    touching_mapping = 1;
    word = mapped_words[0];
    touching_mapping = 0;
    if (word != 0xCAFEBABE)
        fail_value("Error, test data was wrong (%x)\n", word);

    // 8. Store the second test value through the mapping, beside the first.
    std::printf("writing test data chunk (%x) in memory map\n", 0xDEADBEEFU);
    if (sigsetjmp(bus_error_return, 0) != 0)
        fail_bus_error("Error, writing test data to memory map failed (bus error)\n");
    touching_mapping = 1;
    mapped_words[1] = 0xDEADBEEF;
    touching_mapping = 0;

    // 9. Flush the whole mapping to the file, synchronously.
    std::printf("msync()ing\n");
    if (msync(mapping, chunk_size, MS_SYNC) != 0)
        fail_call("Error msync()ing memory area", -1);

    // 10. Remove the mapping before reading back through the descriptor.
    std::printf("munmap()ing chunk\n");
    if (munmap(mapping, chunk_size) != 0)
        fail_call("Error munmap()ing memory area", -1);

    // 11. The descriptor must see what step 8 wrote through the mapping.
    // The page is clean and unmapped now: dropping it makes the read ask
    // the file system for what the mapping's write-back stored.
    std::printf("pread64()ing a data value, checking value == %x\n", 0xDEADBEEFU);
    posix_fadvise64(fd, offset, chunk_size, POSIX_FADV_DONTNEED);
    count = pread64(fd, &word, 4, offset + 4);
    if (count != 4)
        fail_count("Error pread64()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0xDEADBEEF)
        fail_value("Error pread64()ing, data was wrong (was %x)\n", word);
}

// Not part of the test run; nothing calls it.
[[noreturn, maybe_unused]] static void print_version()
{
    std::printf("v0.4.2\n");
    std::exit(0);
}

// --- The run ---------------------------------------------------------------

int main()
{
    // Each narrated line goes out before its call, whatever standard output
    // is: a file or a pipe would otherwise keep the narration in a buffer,
    // so that a run stalled in a call would show nothing of where it waits,
    // and a kill would lose it all.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A closed standard stream would lend its number to the test file, and
    // the narration or a report would then be written into the file.  Each
    // one that is closed gets /dev/null: open takes the lowest free number,
    // which is the closed one, as those below it are open by then.  Without
    // /dev/null the file cannot be kept apart from the streams: no run.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            std::exit(1);

    // Under a file-size limit, growing the file must fail with EFBIG and be
    // reported, not kill the process with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that goes away (a pager quit early, `head`, a dropped ssh
    // session) must not end the run: the narration is lost, the test goes
    // on, and the exit status still gives the verdict.
    std::signal(SIGPIPE, SIG_IGN);
    // A bus error while the probe touches its mapping becomes its report.
    struct sigaction bus_error_handling = {};
    bus_error_handling.sa_handler = on_bus_error;
    sigaction(SIGBUS, &bus_error_handling, nullptr);

    // A leftover from an earlier run goes first; a missing file is normal.
    std::printf("unlink()ing large test file %s\n", test_file_name);
    unlink(test_file_name);

    // Exclusive creation: the directory may be shared (/tmp), and a link
    // planted under this name must never make the test write someone
    // else's file.  O_LARGEFILE matters to 32-bit builds only.
    std::printf("Creating large test file %s\n", test_file_name);
    const int fd = open(test_file_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
    if (fd == -1)
        fail_call("open() failed", 1);

    // 5 GiB by truncation alone: the file stays sparse.
    std::printf("ftruncate64()'ing large test file to size %llx\n", static_cast<unsigned long long>(test_file_size));
    if (ftruncate64(fd, test_file_size) != 0)
        fail_call("ftruncate64() failed", 1);

    // Five chunks; the last one ends exactly at the end of the file.
    off64_t offset = 0;
    do {
        probe_chunk(fd, offset);
        std::printf("\n");
        offset += chunk_size;
    } while (offset != test_file_size);

    std::printf("unlink()ing large test file %s\n", test_file_name);
    if (unlink(test_file_name) != 0)
        fail_call("Error unlink()ing memory area", -1);

    std::printf("All large-file operations work fine\n");
    std::exit(0);
}
