// SPDX-License-Identifier: GPL-2.0-or-later
// A test fixture with a fresh file system for the program to run on, and
// the means to make one: image files and loop devices, FUSE daemons, mounts
// of file systems without a device, and an SSH server of the test's own.
// Which file system a test makes, with which tools and options, is the
// test's to say.  Mounting needs root: without it the fixture skips its
// tests.  The test process lives in a mount namespace of its own (see
// test_main.cpp), so every mount goes away with it even when a test dies,
// and so does every loop device, which clears itself once its last user
// has let go.
//
// A test states what its file system needs of the machine (needs.h) and
// decides on it first (SKIP_UNLESS_NEEDS).  Each step throws when it
// fails, and throws Unavailable when a tool it needs is missing after all:
// a test runs its set-up in SKIP_UNLESS_SET_UP.
#pragma once

#include "files.h"
#include "mounts.h"
#include "processes.h"
#include "ssh_server.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace support {

// Fills the file system that is to hold `file` with it (appending, where
// it is there already), until statvfs shows no block available: a disk
// that is full, as `df` sees it.  A file system larger than `at_most`
// bytes is refused before anything is written: `file` is not on the small
// disk of the test's own that the caller means.
void fill_up(const fs::path &file, long long at_most);

class MountFixture : public testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    fs::path image() const { return temp_.path() / "image"; }
    fs::path mount_point() const { return temp_.path() / "mnt"; }
    // What a FUSE file system, an overlay or the SSH server serves at the
    // mount point: the test reads what the program left there, bypassing
    // the mount.
    fs::path store() const { return temp_.path() / "store"; }

    // Runs a set-up command; IMAGE, MNT, STORE and DEVICE in it stand for
    // the image file, the mount point, the store and the loop device.
    void run_tool(const std::vector<std::string> &command);

    // Mounts on the mount point with a FUSE daemon (`command`, with the
    // words of run_tool) that stays in the foreground until its mount goes.
    // Were it to detach, a test process that dies would leave it running,
    // and with it this mount namespace, its mounts and loop devices; kept
    // here it gets SIGTERM then, and unmounts.
    void mount_fuse(const std::vector<std::string> &command);

    // Makes a file system on a sparse image of `size` bytes with `mkfs`.
    void make_file_system(const std::vector<std::string> &mkfs, off_t size);

    // Loop-mounts the image on MNT or on STORE.
    void mount_image(const std::string &options = "loop", const std::string &at = "MNT");

    // Mounts a file system that needs no device (tmpfs, ramfs, overlay...).
    void mount_virtual(const char *type, const std::string &options, const fs::path &at);

    // Attaches a loop device, DEVICE, to a new sparse image of `size` bytes
    // in `dir`.  The image loses its name at once and the device clears
    // itself when its last user lets go, so nothing of either is left,
    // whatever happens to the test.
    void attach_loop_device(off_t size, const fs::path &dir);

    // The disk space that the loop device's image takes.
    std::uintmax_t image_disk_usage() const;

    // A directory for an image of `bytes` bytes that really get written:
    // large_files_dir(), which must be on a disk, not in memory, with the
    // space free.
    fs::path find_disk_space(std::uintmax_t bytes) const;

    // Starts an SSH server of the test's own, which serves this machine
    // until the test ends, and returns the options for a client (sshfs -o)
    // to reach it.
    std::string start_ssh_server();

    // Fills the mounted file system until `free_bytes` are left, or until
    // no inode is left.
    void fill_leaving(off_t free_bytes);
    void fill_inodes();

private:
    void release_loop_device();
    std::vector<std::string> expand(const std::vector<std::string> &command) const;

    TempDir temp_;
    std::vector<Mount> mounts_;            // in the order made
    std::list<BackgroundCommand> daemons_; // FUSE daemons
    std::unique_ptr<SshServer> ssh_server_;
    int image_fd_ = -1;
    int loop_fd_ = -1;
    std::string loop_device_;
    std::string image_name_; // as the loop device names its backing file
};

} // namespace support
