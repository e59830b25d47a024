/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The yardstick for bench/run: a plain C program that makes the same calls
 * as test_largefiles, with the same narration, checks and reports, so that
 * what the C++ build costs beyond C can be measured.  bench/run holds both
 * to the calls of tests/data/passing_calls.txt. */
#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

/* Creates a sparse 5 GiB file, runs one probe on each 1 GiB chunk, then removes the file. Each
   probe passes two marker words between descriptor I/O and a shared mapping: one is written by
   descriptor and read through the mapping, the other goes the opposite way. The fail_ helpers
   flush the narration, report on standard error and exit, so the code after a check can rely on
   its success. The SIGBUS handler and the probe share the jump buffer and the flag below, and the
   buffer must be filled before the flag is raised. */
static sigjmp_buf bus_error_return;
static volatile sig_atomic_t touching_mapping;

/* Jumps only while the flag is up, since only then does the buffer hold a live sigsetjmp point.
   Otherwise it restores the default action and raises the signal again; being blocked during the
   handler, it takes effect on return. */
static void on_bus_error(int number)
{
    if (touching_mapping)
        siglongjmp(bus_error_return, 1);
    signal(number, SIG_DFL);
    raise(number);
}

static void fail_call(const char *message, int status)
{
    /* fflush may overwrite errno, which perror still needs. */
    int saved_errno = errno;
    fflush(stdout);
    errno = saved_errno;
    perror(message);
    exit(status);
}

/* The format must take two ints, the count and the expected 4. A failed call shows as -1, and
   exit(-1) reaches the parent as status 255. */
static void fail_count(const char *format, ssize_t count)
{
    fflush(stdout);
    fprintf(stderr, format, (int)count, 4);
    exit(-1);
}

static void fail_seek(off64_t reached, off64_t wanted)
{
    fflush(stdout);
    fprintf(stderr, "Error lseek64()ing, offset %llx reached (!= %llx)\n", (unsigned long long)reached,
            (unsigned long long)wanted);
    exit(-1);
}

static void fail_value(const char *format, uint32_t word)
{
    fflush(stdout);
    fprintf(stderr, format, word);
    exit(-1);
}

static void fail_bus_error(const char *message)
{
    fflush(stdout);
    fputs(message, stderr);
    exit(-1);
}

static void probe_chunk(int fd, off64_t offset)
{
    uint32_t word = 0;
    ssize_t count;

    printf("lseek64()ing to offset %llx\n", (unsigned long long)offset);
    off64_t reached = lseek64(fd, offset, SEEK_SET);
    if (reached == -1)
        fail_call("Error lseek64()ing", -1);
    if (reached != offset)
        fail_seek(reached, offset);

    printf("read()ing a chunk of data\n");
    count = read(fd, &word, 4);
    if (count != 4)
        fail_count("Error read()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0)
        fail_value("Error read()ing, data was not null (was %x)\n", word);

    printf("pread64()ing a data value\n");
    count = pread64(fd, &word, 4, offset);
    if (count != 4)
        fail_count("Error pread64()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0)
        fail_value("Error pread64()ing, data was not null (was %x)\n", word);

    word = 0xCAFEBABE;
    printf("pwrite64()ing a test data value (%x)\n", word);
    count = pwrite64(fd, &word, 4, offset);
    if (count != 4)
        fail_count("Error pwrite64()ing, %d bytes written (!= %d)\n", count);
    /* POSIX_FADV_DONTNEED leaves dirty pages cached, so the word has to be flushed before the
       advice can drop its page. */
    if (fdatasync(fd) != 0)
        fail_call("Error pwrite64()ing", -1);
    posix_fadvise64(fd, offset, 0x40000000, POSIX_FADV_DONTNEED);

    printf("mmap64()ing chunk of size %llx at offset %llx\n", 0x40000000ULL, (unsigned long long)offset);
    void *mapping = mmap64(NULL, 0x40000000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (mapping == MAP_FAILED)
        fail_call("Error mmap64()ing data file chunk", -1);
    /* volatile keeps the load and the store as real accesses, in order with the volatile flag
       around them. */
    volatile uint32_t *mapped_words = mapping;

    printf("madvise()ing to MADV_SEQUENTIAL\n");
    if (madvise(mapping, 0x40000000, MADV_SEQUENTIAL) != 0)
        fail_call("Error madvise()ing memory area", -1);

    printf("checking for test data chunk (%x) in memory map\n", 0xCAFEBABEU);
    /* With 0 the signal mask is not restored by the jump, so SIGBUS stays blocked afterwards. That
       is harmless only because this branch exits. */
    if (sigsetjmp(bus_error_return, 0) != 0)
        fail_bus_error("Error, reading test data from memory map failed (bus error)\n");
    touching_mapping = 1;
    word = mapped_words[0];
    touching_mapping = 0;
    if (word != 0xCAFEBABE)
        fail_value("Error, test data was wrong (%x)\n", word);

    printf("writing test data chunk (%x) in memory map\n", 0xDEADBEEFU);
    if (sigsetjmp(bus_error_return, 0) != 0)
        fail_bus_error("Error, writing test data to memory map failed (bus error)\n");
    touching_mapping = 1;
    /* Index 1 is byte 4 of the chunk, which the last pread64 fetches at offset + 4; the first
       marker stays intact. */
    mapped_words[1] = 0xDEADBEEF;
    touching_mapping = 0;

    printf("msync()ing\n");
    if (msync(mapping, 0x40000000, MS_SYNC) != 0)
        fail_call("Error msync()ing memory area", -1);

    printf("munmap()ing chunk\n");
    if (munmap(mapping, 0x40000000) != 0)
        fail_call("Error munmap()ing memory area", -1);

    printf("pread64()ing a data value, checking value == %x\n", 0xDEADBEEFU);
    posix_fadvise64(fd, offset, 0x40000000, POSIX_FADV_DONTNEED);
    count = pread64(fd, &word, 4, offset + 4);
    if (count != 4)
        fail_count("Error pread64()ing, %d byte(s) read (!= %d)\n", count);
    if (word != 0xDEADBEEF)
        fail_value("Error pread64()ing, data was wrong (was %x)\n", word);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            exit(1);

    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction bus_error_handling = {0};
    bus_error_handling.sa_handler = on_bus_error;
    sigaction(SIGBUS, &bus_error_handling, NULL);

    printf("unlink()ing large test file %s\n", "large_file_test.dat");
    /* The result is ignored because the file may not exist; any other obstacle surfaces in the
       O_EXCL open. */
    unlink("large_file_test.dat");

    printf("Creating large test file %s\n", "large_file_test.dat");
    int fd = open("large_file_test.dat", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
    if (fd == -1)
        fail_call("open() failed", 1);

    printf("ftruncate64()'ing large test file to size %llx\n", 0x140000000ULL);
    if (ftruncate64(fd, 0x140000000) != 0)
        fail_call("ftruncate64() failed", 1);

    off64_t offset = 0;
    do {
        probe_chunk(fd, offset);
        printf("\n");
        /* Offsets run 0, 0x40000000, 0x80000000, 0xC0000000, 0x100000000. The next sum,
           0x140000000, ends the loop; the inequality test needs a size that is an exact multiple
           of the step. */
        offset += 0x40000000;
    } while (offset != 0x140000000);

    printf("unlink()ing large test file %s\n", "large_file_test.dat");
    if (unlink("large_file_test.dat") != 0)
        fail_call("Error unlink()ing memory area", -1);

    printf("All large-file operations work fine\n");
    exit(0);
}
