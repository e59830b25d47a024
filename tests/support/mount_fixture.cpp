// SPDX-License-Identifier: GPL-2.0-or-later
#include "mount_fixture.h"

#include "guest/filling.h"
#include "storage_daemons.h"
#include "unavailable.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    // The reason comes from errno, so a caller must get here with the failed call's value still in
    // place.
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

void MountFixture::SetUp()
{
    SKIP_UNLESS_ROOT();
    fs::create_directory(mount_point());
    fs::create_directory(store());
}

void MountFixture::TearDown()
{
    // The innermost mount first: a FUSE mount or an overlay before the
    // directory that it serves.
    while (!mounts_.empty())
        mounts_.pop_back();
    // Daemons stop only after the mounts are gone, latest first. The loop device is released last,
    // because a mount or a daemon may still be using it.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon)
        daemon->stop();
    ssh_server_.reset();
    release_loop_device();
}

// `command` with its words for the test's paths replaced and its tool
// found.
std::vector<std::string> MountFixture::expand(const std::vector<std::string> &command) const
{
    std::vector<std::string> argv = command;
    // Only a whole argument is replaced: "IMAGE" becomes the path, while a word that merely
    // contains it stays as it is. DEVICE gives an empty argument until attach_loop_device has run.
    for (auto &arg : argv) {
        if (arg == "IMAGE")
            arg = image().string();
        else if (arg == "MNT")
            arg = mount_point().string();
        else if (arg == "STORE")
            arg = store().string();
        else if (arg == "DEVICE")
            arg = loop_device_;
    }
    const std::string tool = find_command(argv.front());
    if (tool.empty())
        throw Unavailable(not_installed(argv.front()));
    argv.front() = tool;
    return argv;
}

void MountFixture::run_tool(const std::vector<std::string> &command)
{
    run_checked(expand(command));
}

void MountFixture::mount_fuse(const std::vector<std::string> &command)
{
    const std::vector<std::string> argv = expand(command);
    // expand() has already turned the tool's name into the path found, so the log is named after
    // its last part: /usr/bin/sshfs logs to sshfs.log.
    const fs::path log = temp_.path() / (fs::path(argv.front()).filename().string() + ".log");
    // The bound is generous: a busy machine may start a daemon slowly.
    daemons_.push_back(start_ready(argv.front(), argv, log, mounted_on(mount_point(), 60), {}, Ownership{}));
    // Recorded only once start_ready has returned, so a start that throws leaves no mount entry
    // for TearDown to undo.
    mounts_.emplace_back(mount_point());
}

void MountFixture::make_file_system(const std::vector<std::string> &mkfs, off_t size)
{
    // O_EXCL makes a second call in the same test fail instead of formatting over an image that
    // may be mounted.
    const int fd = open(image().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open " + image().string());
    const bool sized = ftruncate(fd, size) == 0;
    close(fd);
    if (!sized)
        fail("ftruncate " + image().string());
    run_tool(mkfs);
}

void MountFixture::mount_image(const std::string &options, const std::string &at)
{
    // Only "STORE" selects the store; any other value means the mount point.
    mounts_.push_back(Mount::loop(image(), at == "STORE" ? store() : mount_point(), options));
}

void MountFixture::mount_virtual(const char *type, const std::string &options, const fs::path &at)
{
    mounts_.emplace_back("largefiles-" + std::string(type), at, type, 0, options);
}

void MountFixture::attach_loop_device(off_t size, const fs::path &dir)
{
    std::string name = (dir / "largefiles-image.XXXXXX").string();
    // This descriptor keeps the image alive once its name is removed below, so it stays open until
    // release_loop_device().
    image_fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (image_fd_ < 0)
        fail("mkostemp " + name);
    unlink(name.c_str());
    // The kernel adds " (deleted)" to the path of an unlinked backing file; release_loop_device()
    // compares against exactly this text.
    image_name_ = name + " (deleted)";
    if (ftruncate(image_fd_, size) != 0)
        fail("cannot size the image in " + dir.string());
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        fail("open /dev/loop-control");
    // Another process may take the free device first: then ask again.
    int error = 0;
    for (int attempt = 0; loop_fd_ < 0 && attempt < 20; ++attempt) {
        // The number is only a suggestion and reserves nothing. A failure here ends the attempts
        // at once, whereas a device that cannot be opened or configured leads to another try, up
        // to 20 in all.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = errno;
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config = {};
        config.fd = static_cast<std::uint32_t>(image_fd_);
        // Set in the same call that attaches the image, so the device is never attached without
        // it. The kernel then detaches the device at its last close, which is why loop_fd_ stays
        // open for as long as the test needs the device.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop_fd_ = fd;
            loop_device_ = device;
        } else {
            error = errno;
            if (fd >= 0)
                close(fd);
        }
    }
    close(control);
    if (loop_fd_ < 0) {
        // Closing the control device may have changed errno, so the error kept from the last
        // failed attempt is put back for fail().
        errno = error;
        fail("no loop device for the image");
    }
}

// Waits until the loop device has let go of this test's image (its FUSE
// daemon lets go of the device when its mount goes; the device then writes
// back what it holds, gigabytes for a file system without sparse files), so
// that the image's space is free again before the next test.  Another test
// may attach the same device at once: what counts is its backing file.
void MountFixture::release_loop_device()
{
    if (loop_fd_ >= 0) {
        // This test's own descriptor has to go first: while it is open the device cannot clear
        // itself, and the wait below would run to its limit.
        close(loop_fd_);
        loop_fd_ = -1;
        const fs::path backing = "/sys/block/" + fs::path(loop_device_).filename().string() + "/loop/backing_file";
        const auto released = [&] {
            try {
                // The sysfs file ends in a newline. Any other name in it means that the device
                // already serves someone else's image, so ours has been let go.
                return read_file(backing) != image_name_ + "\n";
            } catch (const std::exception &) {
                return true; // detached: no backing file
            }
        };
        // An EXPECT, not an ASSERT, so that the image's descriptor is still closed below after a
        // timeout.
        EXPECT_TRUE(wait_until(released, 120)) << loop_device_ << " still holds the test's image";
    }
    // With the name gone and the device detached, this close is what lets the file system free the
    // image's blocks.
    if (image_fd_ >= 0)
        close(image_fd_);
    image_fd_ = -1;
}

std::uintmax_t MountFixture::image_disk_usage() const
{
    struct stat image = {};
    // st_blocks counts units of 512 bytes whatever the file system's block size, and leaves out
    // holes: 8 blocks are 4096 bytes, however long the sparse image is. Without an image the fstat
    // fails and the result is 0.
    return fstat(image_fd_, &image) == 0 ? std::uintmax_t(image.st_blocks) * 512 : 0;
}

fs::path MountFixture::find_disk_space(std::uintmax_t bytes) const
{
    const fs::path dir = large_files_dir();
    struct statfs file_system = {};
    struct statvfs space = {};
    std::string reason;
    if (statfs(dir.c_str(), &file_system) != 0 || statvfs(dir.c_str(), &space) != 0) {
        reason = dir.string() + ": " + std::strerror(errno);
    } else {
        // f_bavail is what unprivileged users may still take, counted in units of f_frsize. It is
        // widened before the multiplication so that the product cannot overflow a narrower type.
        const std::uintmax_t free_bytes = std::uintmax_t{space.f_bavail} * space.f_frsize;
        // Memory-backed directories are refused however much room they show, because an image
        // written there would use up the machine's memory.
        if (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC)
            reason = dir.string() + " is in memory";
        else if (free_bytes < bytes)
            reason = dir.string() + " has " + std::to_string(free_bytes >> 20) + " MiB free";
        else
            return dir;
    }
    // The shift by 20 turns bytes into MiB: 5368709120 bytes are reported as 5120 MiB.
    throw Unavailable("needs " + std::to_string(bytes >> 20) + " MiB free on a disk-backed directory ($TMPDIR, else " +
                      "/var/tmp); " + reason);
}

std::string MountFixture::start_ssh_server()
{
    // The fixture owns the server, so the options returned are of use only until TearDown resets
    // it.
    ssh_server_ = std::make_unique<SshServer>(temp_.path() / "ssh");
    return ssh_server_->client_options();
}

void MountFixture::fill_leaving(off_t free_bytes)
{
    if (!filling::fill_leaving((mount_point() / "fill").c_str(), free_bytes))
        fail("cannot fill " + mount_point().string());
}

void fill_up(const fs::path &file, long long at_most)
{
    struct statvfs room = {};
    if (statvfs(file.parent_path().c_str(), &room) != 0)
        fail("statvfs " + file.parent_path().string());
    // The whole size of the file system counts here, not its free space, so a large disk is
    // refused even when it is nearly full.
    const long double size = static_cast<long double>(room.f_blocks) * room.f_frsize;
    if (size > at_most)
        throw std::runtime_error("refusing to fill " + file.parent_path().string() + ": its file system holds " +
                                 std::to_string(static_cast<long long>(size)) + " bytes, more than the " +
                                 std::to_string(at_most) + " of the disk meant");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open " + file.string());
    // A write is refused while blocks are still reserved for the writes
    // before it, which the flush may then leave unused: again, until none
    // is left.
    bool full = false;
    // A round counts only if the writes, the flush and the fresh statvfs all succeed and no block
    // is left; otherwise the next one appends more. After 16 rounds the test fails instead of
    // looping forever.
    for (int round = 0; round < 16 && !full; ++round)
        full = filling::write_until_refused(fd) && syncfs(fd) == 0 && fstatvfs(fd, &room) == 0 && room.f_bavail == 0;
    close(fd);
    if (!full)
        fail("cannot fill the file system of " + file.string() + ": " + std::to_string(room.f_bavail) +
             " blocks still available");
}

void MountFixture::fill_inodes()
{
    for (int i = 0;; ++i) {
        const fs::path file = mount_point() / ("f" + std::to_string(i));
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Empty files take an inode each but no data blocks of their own, so ENOSPC is the
        // expected end of the loop.
        if (fd < 0 && errno == ENOSPC)
            return;
        // Any other error fails the test, and so does a file system that still accepts a file
        // after f0 to f99999: its inodes are too many to use up this way.
        if (fd < 0 || i == 100000)
            fail("cannot use up the inodes of " + mount_point().string());
        close(fd);
    }
}

} // namespace support
