// SPDX-License-Identifier: GPL-2.0-or-later
// A test-only FUSE file system with one large-file fault of its choosing.
//
//     faulty_fs --fault=FAULT [--control=DIR] BACKING MOUNTPOINT [FUSE OPTIONS]
//
// It passes every call through to the directory BACKING, except for the one
// fault, set on its command line as KIND or KIND:BOUNDARY (bytes):
//
//     none                   no fault: the control
//     wrap:BOUNDARY          reads and writes land at their offset modulo
//                            BOUNDARY (a file system that keeps offsets in
//                            too few bits)
//     refuse:BOUNDARY        reads and writes at or past BOUNDARY fail with
//                            EFBIG
//     size-limit:BOUNDARY    sizes past BOUNDARY fail with EFBIG
//     drop-writes:BOUNDARY   writes at or past BOUNDARY are answered as done
//                            and stored nowhere
//     drop-writeback         writes from the page cache's write-back (what a
//                            shared mapping wrote) are answered as done and
//                            stored nowhere
//     fail-writeback         writes from the page cache's write-back fail
//                            with EIO, so that what a shared mapping wrote
//                            is lost and its flush (msync) says so; a write
//                            through a descriptor still goes through
//     fail-flush             a flush of a file's data (fsync, fdatasync)
//                            fails with EIO, as on a network file system
//                            that finds only then that a write was lost
//     no-space               every write fails with ENOSPC, as on storage
//                            that is full behind the file system (a Ceph
//                            cluster at its full ratio)
//     stall:BOUNDARY         the first read or write at or past BOUNDARY
//                            waits until the test releases it (storage that
//                            stops answering): it makes the file DIR/stalled
//                            of --control=DIR, then waits until the file
//                            DIR/released exists, for 120 s at most, or
//                            until its caller is gone or the file system is
//                            told to stop
//
// The suite mounts it to show that test_largefiles catches each fault, and
// that the checks of the mapping and of the read-back ask the file system
// rather than the kernel's page cache.  It runs in the foreground and
// single-threaded; it is never installed.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Fault {
    none,
    wrap,
    refuse,
    size_limit,
    drop_writes,
    drop_writeback,
    fail_writeback,
    fail_flush,
    no_space,
    stall
};

Fault fault = Fault::none;
std::uint64_t boundary = 0;
int backing = -1;         // the backing directory
std::string control;      // the directory through which a stall is seen and released
bool has_stalled = false; // a stall happens once

// Whether the process of the call being served is still there (a killed
// caller leaves its request behind, unanswered by anyone who waits).
bool caller_alive()
{
    const pid_t caller = fuse_get_context()->pid;
    return caller <= 0 || kill(caller, 0) == 0 || errno != ESRCH;
}

// Holds the first transfer at or past the boundary until the test lets it
// go.  The file system is single-threaded, so everything else waits too,
// as on storage that stops answering.  The wait is bounded, so that a test
// that never releases it cannot leave the caller blocked for good, and it
// ends when there is no one left to wait: the caller is gone, or a signal
// told the file system to stop (as the test's end does).
void stall_once(off_t offset)
{
    if (fault != Fault::stall || has_stalled || static_cast<std::uint64_t>(offset) < boundary)
        return;
    has_stalled = true;
    const std::string stalled = control + "/stalled";
    const std::string released = control + "/released";
    const int fd = open(stalled.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    fuse_session *const session = fuse_get_session(fuse_get_context()->fuse);
    for (int tick = 0;
         tick < 12000 && access(released.c_str(), F_OK) != 0 && caller_alive() && fuse_session_exited(session) == 0;
         ++tick)
        usleep(10000);
}

// The path of a file below the backing directory, for the *at() calls.
const char *relative(const char *path)
{
    return path[1] == '\0' ? "." : path + 1;
}

int result_of(int result)
{
    return result < 0 ? -errno : 0;
}

// Where a transfer of the file system's caller lands, or -EFBIG when it is
// refused.
off_t where(off_t offset)
{
    const auto at = static_cast<std::uint64_t>(offset);
    if (fault == Fault::wrap)
        return static_cast<off_t>(at % boundary);
    if (fault == Fault::refuse && at >= boundary)
        return -EFBIG;
    return offset;
}

int fs_getattr(const char *path, struct stat *status, fuse_file_info *file)
{
    if (file != nullptr)
        return result_of(fstat(static_cast<int>(file->fh), status));
    return result_of(fstatat(backing, relative(path), status, AT_SYMLINK_NOFOLLOW));
}

int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info * /*file*/,
               fuse_readdir_flags /*flags*/)
{
    const int fd = openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *const dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr)
        return -errno;
    while (const dirent *entry = readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *file)
{
    const int fd = openat(backing, relative(path), file->flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int fs_open(const char *path, fuse_file_info *file)
{
    return fs_create(path, 0, file);
}

int fs_read(const char * /*path*/, char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    stall_once(offset);
    const off_t at = where(offset);
    if (at < 0)
        return static_cast<int>(at);
    const ssize_t count = pread(static_cast<int>(file->fh), buffer, size, at);
    return count < 0 ? -errno : static_cast<int>(count);
}

int fs_write(const char * /*path*/, const char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    stall_once(offset);
    if ((fault == Fault::drop_writes && static_cast<std::uint64_t>(offset) >= boundary) ||
        (fault == Fault::drop_writeback && file->writepage != 0))
        return static_cast<int>(size);
    // The kernel marks the writes of its write-back (of a dirtied mapped
    // page) as such; a pwrite() through a descriptor comes unmarked, since
    // without a write-back cache it goes straight through.
    if (fault == Fault::fail_writeback && file->writepage != 0)
        return -EIO;
    if (fault == Fault::no_space)
        return -ENOSPC;
    const off_t at = where(offset);
    if (at < 0)
        return static_cast<int>(at);
    const ssize_t count = pwrite(static_cast<int>(file->fh), buffer, size, at);
    return count < 0 ? -errno : static_cast<int>(count);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *file)
{
    if (fault == Fault::size_limit && static_cast<std::uint64_t>(size) > boundary)
        return -EFBIG;
    if (file != nullptr)
        return result_of(ftruncate(static_cast<int>(file->fh), size));
    const int fd = openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int result = result_of(ftruncate(fd, size));
    close(fd);
    return result;
}

int fs_fsync(const char * /*path*/, int data_only, fuse_file_info *file)
{
    if (fault == Fault::fail_flush)
        return -EIO;
    const int fd = static_cast<int>(file->fh);
    return result_of(data_only != 0 ? fdatasync(fd) : fsync(fd));
}

int fs_release(const char * /*path*/, fuse_file_info *file)
{
    return result_of(close(static_cast<int>(file->fh)));
}

int fs_unlink(const char *path)
{
    return result_of(unlinkat(backing, relative(path), 0));
}

int fs_mkdir(const char *path, mode_t mode)
{
    return result_of(mkdirat(backing, relative(path), mode));
}

int fs_rmdir(const char *path)
{
    return result_of(unlinkat(backing, relative(path), AT_REMOVEDIR));
}

int fs_symlink(const char *target, const char *path)
{
    return result_of(symlinkat(target, backing, relative(path)));
}

int fs_readlink(const char *path, char *buffer, size_t size)
{
    const ssize_t length = readlinkat(backing, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info * /*file*/)
{
    return result_of(fchmodat(backing, relative(path), mode, 0));
}

int fs_utimens(const char *path, const timespec times[2], fuse_file_info * /*file*/)
{
    return result_of(utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int fs_statfs(const char * /*path*/, struct statvfs *status)
{
    return result_of(fstatvfs(backing, status));
}

// A file removed while open goes at once, as on a local file system,
// instead of being renamed to a hidden name until it is closed.
//
// The kernel keeps what it cached of a file, as a file system that trusts
// its page cache lets it: neither opening the file nor a change of its
// size or time drops the cache.  The program under test must drop it
// itself for its checks to ask the file system; a program that does not
// passes on the cached pages, and the faults below catch it.
void *fs_init(fuse_conn_info *connection, fuse_config *config)
{
    config->hard_remove = 1;
    config->kernel_cache = 1;
    connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    return nullptr;
}

bool parse_fault(const char *text)
{
    static const struct {
        const char *name;
        Fault fault;
        bool takes_boundary;
    } kinds[] = {{"none", Fault::none, false},
                 {"wrap", Fault::wrap, true},
                 {"refuse", Fault::refuse, true},
                 {"size-limit", Fault::size_limit, true},
                 {"drop-writes", Fault::drop_writes, true},
                 {"drop-writeback", Fault::drop_writeback, false},
                 {"fail-writeback", Fault::fail_writeback, false},
                 {"fail-flush", Fault::fail_flush, false},
                 {"no-space", Fault::no_space, false},
                 {"stall", Fault::stall, true}};
    const char *colon = std::strchr(text, ':');
    const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    for (const auto &kind : kinds) {
        if (std::strlen(kind.name) != length || std::strncmp(kind.name, text, length) != 0)
            continue;
        if (kind.takes_boundary != (colon != nullptr))
            return false;
        fault = kind.fault;
        if (colon == nullptr)
            return true;
        char *end = nullptr;
        boundary = std::strtoull(colon + 1, &end, 0);
        return *end == '\0' && boundary > 0;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 2;
    if (argc > arg && std::strncmp(argv[arg], "--control=", 10) == 0)
        control = argv[arg++] + 10;
    if (argc < arg + 2 || std::strncmp(argv[1], "--fault=", 8) != 0 || !parse_fault(argv[1] + 8) ||
        (fault == Fault::stall) == control.empty()) {
        std::fprintf(stderr, "usage: %s --fault=KIND[:BOUNDARY] [--control=DIR] BACKING MOUNTPOINT [FUSE OPTIONS]\n",
                     argv[0]);
        return 2;
    }
    backing = open(argv[arg], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror(argv[arg]);
        return 1;
    }

    fuse_operations operations = {};
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.readdir = fs_readdir;
    operations.create = fs_create;
    operations.open = fs_open;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.truncate = fs_truncate;
    operations.fsync = fs_fsync;
    operations.release = fs_release;
    operations.unlink = fs_unlink;
    operations.mkdir = fs_mkdir;
    operations.rmdir = fs_rmdir;
    operations.symlink = fs_symlink;
    operations.readlink = fs_readlink;
    operations.chmod = fs_chmod;
    operations.utimens = fs_utimens;
    operations.statfs = fs_statfs;

    // In the foreground and single-threaded: the test stops it by its pid.
    std::vector<char *> fuse_argv = {argv[0], argv[arg + 1], const_cast<char *>("-f"), const_cast<char *>("-s")};
    for (int i = arg + 2; i < argc; ++i)
        fuse_argv.push_back(argv[i]);
    fuse_argv.push_back(nullptr);
    return fuse_main(static_cast<int>(fuse_argv.size()) - 1, fuse_argv.data(), &operations, nullptr);
}
