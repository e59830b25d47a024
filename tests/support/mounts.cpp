// SPDX-License-Identifier: GPL-2.0-or-later
#include "mounts.h"

#include "processes.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace support {

// Makes mounts and undoes them through the path that a Mount holds. is_mount_point() compares a
// directory with its parent: another device means a mount, and so does the same inode, since the
// parent of / is / itself.
bool is_mount_point(const fs::path &path)
{
    struct stat self = {};
    struct stat parent = {};
    return stat(path.c_str(), &self) == 0 && stat((path / "..").c_str(), &parent) == 0 &&
           (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino);
}

void unmount(const fs::path &at)
{
    // A failed plain unmount is retried lazily, whatever the error.
    if (umount2(at.c_str(), 0) != 0)
        umount2(at.c_str(), MNT_DETACH);
}

Mount::Mount(const std::string &source, const fs::path &at, const char *type, unsigned long flags,
             const std::string &options)
{
    // A throw here leaves no object, so nothing is unmounted that was never mounted.
    if (mount(source.c_str(), at.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "mount " + std::string(type != nullptr ? type : source) + " on " + at.string());
    at_ = at;
}

Mount Mount::loop(const fs::path &image, const fs::path &at, const std::string &options)
{
    run_checked({"mount", "-o", options, image.string(), at.string()});
    return Mount(at);
}

Mount::~Mount()
{
    // The path is empty after a move, so just the last holder unmounts.
    if (!at_.empty())
        unmount(at_);
}

} // namespace support
