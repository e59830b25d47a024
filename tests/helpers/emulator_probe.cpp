// SPDX-License-Identifier: GPL-2.0-or-later
// A probe of the machine that runs it, independent of test_largefiles: does
// a store through a shared mapping of a file at offset 4 GiB reach the file
// at 4 GiB?  Built for the same target as the program, it tells the tests
// what a user-mode emulator makes of such a mapping, so that they can expect
// the emulator's fault rather than take the program's word for it.
//
// In the working directory it creates "emulator_probe.dat", sizes it to
// 4 GiB and one page (sparse), and maps its first 1 GiB shared, as the
// program maps each chunk, and unmaps it again.  It writes a word at
// offset 0 through the descriptor, maps the page at 4 GiB shared, stores
// another word into it, flushes and unmaps, and reads both offsets back
// through the descriptor.  It prints one line saying what it found and
// removes the file.
// Exit status: 0 the store reached 4 GiB; 1 the mapping at 4 GiB mapped the
// file at 0 instead, and the store landed there; 2 the probe itself could
// not run; 3 any other wrong result (the line gives what it found); 4 there
// is no room for a mapping of 1 GiB.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const char probe_name[] = "emulator_probe.dat";
const off64_t at_4_gib = 0x100000000;
const size_t chunk_size = 0x40000000;
const std::uint32_t at_zero_word = 0x11111111;
const std::uint32_t mapped_word = 0xCAFEBABE;

[[noreturn]] void fail(const char *what)
{
    std::perror(what);
    unlink(probe_name);
    std::exit(2);
}

std::uint32_t read_word(int fd, off64_t offset)
{
    std::uint32_t word = 0;
    // The page cache would answer from the page the store dirtied; the
    // question is what the file holds.
    posix_fadvise64(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (pread64(fd, &word, 4, offset) != 4)
        fail("emulator probe: pread64");
    return word;
}

} // namespace

int main()
{
    unlink(probe_name);
    const int fd = open(probe_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, 0600);
    if (fd < 0)
        fail("emulator probe: open");
    const long page = sysconf(_SC_PAGESIZE);
    if (ftruncate64(fd, at_4_gib + page) != 0)
        fail("emulator probe: ftruncate64");

    // A 32-bit machine's kernel leaves room for it; an emulator that holds
    // its own program's address space may not.
    void *const chunk = mmap64(nullptr, chunk_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (chunk == MAP_FAILED && errno == ENOMEM) {
        const char *const reason = std::strerror(errno);
        unlink(probe_name);
        std::printf("a shared mapping of 40000000 bytes cannot be made: %s\n", reason);
        return 4;
    }
    if (chunk == MAP_FAILED)
        fail("emulator probe: mmap64 of 40000000 bytes");
    if (munmap(chunk, chunk_size) != 0)
        fail("emulator probe: munmap of 40000000 bytes");

    if (pwrite64(fd, &at_zero_word, 4, 0) != 4 || fdatasync(fd) != 0)
        fail("emulator probe: pwrite64");

    void *const mapping = mmap64(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, at_4_gib);
    if (mapping == MAP_FAILED)
        fail("emulator probe: mmap64");
    // What the mapping shows before the store says which part of the file
    // it really maps.
    const std::uint32_t seen = *static_cast<volatile std::uint32_t *>(mapping);
    *static_cast<volatile std::uint32_t *>(mapping) = mapped_word;
    if (msync(mapping, static_cast<size_t>(page), MS_SYNC) != 0)
        fail("emulator probe: msync");
    if (munmap(mapping, static_cast<size_t>(page)) != 0)
        fail("emulator probe: munmap");

    const std::uint32_t at_4_gib_word = read_word(fd, at_4_gib);
    const std::uint32_t at_zero = read_word(fd, 0);
    unlink(probe_name);

    if (at_4_gib_word == mapped_word && at_zero == at_zero_word && seen == 0) {
        std::printf("a store through a shared mapping at offset 100000000 reaches the file at 100000000\n");
        return 0;
    }
    // The offset lost its bits above the lowest 32: the mapping showed the
    // file's start, and the store went there.
    if (seen == at_zero_word && at_zero == mapped_word && at_4_gib_word == 0) {
        std::printf("a shared mapping at offset 100000000 maps the file at offset 0: a store through it lands there\n");
        return 1;
    }
    std::printf("a store through a shared mapping at offset 100000000 goes wrong: before the store the mapping "
                "showed %x, afterwards the file holds %x at 100000000 and %x at 0 (written there: %x)\n",
                seen, at_4_gib_word, at_zero, at_zero_word);
    return 3;
}
