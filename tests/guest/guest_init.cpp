// SPDX-License-Identifier: GPL-2.0-or-later
// The first and only process of a machine that the suite boots, for the
// kernel tests (kernel_test.cpp) and the drivers tests (drivers_test.cpp):
// /init of an initramfs that holds it, the static program as
// /test_largefiles, the modules to load in /modules (named in the order to
// load them), any images to mount in /images, and the steps to take in
// /steps.  The steps and the lines that the init writes on the console for
// the host are guest_protocol.h's, which says what each does.  A run still
// going after its SECONDS is killed and its mount left alone: it is a wait
// in the kernel, which a sync would join, so the machine then powers off
// without one.  No udev runs here: libdevmapper (DM_DISABLE_UDEV) makes its
// device nodes itself.  Built static, like the program, for the program's
// machine.

#include "filling.h"
#include "guest_console.h"

#include <algorithm>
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
using guest::Key;
using guest::report;

// The handshake's numbers, which <linux/nbd.h> leaves to user space.
constexpr std::uint32_t client_fixed_newstyle = 1;
constexpr std::uint32_t client_no_zeroes = 2;
constexpr std::uint32_t option_export_name = 1;

// Waits for `path` to appear, appearing_seconds at most.
void wait_for(const std::string &path)
{
    guest::wait_until(guest::appearing_seconds, [&path] {
        struct stat st = {};
        return stat(path.c_str(), &st) == 0;
    });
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
    if (!guest::wait_until(
            10, [&] { return mount(device.c_str(), dir.c_str(), type.c_str(), flags, data.c_str()) == 0; }, 0.1)) {
        error("mount " + source + " (" + type + ", " + options + ") on " + dir);
        return false;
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
    wait_for("/sys/class/net/" + interface);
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

// Starts the program command[0] (a full path) with the words after it as
// its arguments, its standard output into `output` where given; its pid,
// or -1 when it could not fork.
pid_t start_child(const std::vector<std::string> &command, const char *output = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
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
        error("fork for " + command[0]);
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
    wait_for("/sys/class/net/eth0");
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
void attach_nbd(const guest::Nbd &step, std::vector<int> &attached)
{
    const std::string &device = step.device;
    const std::string &address = step.address;
    const std::string port = std::to_string(step.port);
    const std::string &name = step.name;
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(step.port));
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
    guest::wait_until(guest::appearing_seconds, [nbd, size] {
        std::uint64_t seen = 0;
        return ioctl(nbd, BLKGETSIZE64, &seen) == 0 && seen == size;
    });
}

// Runs the set-up command `command` on to its end, within `seconds`, its
// standard output into `output` where given; whether it exited 0.
bool execute(int seconds, const std::vector<std::string> &command, const char *output = nullptr)
{
    const pid_t pid = start_child(command, output);
    if (pid < 0)
        return false;
    int status = 0;
    const auto reaped = [pid, &status] { return waitpid(pid, &status, WNOHANG) != 0; };
    if (!guest::wait_until(seconds, reaped)) {
        kill(pid, SIGKILL);
        // A command stuck in the kernel does not die of SIGKILL: it is left
        // there, with where it waits, and the boot goes on to say so rather
        // than wait for it for good.
        if (!guest::wait_until(10, reaped)) {
            const std::string proc = "/proc/" + std::to_string(pid);
            std::string stack = guest::contents_of(proc + "/stack");
            std::replace(stack.begin(), stack.end(), '\n', ' ');
            errno = ETIMEDOUT;
            error(command[0] + " did not end within " + std::to_string(seconds) + " s, nor once killed: it waits in " +
                  guest::contents_of(proc + "/wchan") + " (" + stack + ")");
            return false;
        }
        errno = ETIMEDOUT;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(command[0] + " ended with status " + std::to_string(status));
        return false;
    }
    return true;
}

// What a command wrote, or "" when it failed.
std::string output_of(int seconds, const std::vector<std::string> &command)
{
    const char *const output = "/results/command.out";
    return execute(seconds, command, output) ? guest::contents_of(output) : "";
}

// The words of the first line that `dmsetup ARGUMENTS` writes.
std::vector<std::string> dmsetup(const std::string &arguments)
{
    // Within the bound of a report step, 30 s.
    const std::string text = output_of(30, guest::words_of("/sbin/dmsetup " + arguments));
    return guest::words_of(text.substr(0, text.find('\n')));
}

// A thin pool's table is "START LENGTH thin-pool METADATA DATA BLOCK ...",
// the block in sectors; its status "START LENGTH thin-pool TRANSACTION
// METADATA_USED/METADATA_TOTAL DATA_USED/DATA_TOTAL ..." in blocks.  The
// pool's free blocks written on the thin volume `device`, from its start
// (whose blocks are the pool's blocks, aligned), each block once.
void fill_pool(const guest::FillPool &step)
{
    const std::string &pool = step.pool;
    const std::string &device = step.device;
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
void fill_leaving(const guest::FillLeaving &step)
{
    if (!mount_on(step.source, "/fill", step.type, step.options))
        return;
    const std::string path = "/fill/" + step.name;
    if (!filling::fill_leaving(path.c_str(), step.bytes))
        error("fill " + path);
    if (umount("/fill") != 0)
        error("umount /fill");
}

void fill(const guest::Fill &step)
{
    if (!mount_on(step.source, "/fill", step.type, step.options))
        return;
    const std::string path = "/fill/" + step.name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, step.size) != 0)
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
    report(name, Key::device, std::to_string(std::strtoull(sectors.c_str(), nullptr, 10) * 512));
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
    report(name, Key::image,
           "state=" + std::to_string(field(0x3a, 2)) + " errors=" + std::to_string(field(0x194, 4)) +
               " recovery=" + ((field(0x60, 4) & incompat_recover) != 0 ? "1" : "0"));
}

void take_steps(const std::string &steps, std::vector<int> &attached, bool &may_sync);

// How long the host may take to answer: it fills a small disk.
constexpr int host_answer_seconds = 60;

// Asks the host, at 10.0.2.2:`port`, to fill the disk of run `name`
// ("NAME\n"), and waits for its answer, "filled\n".
void ask_host_to_fill(const std::string &name, int port)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound = {host_answer_seconds, 0};
    sockaddr_in host = {};
    host.sin_family = AF_INET;
    host.sin_port = htons(static_cast<std::uint16_t>(port));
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
bool run(const guest::Run &step, std::vector<int> &attached, bool &may_sync)
{
    const std::string &name = step.name;
    const std::string &source = step.source;
    const std::string dir = "/mnt/" + name;
    if (!mount_on(source, dir, step.type, step.options))
        return true;
    guest::report_hex(name, Key::mounted, mount_line(dir));
    if (source.rfind("/dev/", 0) == 0)
        print_device_size(name, source);
    guest::Hold hold;
    if (step.hold_call >= 0) {
        hold.call = step.hold_call;
        hold.entry = step.hold_entry;
        const int port = step.hold_port;
        hold.then = [&name, port] { ask_host_to_fill(name, port); };
    }
    guest::Look look;
    look.at = step.look_at;
    if (!step.look_steps.empty()) {
        const std::string steps = guest::contents_of(step.look_steps);
        look.then = [steps, &attached, &may_sync] { take_steps(steps, attached, may_sync); };
    }
    if (!guest::run_program(name, dir, step.seconds, static_cast<rlim_t>(step.limit), hold, look))
        return false;
    if (umount(dir.c_str()) != 0)
        error("umount " + dir);
    else if (is_image(source) && step.type == "ext4")
        print_superblock(name, source);
    return true;
}

// Takes each step, as its type says.
struct Taker {
    std::vector<int> &attached;
    bool &may_sync;

    void operator()(const guest::Net &) const { set_up_network(); }
    void operator()(const guest::Ifup &s) const { interface_up(s.interface, s.address); }
    void operator()(const guest::Mount &s) const { mount_on(s.source, s.dir, s.type, s.options); }
    void operator()(const guest::Write &s) const { write_text(s.file, s.text); }
    void operator()(const guest::Spawn &s) const { start_child(s.command); }
    void operator()(const guest::Sleep &s) const { usleep(static_cast<useconds_t>(s.seconds) * 1000000U); }
    void operator()(const guest::Nbd &s) const { attach_nbd(s, attached); }
    void operator()(const guest::Exec &s) const { execute(s.seconds, s.command); }
    void operator()(const guest::Report &s) const
    {
        guest::report_hex(s.name, Key::state, output_of(s.seconds, s.command));
    }
    void operator()(const guest::FillPool &s) const { fill_pool(s); }
    void operator()(const guest::Fill &s) const { fill(s); }
    void operator()(const guest::FillLeaving &s) const { fill_leaving(s); }
    void operator()(const guest::Run &s) const { may_sync = run(s, attached, may_sync) && may_sync; }
};

void take_steps(const std::string &steps, std::vector<int> &attached, bool &may_sync)
{
    for (std::size_t start = 0; start < steps.size();) {
        std::size_t end = steps.find('\n', start);
        if (end == std::string::npos)
            end = steps.size();
        const std::string line = steps.substr(start, end - start);
        start = end + 1;
        if (guest::words_of(line).empty())
            continue;
        guest::Step step;
        if (guest::read_step(line, step)) {
            std::visit(Taker{attached, may_sync}, step);
        } else {
            errno = EINVAL;
            error("step " + line);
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

    report("", Key::end);
    if (may_sync)
        sync();
    reboot(RB_POWER_OFF);
    // A machine that cannot power off stops here; the harness stops it.
    for (;;)
        pause();
}
