// SPDX-License-Identifier: GPL-2.0-or-later
// The first and only process of a machine booted by the kernel tests
// (kernel_test.cpp): /init of an initramfs that holds it, the static
// program as /test_largefiles, the runs to make in /runs, the ext4 images
// they mount in /images and the modules that ext4 on a loop device needs
// in /modules, named in the order to load them.  Built static for the same
// machine as the program.
//
// /runs holds one run a line: its name, its file system and what else to
// do, in words:
//     NAME tmpfs|ext4 [ro] [fill-leaving=BYTES] [file-size-limit=BYTES]
// Each run gets a directory of its own: a tmpfs, or the image
// /images/NAME.img mounted through a loop device (read-only with `ro`);
// with fill-leaving, a file `fill` takes all of its space but BYTES; with
// file-size-limit, the program runs under that limit.  Each run's standard
// output and standard error go to files, and what a run leaves in its
// directory is looked at afterwards: the names, and the test file's size
// and non-zero bytes, read from its data extents.  Then everything is
// written on the console, hex-encoded where the console could change a
// byte of it (guest_console.h), in lines the harness picks out of the
// kernel's own:
//     @@ uname MACHINE RELEASE
//     @@ RUN status N             (or: signal N)
//     @@ RUN out HEX              (64 bytes a line, none for an empty stream)
//     @@ RUN err HEX
//     @@ RUN left HEX             (the names left, one a line)
//     @@ RUN file SIZE            (the test file, when one was left)
//     @@ RUN nonzero OFFSET=BYTE ...  (its non-zero bytes, in hex, 8 a line)
//     @@ RUN cut                  (more of it than the bounds below let be read)
//     @@ RUN image state=S errors=N recovery=R
//                                 (an ext4 image's superblock once unmounted:
//                                 s_state, s_error_count, and whether its
//                                 journal still needs recovery)
//     @@ error TEXT               (anything that went wrong here)
//     @@ end
// and the machine is powered off.

#include "guest_console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using guest::contents_of;
using guest::error;

// The bound of one run: each writes a few bytes into a sparse file, or
// fills what little room an image has, in a few seconds on a free core;
// 60 s leaves that core to 16 machines (core_sharing,
// support/booted_machine.h), and the six runs of a program that hangs all
// report within the boot's own bound (kernel_test.cpp).
constexpr double run_seconds = 60;

// `image` on a free loop device, mounted at `dir`.  The device lets go of
// the image when the file system is unmounted.
bool mount_image(const std::string &image, const std::string &dir, unsigned long flags)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        close(control);
    if (number < 0) {
        error("a free loop device");
        return false;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    bool mounted = false;
    if (loop < 0 || file < 0 || ioctl(loop, LOOP_SET_FD, file) != 0 || ioctl(loop, LOOP_SET_STATUS64, &info) != 0)
        error("attach " + image + " to " + device);
    else if (mount(device.c_str(), dir.c_str(), "ext4", flags, "") != 0)
        error("mount " + device + " on " + dir);
    else
        mounted = true;
    if (file >= 0)
        close(file);
    if (loop >= 0)
        close(loop);
    return mounted;
}

// A file `fill` in `dir` that takes all the space of its file system but
// `free_bytes`: written until the file system is full, then cut back.
bool fill_leaving(const std::string &dir, off64_t free_bytes)
{
    const std::string fill = dir + "/fill";
    const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error("open " + fill);
        return false;
    }
    static const std::string block(65536, 'x');
    for (std::size_t size : {block.size(), std::size_t{1024}})
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    const off64_t filled = lseek64(fd, 0, SEEK_END);
    // Blocks freed in a journal transaction are reusable only once it commits.
    const bool done = fsync(fd) == 0 && ftruncate64(fd, filled - free_bytes) == 0 && fsync(fd) == 0 && syncfs(fd) == 0;
    if (!done)
        error("fill " + dir);
    close(fd);
    return done;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = line.find_first_not_of(' ', start)) != std::string::npos) {
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

// What the kernel left in the superblock of the ext4 image `name`, once
// unmounted: the images live in the guest's memory and end with it, and
// the guest has no e2fsck of its architecture, so this is what is checked
// of them.  The fields are little-endian on every machine.
void print_superblock(const std::string &name)
{
    const std::string image = "/images/" + name + ".img";
    unsigned char block[1024];
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, block, sizeof block, 1024) != static_cast<ssize_t>(sizeof block)) {
        error("read the superblock of " + image);
        if (fd >= 0)
            close(fd);
        return;
    }
    close(fd);
    const auto field = [&block](std::size_t at, int bytes) {
        unsigned long value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | block[at + static_cast<std::size_t>(i)];
        return value;
    };
    const unsigned long incompat_recover = 0x4;
    std::printf("@@ %s image state=%lu errors=%lu recovery=%d\n", name.c_str(), field(0x3a, 2), field(0x194, 4),
                (field(0x60, 4) & incompat_recover) != 0 ? 1 : 0);
}

// The run that a line of /runs describes, in its own directory under /mnt.
void make_run(const std::string &line)
{
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 2) {
        errno = EINVAL;
        error("the run " + line);
        return;
    }
    const std::string &name = words[0];
    const std::string dir = "/mnt/" + name;
    unsigned long flags = 0;
    long long free_bytes = -1;
    unsigned long long file_size_limit = 0;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string &word = words[i];
        const std::size_t equals = word.find('=');
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (word == "ro")
            flags |= MS_RDONLY;
        else if (word.rfind("fill-leaving=", 0) == 0)
            free_bytes = std::strtoll(value.c_str(), nullptr, 10);
        else if (word.rfind("file-size-limit=", 0) == 0)
            file_size_limit = std::strtoull(value.c_str(), nullptr, 10);
        else {
            errno = EINVAL;
            error("the run " + line);
            return;
        }
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
        error("mkdir " + dir);
        return;
    }
    if (words[1] == "tmpfs") {
        // The file is 5 GiB long but sparse: the tmpfs only needs room for
        // the size.
        if (mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=6g") != 0) {
            error("mount tmpfs on " + dir);
            return;
        }
    } else if (words[1] == "ext4") {
        if (!mount_image("/images/" + name + ".img", dir, flags))
            return;
    } else {
        errno = EINVAL;
        error("the file system of the run " + line);
        return;
    }
    if ((free_bytes < 0 || fill_leaving(dir, free_bytes)) &&
        !guest::run_program(name, dir, run_seconds, file_size_limit))
        return; // still waiting on its mount, which cannot be let go
    if (umount(dir.c_str()) != 0)
        error("umount " + dir);
    else if (words[1] == "ext4")
        print_superblock(name);
}

} // namespace

int main()
{
    guest::start_machine();

    const std::string runs = contents_of("/runs");
    for (std::size_t start = 0; start < runs.size();) {
        std::size_t end = runs.find('\n', start);
        if (end == std::string::npos)
            end = runs.size();
        if (end > start)
            make_run(runs.substr(start, end - start));
        start = end + 1;
    }

    std::printf("@@ end\n");
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // A machine that cannot power off stops here; the harness stops it.
    for (;;)
        pause();
}
