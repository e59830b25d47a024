// SPDX-License-Identifier: GPL-2.0-or-later
// The kinds of file system that the tests make, one row each: the kernel's
// type, how mkfs makes one (with every option), how its checker looks at
// it afterwards and what it says of a sound one, the mount options a guest
// mounts it with, and the group of kernel modules that a booted machine
// loads for it.  This machine's tests (filesystem_test.cpp and the
// others), the booted kernels' (kernel_test.cpp) and the drivers tests
// make their file systems from these rows, each in its own way.
#pragma once

#include "needs.h"

#include <string>
#include <string_view>
#include <vector>

namespace support {

struct FileSystemKind {
    const char *name; // the row's
    const char *type; // the kernel's (mount -t)
    // mkfs and its options.  IMAGE stands for the image or the device (put
    // last where the command does not say), STORE for the directory that a
    // read-only image is made of.  Empty for a share, which nothing makes.
    std::vector<std::string> mkfs;
    // The checker, the image last: it must exit 0 and its standard output
    // match `clean` (ECMAScript; ^ and $ are the ends of the whole output),
    // which is what it says of a sound volume.  Where Debian 12 has no
    // checker, `no_checker` says so, and the row checks what the tools
    // there can see.  Empty where no test checks the kind.
    std::vector<std::string> check = {};
    const char *clean = "";
    const char *no_checker = nullptr;
    const char *mount_options = ""; // in a booted machine
    const char *module_group = "";  // of tests/scripts/kernel_modules.txt, for a booted machine

    // mkfs's command for `image` (for IMAGE, or after the options), with
    // `more` (a row's own: what it is made holding) after the options.
    std::vector<std::string> mkfs_command(const std::string &image, const std::vector<std::string> &more = {}) const;
    // What making, checking and mounting one here need.
    Needs to_make() const;
    Needs to_check() const;
    Needs to_mount() const;
};

// The row named `name`; an unknown name throws std::out_of_range.
const FileSystemKind &file_system_kind(std::string_view name);
// Every row, in the table's order.
const std::vector<FileSystemKind> &file_system_kinds();

} // namespace support
