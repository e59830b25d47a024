// SPDX-License-Identifier: GPL-2.0-or-later
// The program on real file systems, each made fresh (on an image file
// through a loop device, through FUSE, as an overlay, in memory, or served
// over SSH by a server of the test's own), and the real calls it makes,
// read from strace.
//
// Mounting needs root; those cases skip without it.  The test process lives
// in a mount namespace of its own (see test_main.cpp), so every mount goes
// away with it even when a test dies, and so does every loop device, which
// clears itself once its last user has let go.
#include "full_run.h"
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
#include <regex>
#include <sstream>

using namespace support;

namespace {

const std::string passing_run = read_file(data_path("passing_run.txt"));

constexpr std::uintmax_t test_file_size = 0x140000000; // 5 GiB

// The suite's own faulty FUSE file system, when libfuse 3 was there to
// build it.
#ifndef LARGEFILES_FAULTY_FS
#define LARGEFILES_FAULTY_FS ""
#endif

sockaddr_in loopback(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port()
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

bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

class FileSystemTest : public testing::Test {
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

// How a case puts its file system on the mount point.
using SetUp = std::function<void(FileSystemTest &)>;

// A file system made by `mkfs` on an image of `size` bytes, loop-mounted.
SetUp image_file_system(std::vector<std::string> mkfs, off_t size, std::string options = "loop")
{
    return [=](FileSystemTest &test) {
        test.make_file_system(mkfs, size);
        test.mount_image(options);
    };
}

// The same, mounted by a FUSE daemon (kept in the foreground) that takes
// the image file.
SetUp fuse_image_file_system(std::vector<std::string> mkfs, off_t size, std::vector<std::string> daemon)
{
    return [=](FileSystemTest &test) {
        test.make_file_system(mkfs, size);
        test.mount_fuse(daemon);
    };
}

// A file system without a device, in memory.
SetUp memory_file_system(const char *type, std::string options)
{
    return [=](FileSystemTest &test) { test.mount_virtual(type, options, test.mount_point()); };
}

// A read-only image that `mkfs` makes of the empty store.
SetUp read_only_image(std::vector<std::string> mkfs)
{
    return [=](FileSystemTest &test) {
        test.run_tool(mkfs);
        test.mount_image("loop,ro");
    };
}

// exFAT on a small image beside the mount point.
SetUp exfat(off_t size)
{
    return [=](FileSystemTest &test) { test.mount_exfat(size, test.image().parent_path()); };
}

// exFAT keeps no sparse files: sizing the test file writes 5 GiB into the
// image, so it must lie on a disk with the space for all of it.
SetUp exfat_on_disk(off_t size)
{
    return [=](FileSystemTest &test) {
        fs::path dir;
        test.find_disk_space(static_cast<std::uintmax_t>(size), dir);
        test.mount_exfat(size, dir);
    };
}

// Upper (and lower) layer on ext4 or on tmpfs.
SetUp overlay(bool on_ext4)
{
    return [=](FileSystemTest &test) {
        if (on_ext4) {
            test.make_file_system({"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20);
            test.mount_image("loop", "STORE");
        } else {
            test.mount_tmpfs(test.store());
        }
        test.mount_overlay();
    };
}

// FUSE passing every call through to a tmpfs directory.
SetUp bindfs(std::vector<std::string> options)
{
    return [=](FileSystemTest &test) {
        test.mount_tmpfs(test.store());
        std::vector<std::string> command = {"bindfs", "-f"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"STORE", "MNT"});
        test.mount_fuse(command);
    };
}

// A network share: a tmpfs directory served over SSH (SFTP) on 127.0.0.1.
SetUp sshfs(std::vector<std::string> options)
{
    return [=](FileSystemTest &test) {
        test.mount_tmpfs(test.store());
        test.mount_sshfs(options);
    };
}

// faulty_fs, the suite's own FUSE file system, with one large-file fault
// (see faulty_fs.cpp), passing everything else through to a tmpfs store.
SetUp faulty_fs(std::string fault)
{
    return [=](FileSystemTest &test) {
        REQUIRE(std::string(LARGEFILES_FAULTY_FS) != "",
                "faulty_fs was not built: libfuse 3 is missing (libfuse3-dev)");
        test.mount_tmpfs(test.store());
        test.mount_fuse({LARGEFILES_FAULTY_FS, "--fault=" + fault, "STORE", "MNT"});
    };
}

// --- File systems that handle large files ----------------------------------------

struct PassingCase {
    const char *name;
    SetUp set_up;
    bool dense = false; // no sparse files: the 5 GiB are written into the loop device's image
};

std::ostream &operator<<(std::ostream &out, const PassingCase &c)
{
    return out << c.name;
}

class PassingFileSystem : public FileSystemTest, public testing::WithParamInterface<PassingCase> {};

TEST_P(PassingFileSystem, PassesAndLeavesNothing)
{
    REQUIRE_ROOT();
    const PassingCase &c = GetParam();
    c.set_up(*this);
    if (stopped())
        return;

    expect_full_run(run_program(mount_point()));
    EXPECT_EQ(fs::exists(test_file()), !expected_full_run().left.empty());
    if (c.dense) {
        EXPECT_GE(image_disk_usage(), test_file_size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, PassingFileSystem,
    testing::Values(PassingCase{"ext4", image_file_system({"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20)},
                    PassingCase{"ext2_1k_blocks",
                                image_file_system({"mkfs.ext2", "-q", "-F", "-b", "1024", "IMAGE"}, 64 << 20)},
                    PassingCase{"xfs", image_file_system({"mkfs.xfs", "-q", "-f", "IMAGE"}, 300 << 20)},
                    PassingCase{"btrfs", image_file_system({"mkfs.btrfs", "-q", "-f", "IMAGE"}, 128 << 20)},
                    PassingCase{"tmpfs", memory_file_system("tmpfs", "size=1m")},
                    PassingCase{"ramfs", memory_file_system("ramfs", "")},
                    PassingCase{"ntfs_3g", fuse_image_file_system({"mkfs.ntfs", "-F", "-Q", "IMAGE"}, 64 << 20,
                                                                  {"ntfs-3g", "-o", "no_detach", "IMAGE", "MNT"})},
                    PassingCase{"overlay_on_ext4", overlay(true)}, PassingCase{"overlay_on_tmpfs", overlay(false)},
                    PassingCase{"bindfs", bindfs({})}, PassingCase{"sshfs", sshfs({})}),
    [](const testing::TestParamInfo<PassingCase> &info) { return info.param.name; });

// exFAT really writes the 5 GiB (about 20 s): CTest labels the Slow/ cases
// `slow`, so that `ctest -LE slow` leaves them out.
INSTANTIATE_TEST_SUITE_P(Slow, PassingFileSystem,
                         testing::Values(PassingCase{"exfat_6_gib", exfat_on_disk(off_t{6} << 30), true}),
                         [](const testing::TestParamInfo<PassingCase> &info) { return info.param.name; });

// --- File systems that refuse ------------------------------------------------------

// What a refused run leaves in the directory.
enum class Left {
    no_file,
    empty_file,
    sized_file, // 5 GiB long; its contents are not looked at
    first_word, // 5 GiB long, holding chunk 0's first test word, read from the store
};

struct RefusingCase {
    const char *name;
    SetUp set_up;
    std::size_t lines; // of the passing run's narration
    const char *report;
    int status;
    Left left;
};

std::ostream &operator<<(std::ostream &out, const RefusingCase &c)
{
    return out << c.name;
}

class RefusingFileSystem : public FileSystemTest, public testing::WithParamInterface<RefusingCase> {};

TEST_P(RefusingFileSystem, EndsWithItsReport)
{
    REQUIRE_ROOT();
    const RefusingCase &c = GetParam();
    c.set_up(*this);
    if (stopped())
        return;

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.exit_code, c.status);
    if (c.left == Left::no_file) {
        EXPECT_FALSE(fs::exists(test_file()));
        return;
    }
    ASSERT_TRUE(fs::exists(test_file()));
    ASSERT_EQ(fs::file_size(test_file()), c.left == Left::empty_file ? 0 : test_file_size);
    if (c.left == Left::first_word) {
        const std::map<std::uint64_t, unsigned char> first_word = {{0, 0xBE}, {1, 0xBA}, {2, 0xFE}, {3, 0xCA}};
        EXPECT_EQ(nonzero_bytes(store() / test_file().filename()), first_word);
    }
}

// A FUSE file system in direct-I/O mode cannot be mapped shared: the kernel
// refuses the mapping with ENODEV after the positioned write went through.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, RefusingFileSystem,
    testing::Values(
        // FAT holds files below 4 GiB; fusefat refuses the size with EPERM.
        RefusingCase{"fat32_fusefat",
                     fuse_image_file_system({"mkfs.vfat", "-F", "32", "IMAGE"}, 64 << 20,
                                            {"fusefat", "-f", "-o", "rw+", "IMAGE", "MNT"}),
                     3, "ftruncate64() failed: Operation not permitted\n", 1, Left::empty_file},
        // No sparse files: the 5 GiB do not fit.
        RefusingCase{"exfat_64_mib", exfat(64 << 20), 3, "ftruncate64() failed: No space left on device\n", 1,
                     Left::empty_file},
        RefusingCase{"read_only_ext4", image_file_system({"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20, "loop,ro"), 2,
                     "open() failed: Read-only file system\n", 1, Left::no_file},
        RefusingCase{"squashfs", read_only_image({"mksquashfs", "STORE", "IMAGE", "-quiet"}), 2,
                     "open() failed: Read-only file system\n", 1, Left::no_file},
        RefusingCase{"erofs", read_only_image({"mkfs.erofs", "--quiet", "IMAGE", "STORE"}), 2,
                     "open() failed: Read-only file system\n", 1, Left::no_file},
        // It takes no write(): files there are only for mapping.
        RefusingCase{"hugetlbfs", memory_file_system("hugetlbfs", ""), 7,
                     "Error pwrite64()ing, -1 bytes written (!= 4)\n", 255, Left::sized_file},
        RefusingCase{"bindfs_direct_io", bindfs({"-o", "direct_io"}), 8,
                     "Error mmap64()ing data file chunk: No such device\n", 255, Left::first_word},
        RefusingCase{"sshfs_direct_io", sshfs({"-o", "direct_io"}), 8,
                     "Error mmap64()ing data file chunk: No such device\n", 255, Left::first_word}),
    [](const testing::TestParamInfo<RefusingCase> &info) { return info.param.name; });

// --- File systems that get large files wrong -------------------------------------

// Each fault must be caught at the first chunk whose offset reaches its
// boundary, never passed: in particular writes answered as done and stored
// nowhere, which a check that reads the kernel's page cache instead of the
// file system would pass.  What is left is read from the store beneath the
// mount, where the file system really put it.
struct FaultyCase {
    const char *name;
    const char *fault;          // faulty_fs --fault=...
    std::size_t lines;          // of the passing run's narration
    const char *report;         //
    int status;                 //
    int chunks_probed;          // chunks stored completely before the failure
    int bytes_in_failing_chunk; // of BE BA FE CA EF BE AD DE, stored before the failure
    std::uintmax_t size;        // of the file a failed run leaves; a passing run leaves none
};

std::ostream &operator<<(std::ostream &out, const FaultyCase &c)
{
    return out << c.name << " (" << c.fault << ")";
}

// Narration lines of a failure at `step` (1 to 11) of chunk `chunk` (0 to 4).
constexpr std::size_t at(int chunk, int step)
{
    return static_cast<std::size_t>(3 + 12 * chunk + step);
}

// The case as it runs here.  Under an emulator that maps offset 4 GiB as 0
// (the emulator probe's finding), the fifth chunk's mapping shows the first
// chunk: its check passes on the first chunk's word, and the read-back at
// 4 GiB + 4 finds 0.  A run that gets to that check ends there instead,
// with the fifth chunk holding what the positioned write stored, if anything.
FaultyCase as_run_here(FaultyCase c)
{
    if (emulator_finding().faithful || c.lines < at(4, 7))
        return c;
    const bool stored = c.status == 0; // no fault: the positioned write reached the file
    c.lines = at(4, 11);
    c.report = "Error pread64()ing, data was wrong (was 0)\n";
    c.status = 255;
    c.chunks_probed = 4;
    c.bytes_in_failing_chunk = stored ? 4 : 0;
    c.size = test_file_size;
    return c;
}

class FaultyFileSystem : public FileSystemTest, public testing::WithParamInterface<FaultyCase> {};

TEST_P(FaultyFileSystem, FaultIsCaughtAtItsBoundary)
{
    REQUIRE_ROOT();
    const FaultyCase c = as_run_here(GetParam());
    faulty_fs(c.fault)(*this);
    if (stopped())
        return;

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, c.status);

    const fs::path left = store() / test_file().filename();
    if (c.status == 0) {
        EXPECT_EQ(entries(store()), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(entries(store()), std::vector<std::string>{"large_file_test.dat"});
    ASSERT_EQ(fs::file_size(left), c.size);
    EXPECT_EQ(nonzero_bytes(left), probed_layout(c.chunks_probed, c.bytes_in_failing_chunk));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyFileSystem,
    testing::Values(FaultyCase{"no_fault", "none", 65, "", 0, 5, 0, 0},
                    // Offsets kept in too few bits: the chunk at the boundary reads the
                    // first chunk's test value.
                    FaultyCase{"offsets_modulo_2_gib", "wrap:0x80000000", at(2, 2),
                               "Error read()ing, data was not null (was cafebabe)\n", 255, 2, 0, test_file_size},
                    FaultyCase{"offsets_modulo_4_gib", "wrap:0x100000000", at(4, 2),
                               "Error read()ing, data was not null (was cafebabe)\n", 255, 4, 0, test_file_size},
                    // Offsets past a limit refused.
                    FaultyCase{"offsets_from_2_gib_refused", "refuse:0x80000000", at(2, 2),
                               "Error read()ing, -1 byte(s) read (!= 4)\n", 255, 2, 0, test_file_size},
                    FaultyCase{"offsets_from_4_gib_refused", "refuse:0x100000000", at(4, 2),
                               "Error read()ing, -1 byte(s) read (!= 4)\n", 255, 4, 0, test_file_size},
                    // No file of 4 GiB or more.
                    FaultyCase{"sizes_past_4_gib_refused", "size-limit:0xffffffff", 3,
                               "ftruncate64() failed: File too large\n", 1, 0, 0, 0},
                    // Writes answered as done and stored nowhere: the mapping, read from
                    // the file system, misses the positioned write.
                    FaultyCase{"writes_from_2_gib_dropped", "drop-writes:0x80000000", at(2, 7),
                               "Error, test data was wrong (0)\n", 255, 2, 0, test_file_size},
                    FaultyCase{"writes_from_4_gib_dropped", "drop-writes:0x100000000", at(4, 7),
                               "Error, test data was wrong (0)\n", 255, 4, 0, test_file_size},
                    // What the mapping wrote never reaches the file: the read-back,
                    // asked of the file system, misses it.
                    FaultyCase{"mapping_write_back_dropped", "drop-writeback", at(0, 11),
                               "Error pread64()ing, data was wrong (was 0)\n", 255, 0, 4, test_file_size}),
    [](const testing::TestParamInfo<FaultyCase> &info) { return info.param.name; });

TEST_F(FileSystemTest, NoInodeLeftIsReported)
{
    REQUIRE_ROOT();
    make_file_system({"mkfs.ext4", "-q", "-F", "-N", "16", "IMAGE"}, 16 << 20);
    mount_image();
    for (int i = 0; i < 100; ++i) {
        const int fd = open((mount_point() / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.out, first_lines(passing_run, 2));
    EXPECT_EQ(result.err, "open() failed: No space left on device\n");
    EXPECT_EQ(result.exit_code, 1);
}

// A full ext4 with 1 KiB blocks.  With no block left the positioned write
// fails.  With one left, the write gets it, but the store into the mapping
// needs the other three blocks of its 4 KiB page: the kernel raises SIGBUS,
// which must end in a report, not in a killed process.
struct FullCase {
    const char *name;
    off_t free_bytes;
    std::size_t lines;
    const char *report;
};

std::ostream &operator<<(std::ostream &out, const FullCase &c)
{
    return out << c.name;
}

class FullFileSystem : public FileSystemTest, public testing::WithParamInterface<FullCase> {};

TEST_P(FullFileSystem, EndsWithAReportAndKeepsTheNarration)
{
    REQUIRE_ROOT();
    const FullCase &c = GetParam();
    make_file_system({"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", "IMAGE"}, 16 << 20);
    mount_image();
    fill_leaving(c.free_bytes);

    const Result result = run_program(mount_point());
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, first_lines(passing_run, c.lines));
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.exit_code, 255);
}

INSTANTIATE_TEST_SUITE_P(
    NoSpace, FullFileSystem,
    testing::Values(FullCase{"NoBlockLeft", 0, 7, "Error pwrite64()ing, -1 bytes written (!= 4)\n"},
                    FullCase{"OneBlockLeft", 1024, 11, "Error, writing test data to memory map failed (bus error)\n"}),
    [](const testing::TestParamInfo<FullCase> &info) { return info.param.name; });

// --- The real calls -------------------------------------------------------------------

// What strace shows of a passing run, from the first removal of the test
// file to the end of the process: nothing but the narrated calls, the flush
// and cache drops that go with the positioned write and the read-back, and,
// at the end, the one write of the buffered narration.  ADDR stands for each
// chunk's mapping: nothing else may vary.
// A 32-bit program makes the same calls under their 32-bit names, with the
// seek's result returned through its third argument, and O_LARGEFILE shows.
std::string expected_trace(bool bits32)
{
    // The chunk leaves the page cache after the positioned write is flushed
    // and before the read-back, so that both checks ask the file system.
    const auto drop_chunk = [bits32](unsigned long long offset) {
        return std::string(bits32 ? "fadvise64_64" : "fadvise64") + "(3, " + std::to_string(offset) +
               ", 1073741824, POSIX_FADV_DONTNEED) = 0\n";
    };
    std::ostringstream trace;
    trace << "unlink(\"large_file_test.dat\") = -1 ENOENT (No such file or directory)\n"
          << "openat(AT_FDCWD, \"large_file_test.dat\", O_RDWR|O_CREAT|O_EXCL|" << (bits32 ? "O_LARGEFILE|" : "")
          << "O_NOFOLLOW|O_CLOEXEC, 0600) = 3\n"
          << (bits32 ? "ftruncate64" : "ftruncate") << "(3, 5368709120) = 0\n";
    for (unsigned long long offset = 0; offset != 0x140000000; offset += 0x40000000) {
        std::ostringstream hex;
        hex << std::hex << std::showbase << offset;
        if (bits32)
            trace << "_llseek(3, " << offset << ", [" << offset << "], SEEK_SET) = 0\n";
        else
            trace << "lseek(3, " << offset << ", SEEK_SET) = " << offset << "\n";
        trace << "read(3, \"\\0\\0\\0\\0\", 4) = 4\n"
              << "pread64(3, \"\\0\\0\\0\\0\", 4, " << offset << ") = 4\n"
              << "pwrite64(3, \"\\276\\272\\376\\312\", 4, " << offset << ") = 4\n"
              << "fdatasync(3) = 0\n"
              << drop_chunk(offset) << (bits32 ? "mmap2" : "mmap")
              << "(NULL, 1073741824, PROT_READ|PROT_WRITE, MAP_SHARED, 3, " << (offset == 0 ? "0" : hex.str())
              << ") = ADDR\n"
              << "madvise(ADDR, 1073741824, MADV_SEQUENTIAL) = 0\n"
              << "msync(ADDR, 1073741824, MS_SYNC) = 0\n"
              << "munmap(ADDR, 1073741824) = 0\n"
              << drop_chunk(offset) << "pread64(3, \"\\357\\276\\255\\336\", 4, " << offset + 4 << ") = 4\n";
    }
    trace << "unlink(\"large_file_test.dat\") = 0\n"
          << "write(1, \"unlink()ing large test file larg\"..., 2217) = 2217\n"
          << "exit_group(0) = ?\n";
    return trace.str();
}

// Reduces a raw strace log to the lines from the first removal of the test
// file on, in the form of expected_trace().
std::string normalized_trace(const std::string &log)
{
    static const std::regex aligned_result(R"(\)\s+= )");
    static const std::regex mapping_result(R"(^mmap2?\(.*\) = (0x[0-9a-f]+)$)");
    std::istringstream lines(log);
    std::string line;
    std::string trace;
    std::string mapping;
    bool started = false;
    while (std::getline(lines, line)) {
        started = started || line.rfind("unlink(\"large_file_test.dat\")", 0) == 0;
        if (!started || line.rfind("+++", 0) == 0)
            continue;
        line = std::regex_replace(line, aligned_result, ") = ");
        std::smatch match;
        if (std::regex_match(line, match, mapping_result))
            mapping = match[1];
        // Only the very address that the last mmap returned becomes ADDR.
        for (std::size_t at; !mapping.empty() && (at = line.find(mapping)) != std::string::npos;)
            line.replace(at, mapping.size(), "ADDR");
        trace += line + "\n";
    }
    return trace;
}

TEST(RealCalls, StraceShowsExactlyTheNarratedCalls)
{
    if (emulated())
        GTEST_SKIP() << "under an emulator strace sees the emulator's calls, not the program's";
    REQUIRE_COMMAND("strace");
    TempDir temp;
    const fs::path work = temp.path() / "work";
    const fs::path log = temp.path() / "strace.log";
    fs::create_directory(work);

    RunOptions options;
    options.wrapper = {find_command("strace"), "-qq", "-e", "signal=none", "-o", log.string()};
    const Result result = run_program(work, options);
    EXPECT_EQ(result.out, passing_run);
    EXPECT_EQ(result.exit_code, 0);

    EXPECT_EQ(normalized_trace(read_file(log)), expected_trace(program_is_32_bit()));
}

} // namespace
