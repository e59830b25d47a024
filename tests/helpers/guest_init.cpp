// SPDX-License-Identifier: GPL-2.0-or-later
// The first and only process of a machine that the suite boots, for the
// kernel tests (kernel_test.cpp) and the drivers tests (drivers_test.cpp):
// /init of an initramfs that holds it, the static program as
// /test_largefiles, the modules to load in /modules (named in the order to
// load them), any images to mount in /images, and the steps to take in
// /steps, one a line, words separated by spaces ("-" for an empty word):
//     net                              lo, and eth0 as 10.0.2.15/24 behind 10.0.2.2
//     ifup INTERFACE ADDRESS           an interface up, with ADDRESS/24
//     mount SOURCE DIR TYPE OPTIONS    a mount that a server in the guest needs
//     write FILE TEXT                  TEXT and a newline into FILE (a setting in /proc)
//     spawn PROGRAM ARGUMENT...        a server in the guest, left running
//     sleep SECONDS                    (a server's grace period)
//     nbd DEVICE ADDRESS PORT EXPORT   attach an NBD export to DEVICE
//     exec SECONDS PROGRAM ARGUMENT... run a set-up command, which must exit 0
//     report SECONDS NAME PROGRAM ARGUMENT...  the same, its output on the console
//                                      as NAME's state (a pool's status after a run)
//     fillpool POOL DEVICE             write to DEVICE, a thin volume of the
//                                      dm-thin pool POOL, as much as the pool
//                                      has free: no more, so that no write fails
//     fill SOURCE TYPE OPTIONS NAME SIZE  mount, size a file NAME, unmount
//     fill-leaving SOURCE TYPE OPTIONS NAME BYTES
//                                      mount, write a file NAME until the file
//                                      system is full and cut it back to leave
//                                      BYTES, unmount
//     run NAME SOURCE TYPE OPTIONS SECONDS [limit=BYTES] [hold=CALL,ENTRY,PORT]
//                                      mount, run the program there: under a
//                                      file-size limit of BYTES; held at its
//                                      ENTRYth entry to system call CALL until
//                                      the host, asked at 10.0.2.2:PORT, has
//                                      filled its disk
//                                      [look=AT[,STEPS]]
//                                      and AT seconds into the run, report
//                                      the call it is in and take the steps
//                                      of the file STEPS while it goes on
// A SOURCE is a device (waited for), an image of /images (attached to a
// free loop device, which lets go of it at the unmount), or a share's or
// a memory file system's source; OPTIONS are mount(2)'s option string as
// given, but for a leading "ro", which mounts read-only.  A run mounts its
// SOURCE on /mnt/NAME, and runs the program there with its streams to
// files.  A run still going after SECONDS is killed and its mount left
// alone: it is a wait in the kernel, which a sync would join, so the
// machine then powers off without one.  No udev runs here: libdevmapper
// (DM_DISABLE_UDEV) makes its device nodes itself.  What each run did goes
// on the console (guest_console.h):
//     @@ uname MACHINE RELEASE
//     @@ NAME status N             (or: signal N, or: running)
//     @@ NAME seconds S            (from fork to exit, or to the kill)
//     @@ NAME mounted HEX          (its mount's line of /proc/mounts)
//     @@ NAME device BYTES         (a device's size, from /sys/dev/block: which disk it is)
//     @@ NAME syscall NUMBER ...   (a run still going at SECONDS: /proc/PID/syscall, the call it waits in)
//     @@ NAME waited NUMBER ...    (a run looked at, at AT: the same, or "running" when in none)
//     @@ NAME state HEX            (what a report step's command wrote)
//     @@ NAME out HEX / err HEX    (its streams)
//     @@ NAME left HEX             (the names left in its directory, one a line)
//     @@ NAME file SIZE, nonzero OFFSET=BYTE ..., cut
//                                  (the test file, as guest_console.h says)
//     @@ NAME image state=S errors=N recovery=R
//                                  (an ext4 image's superblock once unmounted:
//                                  s_state, s_error_count, and whether its
//                                  journal still needs recovery)
//     @@ error TEXT
//     @@ end
// Built static, like the program, for the program's machine.

#include "guest_console.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/nbd.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using guest::error;
using guest::now;

// The handshake's numbers, which <linux/nbd.h> leaves to user space.
constexpr std::uint32_t client_fixed_newstyle = 1;
constexpr std::uint32_t client_no_zeroes = 2;
constexpr std::uint32_t option_export_name = 1;

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word == "-" ? "" : word);
            word.clear();
        }
    }
    return words;
}

void wait_for(const std::string &device)
{
    const double end = now() + 30;
    struct stat st = {};
    while (stat(device.c_str(), &st) != 0 && now() < end)
        usleep(10000);
}

// `image` on a free loop device, which lets go of it when the file system
// on it is unmounted, or once `loop` is closed without a mount: the
// device, or "" when it could not be attached.
std::string attach_loop(const std::string &image, int &loop)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        close(control);
    if (number < 0) {
        error("a free loop device for " + image);
        return "";
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    loop_info64 info = {};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    const bool attached =
        loop >= 0 && file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0 && ioctl(loop, LOOP_SET_STATUS64, &info) == 0;
    if (!attached)
        error("attach " + image + " to " + device);
    if (file >= 0)
        close(file);
    return attached ? device : "";
}

bool is_image(const std::string &source)
{
    return source.rfind("/images/", 0) == 0;
}

// Mounts, retrying for a while: a disk or a virtio channel may still be
// appearing.  An image is mounted through a loop device; a leading "ro" of
// the options mounts read-only.
bool mount_on(const std::string &source, const std::string &dir, const std::string &type, const std::string &options)
{
    std::string device = source;
    int loop = -1;
    if (source.rfind("/dev/", 0) == 0)
        wait_for(source);
    else if (is_image(source))
        device = attach_loop(source, loop);
    // Held until mounted: the loop device lets go of its image once closed.
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                close(fd);
        }
    } closer{loop};
    if (device.empty())
        return false;
    unsigned long flags = 0;
    std::string data = options;
    if (data == "ro" || data.rfind("ro,", 0) == 0) {
        flags |= MS_RDONLY;
        data.erase(0, data.size() > 2 ? 3 : 2);
    }
    mkdir(dir.c_str(), 0755);
    const double end = now() + 10;
    while (mount(device.c_str(), dir.c_str(), type.c_str(), flags, data.c_str()) != 0) {
        if (now() >= end) {
            error("mount " + source + " (" + type + ", " + options + ") on " + dir);
            return false;
        }
        usleep(100000);
    }
    return true;
}

bool set_address(int sock, const char *interface, unsigned long request, const char *address)
{
    ifreq request_data = {};
    std::strncpy(request_data.ifr_name, interface, IFNAMSIZ - 1);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(&request_data.ifr_addr, &in, sizeof in);
    return ioctl(sock, request, &request_data) == 0;
}

bool bring_up(int sock, const char *interface)
{
    ifreq request = {};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

void interface_up(const std::string &interface, const std::string &address)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const double end = now() + 30;
    struct stat st = {};
    while (stat(("/sys/class/net/" + interface).c_str(), &st) != 0 && now() < end)
        usleep(10000);
    if (sock < 0 || !set_address(sock, interface.c_str(), SIOCSIFADDR, address.c_str()) ||
        !set_address(sock, interface.c_str(), SIOCSIFNETMASK, "255.255.255.0") || !bring_up(sock, interface.c_str()))
        error("bring up " + interface + " as " + address);
    if (sock >= 0)
        close(sock);
}

// As `echo` writes it: the kernel takes some settings only with their
// newline.
void write_text(const std::string &path, const std::string &setting)
{
    const std::string text = setting + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        error("write " + setting + " into " + path);
    if (fd >= 0)
        close(fd);
}

// Starts the program words[first] (a full path) with the words after it
// as its arguments, its standard output into `output` where given; its
// pid, or -1 when it could not fork.
pid_t start_child(const std::vector<std::string> &words, std::size_t first, const char *output = nullptr)
{
    std::vector<char *> argv;
    for (std::size_t i = first; i < words.size(); ++i)
        argv.push_back(const_cast<char *>(words[i].c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (output != nullptr) {
            const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        error("fork for " + words[first]);
    return pid;
}

// qemu's user network: the guest is 10.0.2.15, the host 10.0.2.2.
void set_up_network()
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || !bring_up(sock, "lo")) {
        error("lo");
        return;
    }
    const double end = now() + 30;
    struct stat st = {};
    while (stat("/sys/class/net/eth0", &st) != 0 && now() < end)
        usleep(10000);
    if (!set_address(sock, "eth0", SIOCSIFADDR, "10.0.2.15") ||
        !set_address(sock, "eth0", SIOCSIFNETMASK, "255.255.255.0") || !bring_up(sock, "eth0")) {
        error("eth0");
        close(sock);
        return;
    }
    rtentry route = {};
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    std::memcpy(&route.rt_dst, &any, sizeof any);
    std::memcpy(&route.rt_genmask, &any, sizeof any);
    sockaddr_in gateway = any;
    inet_pton(AF_INET, "10.0.2.2", &gateway.sin_addr);
    std::memcpy(&route.rt_gateway, &gateway, sizeof gateway);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ioctl(sock, SIOCADDRT, &route) != 0)
        error("default route");
    close(sock);
}

bool read_all(int fd, void *data, std::size_t size)
{
    auto *bytes = static_cast<unsigned char *>(data);
    while (size > 0) {
        const ssize_t count = read(fd, bytes, size);
        if (count <= 0)
            return false;
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

std::uint64_t big_endian(const unsigned char *bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

void put_big_endian(std::string &out, std::uint64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i)
        out += static_cast<char>(value >> (8 * i) & 0xff);
}

// The NBD client, as the kernel leaves it to user space: the fixed-newstyle
// handshake for EXPORT, then the socket handed to DEVICE, served by a child
// in NBD_DO_IT until the end.
void attach_nbd(const std::string &device, const std::string &address, const std::string &port, const std::string &name,
                std::vector<int> &attached)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        error("connect to NBD server " + address + ":" + port);
        return;
    }
    unsigned char greeting[18];
    if (!read_all(sock, greeting, sizeof greeting) || std::memcmp(greeting, "NBDMAGICIHAVEOPT", 16) != 0) {
        error("NBD greeting");
        return;
    }
    std::string request;
    put_big_endian(request, client_fixed_newstyle | client_no_zeroes, 4);
    request += "IHAVEOPT";
    put_big_endian(request, option_export_name, 4);
    put_big_endian(request, name.size(), 4);
    request += name;
    unsigned char reply[10];
    if (write(sock, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !read_all(sock, reply, sizeof reply)) {
        error("NBD export " + name);
        return;
    }
    const std::uint64_t size = big_endian(reply, 8);
    const std::uint64_t flags = big_endian(reply + 8, 2);
    wait_for(device);
    const int nbd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (nbd < 0 || ioctl(nbd, NBD_SET_BLKSIZE, 4096UL) != 0 || ioctl(nbd, NBD_SET_SIZE, size) != 0 ||
        ioctl(nbd, NBD_SET_FLAGS, flags) != 0 || ioctl(nbd, NBD_SET_SOCK, sock) != 0) {
        error("set up " + device);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        ioctl(nbd, NBD_DO_IT);
        _exit(0);
    }
    attached.push_back(nbd);
    // The device has its size once NBD_DO_IT runs.
    const double end = now() + 30;
    std::uint64_t seen = 0;
    while ((ioctl(nbd, BLKGETSIZE64, &seen) != 0 || seen != size) && now() < end)
        usleep(10000);
}

// Runs the set-up command of words[first] on to its end, within
// words[1] seconds, its standard output into `output` where given;
// whether it exited 0.
bool execute(const std::vector<std::string> &words, std::size_t first = 2, const char *output = nullptr)
{
    const pid_t pid = start_child(words, first, output);
    if (pid < 0)
        return false;
    const double end = now() + std::atof(words[1].c_str());
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            errno = ETIMEDOUT;
            break;
        }
        usleep(10000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(words[first] + " ended with status " + std::to_string(status));
        return false;
    }
    return true;
}

// What a command wrote, or "" when it failed.
std::string output_of(const std::vector<std::string> &words, std::size_t first)
{
    const char *const output = "/results/command.out";
    return execute(words, first, output) ? guest::contents_of(output) : "";
}

// The words of the first line that `dmsetup ARGUMENTS` writes.
std::vector<std::string> dmsetup(const std::string &arguments)
{
    // As a report step's words: its bound, 30 s, second.
    const std::string text = output_of(words_of("dmsetup 30 /sbin/dmsetup " + arguments), 2);
    return words_of(text.substr(0, text.find('\n')));
}

// A thin pool's table is "START LENGTH thin-pool METADATA DATA BLOCK ...",
// the block in sectors; its status "START LENGTH thin-pool TRANSACTION
// METADATA_USED/METADATA_TOTAL DATA_USED/DATA_TOTAL ..." in blocks.  The
// pool's free blocks written on the thin volume `device`, from its start
// (whose blocks are the pool's blocks, aligned), each block once.
void fill_pool(const std::string &pool, const std::string &device)
{
    const std::vector<std::string> table = dmsetup("table " + pool);
    const std::vector<std::string> status = dmsetup("status " + pool);
    if (table.size() < 6 || status.size() < 6 || status[5].find('/') == std::string::npos) {
        errno = EINVAL;
        error("the table and status of pool " + pool);
        return;
    }
    const std::size_t block = std::strtoul(table[5].c_str(), nullptr, 10) * 512;
    const long long used = std::atoll(status[5].c_str());
    const long long total = std::atoll(status[5].c_str() + status[5].find('/') + 1);
    const std::string data(block, 'f');
    const int fd = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    for (long long i = 0; fd >= 0 && i < total - used; ++i)
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            error("fill pool " + pool + " through " + device);
            break;
        }
    if (fd < 0 || fdatasync(fd) != 0)
        error("fill pool " + pool + " through " + device);
    if (fd >= 0)
        close(fd);
}

// A file in the mounted SOURCE that takes all the space of its file system
// but BYTES: written until the file system is full, then cut back.
void fill_leaving(const std::vector<std::string> &words)
{
    if (!mount_on(words[1], "/fill", words[2], words[3]))
        return;
    const std::string path = "/fill/" + words[4];
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    static const std::string block(65536, 'x');
    for (std::size_t size : {block.size(), std::size_t{1024}})
        while (fd >= 0 && write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    const off64_t filled = fd < 0 ? -1 : lseek64(fd, 0, SEEK_END);
    // Blocks freed in a journal transaction are reusable only once it commits.
    if (fd < 0 || fsync(fd) != 0 || ftruncate64(fd, filled - std::atoll(words[5].c_str())) != 0 || fsync(fd) != 0 ||
        syncfs(fd) != 0)
        error("fill " + path);
    if (fd >= 0)
        close(fd);
    if (umount("/fill") != 0)
        error("umount /fill");
}

void fill(const std::vector<std::string> &words)
{
    if (!mount_on(words[1], "/fill", words[2], words[3]))
        return;
    const std::string path = "/fill/" + words[4];
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, std::atoll(words[5].c_str())) != 0)
        error("size " + path);
    close(fd);
    if (umount("/fill") != 0)
        error("umount /fill");
}

// The line of /proc/mounts for `dir`: the options the kernel took.
std::string mount_line(const std::string &dir)
{
    const std::string mounts = guest::contents_of("/proc/mounts");
    const std::string field = " " + dir + " ";
    const std::size_t at = mounts.find(field);
    if (at == std::string::npos)
        return "";
    const std::size_t start = mounts.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return mounts.substr(begin, mounts.find('\n', at) - begin + 1);
}

// The size of the block device `device` in bytes, as its kernel has it,
// in 512-byte sectors whatever its block size (by its number: a
// device-mapper device's name is not the kernel's).
void print_device_size(const std::string &name, const std::string &device)
{
    struct stat st = {};
    if (stat(device.c_str(), &st) != 0) {
        error("stat " + device);
        return;
    }
    const std::string path =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/size";
    const std::string sectors = guest::contents_of(path);
    if (sectors.empty() || sectors.find_first_not_of("0123456789\n") != std::string::npos) {
        errno = EINVAL;
        error("read " + path);
        return;
    }
    std::printf("@@ %s device %llu\n", name.c_str(), std::strtoull(sectors.c_str(), nullptr, 10) * 512);
}

// What the kernel left in the superblock of the ext4 image `image`, once
// unmounted: the images live in the guest's memory and end with it, and
// the guest has no e2fsck of its architecture, so this is what is checked
// of them.  The fields are little-endian on every machine.
void print_superblock(const std::string &name, const std::string &image)
{
    unsigned char block[1024];
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && pread(fd, block, sizeof block, 1024) == static_cast<ssize_t>(sizeof block);
    if (fd >= 0)
        close(fd);
    if (!read) {
        error("read the superblock of " + image);
        return;
    }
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

void take_steps(const std::string &steps, std::vector<int> &attached, bool &may_sync);

// How long the host may take to answer: it fills a small disk.
constexpr int host_answer_seconds = 60;

// Asks the host, at 10.0.2.2:`port`, to fill the disk of run `name`
// ("NAME\n"), and waits for its answer, "filled\n".
void ask_host_to_fill(const std::string &name, const std::string &port)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound = {host_answer_seconds, 0};
    sockaddr_in host = {};
    host.sin_family = AF_INET;
    host.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
    inet_pton(AF_INET, "10.0.2.2", &host.sin_addr);
    const std::string request = name + "\n";
    char answer[64] = {};
    std::size_t got = 0;
    if (sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
        connect(sock, reinterpret_cast<sockaddr *>(&host), sizeof host) == 0 &&
        write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        ssize_t count = 0;
        while (got < sizeof answer - 1 && std::memchr(answer, '\n', got) == nullptr &&
               (count = read(sock, answer + got, sizeof answer - 1 - got)) > 0)
            got += static_cast<std::size_t>(count);
    }
    if (std::strcmp(answer, "filled\n") != 0)
        error("the host did not fill the disk of " + name + " (it answered \"" + std::string(answer, got) + "\")");
    if (sock >= 0)
        close(sock);
}

// Runs the program on the mounted SOURCE; false when it had to be killed.
bool run(const std::vector<std::string> &words, std::vector<int> &attached, bool &may_sync)
{
    const std::string &name = words[1];
    const std::string &source = words[2];
    const std::string dir = "/mnt/" + name;
    if (!mount_on(source, dir, words[3], words[4]))
        return true;
    guest::print_hex(name.c_str(), "mounted", mount_line(dir));
    if (source.rfind("/dev/", 0) == 0)
        print_device_size(name, source);
    rlim_t limit = 0;
    guest::Hold hold;
    guest::Look look;
    for (std::size_t i = 6; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (word.rfind("limit=", 0) == 0) {
            limit = std::strtoull(word.c_str() + 6, nullptr, 10);
        } else if (word.rfind("hold=", 0) == 0) {
            // CALL,ENTRY,PORT
            const std::size_t first = word.find(',');
            const std::size_t second = word.find(',', first + 1);
            hold.call = std::atol(word.c_str() + 5);
            hold.entry = std::atoi(word.c_str() + first + 1);
            const std::string port = word.substr(second + 1);
            hold.then = [&name, port] { ask_host_to_fill(name, port); };
        } else if (word.rfind("look=", 0) == 0) {
            // AT[,STEPS]
            look.at = std::atof(word.c_str() + 5);
            const std::size_t comma = word.find(',');
            if (comma != std::string::npos) {
                const std::string steps = guest::contents_of(word.substr(comma + 1));
                look.then = [steps, &attached, &may_sync] { take_steps(steps, attached, may_sync); };
            }
        } else {
            errno = EINVAL;
            error("the run " + name + "'s word " + word);
        }
    }
    if (!guest::run_program(name, dir, std::atof(words[5].c_str()), limit, hold, look))
        return false;
    if (umount(dir.c_str()) != 0)
        error("umount " + dir);
    else if (is_image(source) && words[3] == "ext4")
        print_superblock(name, source);
    return true;
}

void take_steps(const std::string &steps, std::vector<int> &attached, bool &may_sync)
{
    for (std::size_t start = 0; start < steps.size();) {
        std::size_t end = steps.find('\n', start);
        if (end == std::string::npos)
            end = steps.size();
        const std::vector<std::string> words = words_of(steps.substr(start, end - start));
        start = end + 1;
        if (words.empty())
            continue;
        const std::string &step = words[0];
        if (step == "net" && words.size() == 1) {
            set_up_network();
        } else if (step == "ifup" && words.size() == 3) {
            interface_up(words[1], words[2]);
        } else if (step == "mount" && words.size() == 5) {
            mount_on(words[1], words[2], words[3], words[4]);
        } else if (step == "write" && words.size() == 3) {
            write_text(words[1], words[2]);
        } else if (step == "spawn" && words.size() >= 2) {
            start_child(words, 1);
        } else if (step == "sleep" && words.size() == 2) {
            usleep(static_cast<useconds_t>(std::atof(words[1].c_str()) * 1e6));
        } else if (step == "nbd" && words.size() == 5) {
            attach_nbd(words[1], words[2], words[3], words[4], attached);
        } else if (step == "exec" && words.size() >= 3) {
            execute(words);
        } else if (step == "report" && words.size() >= 4) {
            guest::print_hex(words[2].c_str(), "state", output_of(words, 3));
        } else if (step == "fillpool" && words.size() == 3) {
            fill_pool(words[1], words[2]);
        } else if (step == "fill" && words.size() == 6) {
            fill(words);
        } else if (step == "fill-leaving" && words.size() == 6) {
            fill_leaving(words);
        } else if (step == "run" && words.size() >= 6 && words.size() <= 9) {
            may_sync = run(words, attached, may_sync) && may_sync;
        } else {
            errno = EINVAL;
            error("step " + step);
        }
    }
}

} // namespace

int main()
{
    guest::start_machine();
    setenv("DM_DISABLE_UDEV", "1", 1);
    // The console, which the init keeps open for its children.
    setenv("LVM_SUPPRESS_FD_WARNINGS", "1", 1);

    std::vector<int> attached;
    bool may_sync = true;
    take_steps(guest::contents_of("/steps"), attached, may_sync);
    for (const int nbd : attached)
        ioctl(nbd, NBD_DISCONNECT);

    std::printf("@@ end\n");
    std::fflush(stdout);
    if (may_sync)
        sync();
    reboot(RB_POWER_OFF);
    // A machine that cannot power off stops here; the harness stops it.
    for (;;)
        pause();
}
