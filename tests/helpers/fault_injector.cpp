// SPDX-License-Identifier: GPL-2.0-or-later
// A test-only fault injector, loaded into test_largefiles with LD_PRELOAD.
//
// It breaks exactly one call of the program on its test file, as the
// environment variable LARGEFILES_FAULT says:
//
//     LARGEFILES_FAULT=CALL:NTH:HOW
//
// CALL is the call as the program names it (open, unlink, ftruncate64,
// lseek64, read, pread64, pwrite64, fdatasync, posix_fadvise64, mmap64,
// madvise, msync, munmap), NTH
// counts from 1 and only calls on "large_file_test.dat", its descriptor or
// its 1 GiB mapping, and HOW is one of:
//
//     errno=N        fail with errno N (MAP_FAILED for mmap64; posix_fadvise64
//                    returns N and leaves errno alone, as it does)
//     short          read or write 2 bytes instead of 4
//     word=HEX       read, then hand back the word HEX instead
//     further        land a seek one byte beyond the requested offset
//     anonymous      give an anonymous mapping instead of the file's
//     private        give a private mapping of the file instead of a shared one
//     shrink         map, then cut the file short at the chunk: reading the
//                    mapping raises SIGBUS
//     read-only      give an anonymous copy of the chunk's first page that
//                    reads fine but raises SIGBUS when written
//     symlink=PATH   after the real removal, plant a symbolic link to PATH
//     hardlink=PATH  after the real removal, plant a hard link to PATH
//     keep=PATH      before the real removal, link the test file to PATH as
//                    well, so that a test can look at it after a passing run
//     signal=N       raise signal N in the program, then make the call
//     reader-gone    hold the call until standard output is a pipe whose
//                    reader has gone (a minute at most), then make it: a
//                    call that takes time while a pager or `head` quits
//
// When the fault fires, a line "CALL:NTH:HOW" is appended to the file named
// by LARGEFILES_FAULT_RECORD, so that a test can tell a fault that never
// fired from one that was handled.  The program itself knows nothing of this.
//
// Plain C library code only: the library is also built as a 32-bit object
// for a 32-bit program.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char test_name[] = "large_file_test.dat";

// The fault to inject, parsed once from the environment.
char fault_call[32];
long fault_nth;
const char *fault_how = "";

// What the program has of its test file.
int test_fd = -1;
void *test_mapping = nullptr;

// Calls counted so far, by call.
struct Counter {
    const char *call;
    long count;
};
Counter counters[] = {{"open", 0},    {"unlink", 0},   {"ftruncate64", 0}, {"lseek64", 0},         {"read", 0},
                      {"pread64", 0}, {"pwrite64", 0}, {"fdatasync", 0},   {"posix_fadvise64", 0}, {"mmap64", 0},
                      {"madvise", 0}, {"msync", 0},    {"munmap", 0}};

bool is_test_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return strcmp(slash != nullptr ? slash + 1 : path, test_name) == 0;
}

bool how_is(const char *how)
{
    return strcmp(fault_how, how) == 0;
}

// The argument of HOW after '=', when HOW starts with `prefix`.
const char *how_argument(const char *prefix)
{
    const size_t length = strlen(prefix);
    return strncmp(fault_how, prefix, length) == 0 && fault_how[length] == '=' ? fault_how + length + 1 : nullptr;
}

void record_fired()
{
    const int saved_errno = errno;
    const char *record = getenv("LARGEFILES_FAULT_RECORD");
    if (record != nullptr) {
        FILE *out = fopen(record, "a");
        if (out != nullptr) {
            fprintf(out, "%s:%ld:%s\n", fault_call, fault_nth, fault_how);
            fclose(out);
        }
    }
    errno = saved_errno;
}

// Waits until the write end on standard output has no reader left, which
// poll tells by POLLERR, for a minute at most; the call comes after.
void wait_for_reader_to_go()
{
    const int saved_errno = errno;
    for (int tries = 0; tries < 6000; ++tries) {
        pollfd out = {1, POLLOUT, 0};
        if (poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0)
            break;
        usleep(10000);
    }
    errno = saved_errno;
}

// Counts one call on the test file; true when this is the call to break.
bool fault_here(const char *call)
{
    for (Counter &counter : counters) {
        if (strcmp(counter.call, call) == 0) {
            ++counter.count;
            if (strcmp(fault_call, call) == 0 && counter.count == fault_nth) {
                record_fired();
                if (const char *signal = how_argument("signal"))
                    raise(static_cast<int>(strtol(signal, nullptr, 10)));
                if (how_is("reader-gone"))
                    wait_for_reader_to_go();
                return true;
            }
            return false;
        }
    }
    return false;
}

long injected_errno()
{
    const char *value = how_argument("errno");
    return value != nullptr ? strtol(value, nullptr, 10) : 0;
}

__attribute__((constructor)) void parse_fault()
{
    const char *request = getenv("LARGEFILES_FAULT");
    if (request == nullptr)
        return;
    const char *first = strchr(request, ':');
    const char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
    if (second == nullptr || static_cast<size_t>(first - request) >= sizeof fault_call) {
        fprintf(stderr, "fault injector: cannot parse LARGEFILES_FAULT=%s\n", request);
        _exit(125);
    }
    memcpy(fault_call, request, static_cast<size_t>(first - request));
    fault_nth = strtol(first + 1, nullptr, 10);
    fault_how = second + 1;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// --- Transfers --------------------------------------------------------------

using read_function = ssize_t (*)(int, void *, size_t);
using pread_function = ssize_t (*)(int, void *, size_t, off64_t);
using pwrite_function = ssize_t (*)(int, const void *, size_t, off64_t);

// A read or positioned read on the test file, broken as asked.
ssize_t faulty_read(const char *call, int fd, void *buffer, size_t length, off64_t offset, bool positioned)
{
    static const auto real_read = real<read_function>("read");
    static const auto real_pread = real<pread_function>("pread64");
    const bool broken = fd == test_fd && fault_here(call);
    if (broken && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    if (broken && how_is("short"))
        length = 2;
    const ssize_t count = positioned ? real_pread(fd, buffer, length, offset) : real_read(fd, buffer, length);
    const char *word = how_argument("word");
    if (broken && word != nullptr && count == 4) {
        const uint32_t value = static_cast<uint32_t>(strtoul(word, nullptr, 16));
        memcpy(buffer, &value, 4);
    }
    return count;
}

ssize_t faulty_pwrite(int fd, const void *buffer, size_t length, off64_t offset)
{
    static const auto real_pwrite = real<pwrite_function>("pwrite64");
    const bool broken = fd == test_fd && fault_here("pwrite64");
    if (broken && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    if (broken && how_is("short"))
        length = 2;
    return real_pwrite(fd, buffer, length, offset);
}

// --- The mapping --------------------------------------------------------------

using mmap_function = void *(*)(void *, size_t, int, int, int, off64_t);

// An anonymous page holding a copy of the chunk's first word that reads
// fine and raises SIGBUS when written: write-protected through
// userfaultfd, which reports the fault as SIGBUS.
void *write_faulting_copy(size_t length, int fd, off64_t offset)
{
    static const auto real_pread = real<pread_function>("pread64");
    void *const copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED || real_pread(fd, copy, 4, offset) != 4)
        return MAP_FAILED;
    const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY));
    uffdio_api api = {};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_SIGBUS | UFFD_FEATURE_PAGEFAULT_FLAG_WP;
    uffdio_register registration = {};
    registration.range.start = reinterpret_cast<uintptr_t>(copy);
    registration.range.len = 4096;
    registration.mode = UFFDIO_REGISTER_MODE_WP;
    uffdio_writeprotect protection = {};
    protection.range = registration.range;
    protection.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0 || ioctl(uffd, UFFDIO_REGISTER, &registration) != 0 ||
        ioctl(uffd, UFFDIO_WRITEPROTECT, &protection) != 0) {
        perror("fault injector: userfaultfd write protection");
        _exit(125);
    }
    return copy;
}

void *faulty_mmap(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    static const auto real_mmap = real<mmap_function>("mmap64");
    if (fd != test_fd || fd < 0)
        return real_mmap(address, length, protection, flags, fd, offset);
    const bool broken = fault_here("mmap64");
    void *mapping = MAP_FAILED;
    if (broken && injected_errno() != 0)
        errno = static_cast<int>(injected_errno());
    else if (broken && how_is("anonymous"))
        mapping = real_mmap(address, length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else if (broken && how_is("private"))
        mapping = real_mmap(address, length, protection, (flags & ~MAP_SHARED) | MAP_PRIVATE, fd, offset);
    else if (broken && how_is("read-only"))
        mapping = write_faulting_copy(length, fd, offset);
    else
        mapping = real_mmap(address, length, protection, flags, fd, offset);
    if (broken && how_is("shrink") && mapping != MAP_FAILED)
        real<int (*)(int, off64_t)>("ftruncate64")(fd, offset);
    if (mapping != MAP_FAILED)
        test_mapping = mapping;
    return mapping;
}

// The mode argument of open, present only when the call creates a file.
mode_t creation_mode(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// A call on the test mapping, failed with errno when asked; true to go on.
bool mapping_call_goes_on(const char *call, void *address)
{
    if (address != test_mapping || test_mapping == nullptr || !fault_here(call) || injected_errno() == 0)
        return true;
    errno = static_cast<int>(injected_errno());
    return false;
}

} // namespace

// --- The interposed symbols ---------------------------------------------------
// Every name under which the program may reach these calls: plain, 64-bit
// and fortified variants.

extern "C" {

int open(const char *path, int flags, ...)
{
    static const auto real_open = real<int (*)(const char *, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creation_mode(flags, arguments);
    va_end(arguments);
    if (!is_test_name(path))
        return real_open(path, flags, mode);
    if (fault_here("open") && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    const int fd = real_open(path, flags, mode);
    if (fd >= 0)
        test_fd = fd;
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = creation_mode(flags, arguments);
    va_end(arguments);
    return open(path, flags | O_LARGEFILE, mode);
}

int __open_2(const char *path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char *path, int flags)
{
    return open(path, flags | O_LARGEFILE);
}

int unlink(const char *path)
{
    static const auto real_unlink = real<int (*)(const char *)>("unlink");
    if (!is_test_name(path))
        return real_unlink(path);
    const bool broken = fault_here("unlink");
    if (broken && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    if (const char *keep = broken ? how_argument("keep") : nullptr)
        link(path, keep);
    const int result = real_unlink(path);
    const int saved_errno = errno;
    if (const char *target = broken ? how_argument("symlink") : nullptr)
        symlink(target, path);
    if (const char *target = broken ? how_argument("hardlink") : nullptr)
        link(target, path);
    errno = saved_errno;
    return result;
}

int ftruncate64(int fd, off64_t length)
{
    static const auto real_ftruncate = real<int (*)(int, off64_t)>("ftruncate64");
    if (fd == test_fd && fault_here("ftruncate64") && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    return real_ftruncate(fd, length);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    static const auto real_lseek = real<off64_t (*)(int, off64_t, int)>("lseek64");
    const bool broken = fd == test_fd && fault_here("lseek64");
    if (broken && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    if (broken && how_is("further"))
        return real_lseek(fd, offset + 1, whence);
    return real_lseek(fd, offset, whence);
}

ssize_t read(int fd, void *buffer, size_t length)
{
    return faulty_read("read", fd, buffer, length, 0, false);
}

ssize_t __read_chk(int fd, void *buffer, size_t length, size_t /*buffer_length*/)
{
    return faulty_read("read", fd, buffer, length, 0, false);
}

ssize_t pread64(int fd, void *buffer, size_t length, off64_t offset)
{
    return faulty_read("pread64", fd, buffer, length, offset, true);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t length, off64_t offset, size_t /*buffer_length*/)
{
    return faulty_read("pread64", fd, buffer, length, offset, true);
}

ssize_t pwrite64(int fd, const void *buffer, size_t length, off64_t offset)
{
    return faulty_pwrite(fd, buffer, length, offset);
}

int fdatasync(int fd)
{
    static const auto real_fdatasync = real<int (*)(int)>("fdatasync");
    if (fd == test_fd && fault_here("fdatasync") && injected_errno() != 0) {
        errno = static_cast<int>(injected_errno());
        return -1;
    }
    return real_fdatasync(fd);
}

int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice)
{
    static const auto real_fadvise = real<int (*)(int, off64_t, off64_t, int)>("posix_fadvise64");
    if (fd == test_fd && fault_here("posix_fadvise64") && injected_errno() != 0)
        return static_cast<int>(injected_errno());
    return real_fadvise(fd, offset, length, advice);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    return faulty_mmap(address, length, protection, flags, fd, offset);
}

int madvise(void *address, size_t length, int advice)
{
    static const auto real_madvise = real<int (*)(void *, size_t, int)>("madvise");
    return mapping_call_goes_on("madvise", address) ? real_madvise(address, length, advice) : -1;
}

int msync(void *address, size_t length, int flags)
{
    static const auto real_msync = real<int (*)(void *, size_t, int)>("msync");
    return mapping_call_goes_on("msync", address) ? real_msync(address, length, flags) : -1;
}

int munmap(void *address, size_t length)
{
    static const auto real_munmap = real<int (*)(void *, size_t)>("munmap");
    if (!mapping_call_goes_on("munmap", address))
        return -1;
    if (address == test_mapping)
        test_mapping = nullptr;
    return real_munmap(address, length);
}

} // extern "C"
