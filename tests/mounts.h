// SPDX-License-Identifier: GPL-2.0-or-later
// A test fixture with a fresh file system for the program to run on: made on
// a sparse image file and mounted through a loop device, or FUSE, or tmpfs.
// Mounting needs root.  The mount goes away with the test (and, should the
// test die, with its mount namespace: test_main.cpp).
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace support {

// A file system to make fresh: mkfs with its arguments (IMAGE stands for
// the image file) on a sparse image of `image_size` bytes; no mkfs: tmpfs.
struct FileSystemCase {
    const char *name;
    std::vector<std::string> mkfs;
    off_t image_size;
};

inline std::ostream &operator<<(std::ostream &out, const FileSystemCase &c)
{
    return out << c.name;
}

class MountFixture : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(mount_point()); }

    void TearDown() override
    {
        if (mounted_ && umount2(mount_point().c_str(), 0) != 0)
            umount2(mount_point().c_str(), MNT_DETACH);
    }

    fs::path image() const { return temp_.path() / "image"; }
    fs::path mount_point() const { return temp_.path() / "mnt"; }

    // Runs a set-up command; IMAGE and MNT in it stand for the image file
    // and the mount point.
    void run_tool(std::vector<std::string> command)
    {
        for (auto &arg : command) {
            if (arg == "IMAGE")
                arg = image().string();
            else if (arg == "MNT")
                arg = mount_point().string();
        }
        const std::string tool = find_command(command.front());
        ASSERT_FALSE(tool.empty()) << command.front() << " is not installed";
        command.front() = tool;
        const Result result = run_command(command);
        ASSERT_EQ(result.exit_code, 0) << command.front() << ": " << result.out << result.err;
    }

    // Makes a file system on a sparse image of `size` bytes with `mkfs`.
    void make_file_system(const std::vector<std::string> &mkfs, off_t size)
    {
        const int fd = open(image().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        run_tool(mkfs);
    }

    void mount_image(const std::string &options = "loop")
    {
        run_tool({"mount", "-o", options, "IMAGE", "MNT"});
        mounted_ = true;
    }

    void mount_tmpfs(const std::string &size = "1m")
    {
        ASSERT_EQ(mount("largefiles-tmpfs", mount_point().c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
            << strerror(errno);
        mounted_ = true;
    }

    // Makes and mounts the file system of `c`; a tmpfs of `tmpfs_size`.
    void mount_file_system(const FileSystemCase &c, const std::string &tmpfs_size = "1m")
    {
        if (c.mkfs.empty()) {
            mount_tmpfs(tmpfs_size);
            return;
        }
        make_file_system(c.mkfs, c.image_size);
        mount_image();
    }

    void mount_fuse(const std::string &daemon)
    {
        run_tool({daemon, "-o", "rw+", "IMAGE", "MNT"});
        mounted_ = true;
    }

private:
    TempDir temp_;
    bool mounted_ = false;
};

} // namespace support
