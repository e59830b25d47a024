// SPDX-License-Identifier: GPL-2.0-or-later
// How the suite fills a file system, the same in the init of a booted
// machine (guest_init.cpp) and on the host (support/mount_fixture.cpp).
// Header-only, for a small static program built without exceptions.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace filling {

// Appends to `fd` until its file system refuses more, in 64 KiB pieces,
// then in 1 KiB ones, and flushes it: whether the flush went.
inline bool write_until_refused(int fd)
{
    const std::string block(65536, 'x');
    for (std::size_t size : {block.size(), std::size_t{1024}})
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    return fsync(fd) == 0;
}

// A new file `path` that takes all the room of its file system but
// `bytes`: written until the file system is full, then cut back.  Whether
// that all went; errno says why not.
inline bool fill_leaving(const char *path, long long bytes)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_until_refused(fd);
    const off64_t filled = lseek64(fd, 0, SEEK_END);
    // Blocks freed in a journal transaction are reusable only once it commits.
    const bool done =
        written && filled >= 0 && ftruncate64(fd, filled - bytes) == 0 && fsync(fd) == 0 && syncfs(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return done;
}

} // namespace filling
