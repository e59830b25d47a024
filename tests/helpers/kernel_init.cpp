// SPDX-License-Identifier: GPL-2.0-or-later
// The first and only process of a machine booted by the kernel tests
// (kernel_test.cpp): /init of an initramfs that holds it, the static
// program as /test_largefiles, an ext4 image as /ext4.img and the modules
// that ext4 on a loop device needs in /modules, named in the order to load
// them.  Built static for the same machine as the program.
//
// It runs the program three times, each in a directory of its own: on a
// tmpfs, on the ext4 image mounted through a loop device, and once more on
// a tmpfs with a file-size limit of 1 GiB, the run that must fail (so that
// a harness that saw every run pass has seen a failure reported too).
// Each run's standard output and standard error go to files, and what a
// run leaves in its directory is listed afterwards.  Then everything is
// written on the console, hex-encoded so that the console cannot change a
// byte of it (guest_console.h), in lines the harness picks out of the kernel's own:
//     @@ uname MACHINE RELEASE
//     @@ RUN status N             (or: signal N)
//     @@ RUN out HEX              (64 bytes a line, none for an empty stream)
//     @@ RUN err HEX
//     @@ RUN left HEX             (the names left, one a line)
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
using guest::names_in;
using guest::print_hex;

// Runs the program in `dir`, its streams to files in /results, and writes
// what it did on the console.
void run_program(const char *run, const char *dir, bool limit_file_size)
{
    const std::string out = std::string("/results/") + run + ".out";
    const std::string err = std::string("/results/") + run + ".err";
    const pid_t pid = fork();
    if (pid < 0) {
        error("fork");
        return;
    }
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || chdir(dir) != 0)
            _exit(126);
        if (limit_file_size) {
            const rlimit limit = {0x40000000, 0x40000000};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execl("/test_largefiles", "test_largefiles", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        error("waitpid");
        return;
    }
    if (WIFEXITED(status))
        std::printf("@@ %s status %d\n", run, WEXITSTATUS(status));
    else
        std::printf("@@ %s signal %d\n", run, WTERMSIG(status));
    print_hex(run, "out", contents_of(out));
    print_hex(run, "err", contents_of(err));
    std::string left;
    for (const std::string &name : names_in(dir))
        left += name + "\n";
    print_hex(run, "left", left);
}

// The ext4 image on a free loop device, mounted at /ext4.
bool mount_ext4_image()
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
        error("a free loop device");
        return false;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int image = open("/ext4.img", O_RDWR | O_CLOEXEC);
    if (loop < 0 || image < 0 || ioctl(loop, LOOP_SET_FD, image) != 0) {
        error("attach /ext4.img to " + device);
        return false;
    }
    if (mount(device.c_str(), "/ext4", "ext4", 0, "") != 0) {
        error("mount " + device + " on /ext4");
        return false;
    }
    return true;
}

} // namespace

int main()
{
    // Mount points and /results come in the initramfs.
    mount("proc", "/proc", "proc", 0, "");
    mount("sysfs", "/sys", "sysfs", 0, "");
    mount("devtmpfs", "/dev", "devtmpfs", 0, "");
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        dup2(console, 1);
        dup2(console, 2);
    }
    std::printf("\n");

    utsname name = {};
    uname(&name);
    std::printf("@@ uname %s %s\n", name.machine, name.release);

    for (const std::string &module : names_in("/modules")) {
        const std::string path = "/modules/" + module;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
            error("load " + path);
        close(fd);
    }

    // The file is 5 GiB long but sparse: the tmpfs only needs room for the
    // size.
    if (mount("tmpfs", "/tmpfs", "tmpfs", 0, "size=6g") == 0)
        run_program("tmpfs", "/tmpfs", false);
    else
        error("mount tmpfs");
    if (mount_ext4_image()) {
        run_program("ext4", "/ext4", false);
        if (umount("/ext4") != 0)
            error("umount /ext4");
    }
    if (mount("tmpfs", "/limited", "tmpfs", 0, "size=6g") == 0)
        run_program("limited", "/limited", true);
    else
        error("mount tmpfs");

    std::printf("@@ end\n");
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // A machine that cannot power off stops here; the harness stops it.
    for (;;)
        pause();
}
