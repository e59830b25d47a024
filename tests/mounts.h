// SPDX-License-Identifier: GPL-2.0-or-later
// A test fixture with a fresh file system for the program to run on: made
// on an image file through a loop device, through FUSE, as an overlay, in
// memory, or served over SSH by a server of the test's own.  Mounting needs
// root.  The test process lives in a mount namespace of its own (see
// test_main.cpp), so every mount goes away with it even when a test dies,
// and so does every loop device, which clears itself once its last user
// has let go.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace support {

inline sockaddr_in loopback(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

inline bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

class MountFixture : public testing::Test {
public:
    void SetUp() override
    {
        fs::create_directory(mount_point());
        fs::create_directory(store());
    }

    void TearDown() override
    {
        // The innermost mount first: a FUSE mount or an overlay before the
        // directory that it serves.
        for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at)
            if (umount2(at->c_str(), 0) != 0)
                umount2(at->c_str(), MNT_DETACH);
        for (auto server = servers_.rbegin(); server != servers_.rend(); ++server)
            server->stop();
        release_loop_device();
    }

    fs::path image() const { return temp_.path() / "image"; }
    fs::path mount_point() const { return temp_.path() / "mnt"; }
    // What a FUSE file system, an overlay or the SSH server serves at the
    // mount point: the test reads what the program left there, bypassing
    // the mount.
    fs::path store() const { return temp_.path() / "store"; }
    fs::path test_file() const { return mount_point() / "large_file_test.dat"; }

    // Whether an earlier set-up step skipped or failed the test; every
    // later step then does nothing.
    static bool stopped() { return IsSkipped() || HasFatalFailure(); }

    // Runs a set-up command; IMAGE, MNT, STORE and DEVICE in it stand for
    // the image file, the mount point, the store and the loop device.
    void run_tool(const std::vector<std::string> &command)
    {
        std::vector<std::string> argv = command;
        expand(argv);
        if (stopped())
            return;
        const Result result = run_command(argv);
        ASSERT_EQ(result.exit_code, 0) << argv.front() << ": " << result.out << result.err;
    }

    // Mounts on the mount point with a FUSE daemon (`command`, with the
    // words of run_tool) that stays in the foreground until its mount goes.
    // Were it to detach, a test process that dies would leave it running,
    // and with it this mount namespace, its mounts and loop devices; kept
    // here it gets SIGTERM then, and unmounts.
    void mount_fuse(const std::vector<std::string> &command)
    {
        std::vector<std::string> argv = command;
        expand(argv);
        if (stopped())
            return;
        struct stat unmounted = {};
        ASSERT_EQ(stat(mount_point().c_str(), &unmounted), 0);
        const fs::path log = temp_.path() / (fs::path(argv.front()).filename().string() + ".log");
        BackgroundCommand &daemon = servers_.emplace_back(argv, log);
        for (int tick = 0; tick < 1000 && daemon.running(); ++tick) {
            struct stat now = {};
            if (stat(mount_point().c_str(), &now) == 0 && now.st_dev != unmounted.st_dev) {
                mounts_.push_back(mount_point());
                return;
            }
            usleep(10000);
        }
        FAIL() << argv.front() << " did not mount: " << read_file(log);
    }

    // Makes a file system on a sparse image of `size` bytes with `mkfs`.
    void make_file_system(const std::vector<std::string> &mkfs, off_t size)
    {
        if (stopped())
            return;
        const int fd = open(image().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        run_tool(mkfs);
    }

    // Loop-mounts the image on MNT or on STORE.
    void mount_image(const std::string &options = "loop", const std::string &at = "MNT")
    {
        run_tool({"mount", "-o", options, "IMAGE", at});
        if (!stopped())
            mounts_.push_back(at == "STORE" ? store() : mount_point());
    }

    // Mounts a file system that needs no device (tmpfs, ramfs, overlay...).
    void mount_virtual(const char *type, const std::string &options, const fs::path &at)
    {
        if (stopped())
            return;
        ASSERT_EQ(mount(("largefiles-" + std::string(type)).c_str(), at.c_str(), type, 0, options.c_str()), 0)
            << type << ": " << strerror(errno);
        mounts_.push_back(at);
    }

    void mount_tmpfs(const fs::path &at) { mount_virtual("tmpfs", "size=1m", at); }

    // Attaches a loop device, DEVICE, to a new sparse image of `size` bytes
    // in `dir`.  The image loses its name at once and the device clears
    // itself when its last user lets go, so nothing of either is left,
    // whatever happens to the test.
    void attach_loop_device(off_t size, const fs::path &dir)
    {
        if (stopped())
            return;
        std::string name = (dir / "largefiles-image.XXXXXX").string();
        const int image_fd = mkostemp(name.data(), O_CLOEXEC);
        ASSERT_GE(image_fd, 0) << name << ": " << strerror(errno);
        unlink(name.c_str());
        const bool sized = ftruncate(image_fd, size) == 0;
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        // Another process may take the free device first: then ask again.
        for (int attempt = 0; sized && control >= 0 && loop_fd_ < 0 && attempt < 20; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0)
                break;
            const std::string device = "/dev/loop" + std::to_string(number);
            const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
            loop_config config = {};
            config.fd = static_cast<std::uint32_t>(image_fd);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (fd >= 0 && ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                loop_fd_ = fd;
                loop_device_ = device;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        const int saved_errno = errno;
        if (control >= 0)
            close(control);
        image_fd_ = image_fd;
        ASSERT_TRUE(sized) << "cannot size the image in " << dir;
        ASSERT_GE(loop_fd_, 0) << "no loop device for the image: " << strerror(saved_errno);
    }

    // The disk space that the loop device's image takes.
    std::uintmax_t image_disk_usage() const
    {
        struct stat image = {};
        return fstat(image_fd_, &image) == 0 ? std::uintmax_t(image.st_blocks) * 512 : 0;
    }

    // A directory for an image of `bytes` bytes that really get written:
    // on a disk, never in memory, with the space free.
    void find_disk_space(std::uintmax_t bytes, fs::path &dir)
    {
        std::string reasons;
        for (const fs::path &candidate : {fs::path("/var/tmp"), fs::temp_directory_path()}) {
            struct statfs file_system = {};
            struct statvfs space = {};
            if (statfs(candidate.c_str(), &file_system) != 0 || statvfs(candidate.c_str(), &space) != 0)
                continue;
            const std::uintmax_t free_bytes = std::uintmax_t{space.f_bavail} * space.f_frsize;
            if (file_system.f_type == TMPFS_MAGIC || file_system.f_type == RAMFS_MAGIC) {
                reasons += "; " + candidate.string() + " is in memory";
            } else if (free_bytes < bytes) {
                reasons += "; " + candidate.string() + " has " + std::to_string(free_bytes >> 20) + " MiB free";
            } else {
                dir = candidate;
                return;
            }
        }
        REQUIRE(false, "needs " + std::to_string(bytes >> 20) + " MiB free on a disk-backed directory" + reasons);
    }

    // An exFAT of `size` bytes mounted through exfat-fuse, which wants a
    // block device, not an image file.
    void mount_exfat(off_t size, const fs::path &dir)
    {
        attach_loop_device(size, dir);
        run_tool({"mkfs.exfat", "DEVICE"});
        mount_fuse({"mount.exfat-fuse", "-d", "DEVICE", "MNT"}); // -d: in the foreground
    }

    // An overlay whose upper layer, like its lower one, lies on the file
    // system mounted on the store.
    void mount_overlay()
    {
        if (stopped())
            return;
        for (const char *layer : {"lower", "upper", "work"})
            fs::create_directory(store() / layer);
        mount_virtual("overlay",
                      "lowerdir=" + (store() / "lower").string() + ",upperdir=" + (store() / "upper").string() +
                          ",workdir=" + (store() / "work").string(),
                      mount_point());
    }

    // An SSH server of the test's own, serving the store to root over
    // 127.0.0.1 only, with host and client keys made here; nothing of the
    // machine's own SSH set-up is read or changed.
    void start_sshd()
    {
        if (stopped())
            return;
        const fs::path ssh = temp_.path() / "ssh";
        fs::create_directory(ssh);
        for (const char *key : {"host_key", "client_key"})
            run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "largefiles-test", "-f", ssh / key});
        REQUIRE_COMMAND("sshd");
        if (stopped())
            return;
        fs::copy_file(ssh / "client_key.pub", ssh / "authorized_keys");
        const std::string sshd = find_command("sshd"); // sshd wants to be started by its full path
        const std::string host_key = read_file(ssh / "host_key.pub");
        RunOptions options;
        // sshd insists on its privilege-separation directory, /run/sshd:
        // it gets a /run of its own, and the machine's stays as it is.
        options.in_child = [] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("largefiles-sshd-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0 ||
                mkdir("/run/sshd", 0755) != 0)
                _exit(124);
        };
        // A port found free may be taken before sshd binds it: then another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            ssh_port_ = free_loopback_port();
            ASSERT_GT(ssh_port_, 0) << strerror(errno);
            std::string config;
            for (const std::string &line :
                 std::vector<std::string>{"ListenAddress 127.0.0.1", "Port " + std::to_string(ssh_port_),
                                          "HostKey " + (ssh / "host_key").string(),
                                          "AuthorizedKeysFile " + (ssh / "authorized_keys").string(),
                                          "PidFile " + (ssh / "sshd.pid").string(),
                                          "StrictModes no", // the temporary directory lies in /tmp, writable by all
                                          "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                                          "PermitRootLogin prohibit-password", "Subsystem sftp internal-sftp"})
                config += line + "\n";
            write_file(ssh / "sshd_config", config);
            write_file(ssh / "known_hosts", "[127.0.0.1]:" + std::to_string(ssh_port_) + " " +
                                                host_key.substr(0, host_key.find(' ', host_key.find(' ') + 1)) + "\n");
            BackgroundCommand &server = servers_.emplace_back(
                std::vector<std::string>{sshd, "-D", "-e", "-f", ssh / "sshd_config"}, ssh / "sshd.log", options);
            for (int tick = 0; tick < 1000 && server.running(); ++tick) {
                if (accepts_connections(ssh_port_))
                    return;
                usleep(10000);
            }
            server.stop();
        }
        FAIL() << "sshd did not start: " << read_file(ssh / "sshd.log");
    }

    // Mounts the store over SSH from the test's own server.
    void mount_sshfs(const std::vector<std::string> &options)
    {
        start_sshd();
        const fs::path ssh = temp_.path() / "ssh";
        // -F /dev/null: no SSH configuration but the options given here.
        std::vector<std::string> command = {
            "sshfs",
            "-f",
            "-F",
            "/dev/null",
            "-o",
            "Port=" + std::to_string(ssh_port_) + ",IdentityFile=" + (ssh / "client_key").string() +
                ",IdentitiesOnly=yes,UserKnownHostsFile=" + (ssh / "known_hosts").string() +
                ",GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,ConnectTimeout=10"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("root@127.0.0.1:" + store().string());
        command.push_back("MNT");
        mount_fuse(command);
    }

    // Fills the mounted file system until `free_bytes` are left.
    void fill_leaving(off_t free_bytes)
    {
        const fs::path fill = mount_point() / "fill";
        const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'x');
        for (std::size_t size : {block.size(), std::size_t{1024}})
            while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        ASSERT_EQ(fsync(fd), 0);
        const off_t filled = lseek(fd, 0, SEEK_END);
        ASSERT_EQ(ftruncate(fd, filled - free_bytes), 0);
        // Blocks freed in a journal transaction are reusable only once it commits.
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(syncfs(fd), 0);
        close(fd);
    }

private:
    // Waits until the loop device has cleared itself (its FUSE daemon lets
    // go of it when its mount goes), so that the image's space is free
    // again before the next test.
    void release_loop_device()
    {
        if (image_fd_ >= 0)
            close(image_fd_);
        image_fd_ = -1;
        if (loop_fd_ < 0)
            return;
        close(loop_fd_);
        loop_fd_ = -1;
        const fs::path attached = "/sys/block/" + fs::path(loop_device_).filename().string() + "/loop";
        for (int tick = 0; tick < 1000 && fs::exists(attached); ++tick)
            usleep(10000);
        EXPECT_FALSE(fs::exists(attached)) << loop_device_ << " is still attached";
    }

    // `command` with its words for the test's paths replaced and its tool
    // found; skips the test when the tool is not installed.
    void expand(std::vector<std::string> &command) const
    {
        if (stopped())
            return;
        for (auto &arg : command) {
            if (arg == "IMAGE")
                arg = image().string();
            else if (arg == "MNT")
                arg = mount_point().string();
            else if (arg == "STORE")
                arg = store().string();
            else if (arg == "DEVICE")
                arg = loop_device_;
        }
        const std::string tool = find_command(command.front());
        REQUIRE(!tool.empty(), command.front() + " is not installed");
        command.front() = tool;
    }

    TempDir temp_;
    std::vector<fs::path> mounts_;
    std::list<BackgroundCommand> servers_; // FUSE daemons and the SSH server
    int image_fd_ = -1;
    int loop_fd_ = -1;
    std::string loop_device_;
    int ssh_port_ = -1;
};

} // namespace support
