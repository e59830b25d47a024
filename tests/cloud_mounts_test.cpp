// SPDX-License-Identifier: GPL-2.0-or-later
// The program on FUSE mounts of cloud, sync and encrypted storage, each
// on a server of the test's own where it needs one: gocryptfs over tmpfs
// and over ext4; rclone on a local directory and on rclone's own WebDAV and
// SFTP servers; WebDAV through davfs2 on an Apache of the test's own.
// Servers listen on 127.0.0.1 only; every configuration file, cache and
// log is in the test's temporary directory, and every daemon is stopped by
// its pid.
#include "support/expected_run.h"
#include "support/file_system_kinds.h"
#include "support/files.h"
#include "support/mount_fixture.h"
#include "support/needs.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/unavailable.h"
#include "support/storage_daemons.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// --- gocryptfs ----------------------------------------------------------------------

// gocryptfs stores a file as an 18-byte header and then each 4 KiB block
// of plain text as 4128 bytes (a 16-byte nonce and a 16-byte tag around it).
constexpr std::uintmax_t gocryptfs_size_of_test_file = 18 + (five_gib / 4096) * (4096 + 32);

// What every mount here needs besides root: its tool, and strace, which
// holds the run before it removes its file (hold_before_removal).
Needs held_mount(const char *tool)
{
    return commands({tool, "strace"});
}

struct GocryptfsCase {
    const char *name;
    bool on_ext4; // the ciphertext on ext4 (on a loop image); else on tmpfs

    Needs needs() const
    {
        const FileSystemKind &ext4 = file_system_kind("ext4");
        return held_mount("gocryptfs") + (on_ext4 ? ext4.to_make() + ext4.to_mount() : root());
    }
};

class Gocryptfs : public MountFixture, public testing::WithParamInterface<GocryptfsCase> {
protected:
    fs::path cipher_dir() const { return store() / "cipher"; }

    void mount_gocryptfs()
    {
        if (GetParam().on_ext4) {
            make_file_system(file_system_kind("ext4").mkfs_command("IMAGE"), off_t{1} << 30);
            mount_image("loop", "STORE");
        } else {
            mount_virtual("tmpfs", "size=64m", store());
        }
        fs::create_directory(cipher_dir());
        // A password from a command, and the cheapest key derivation: the
        // test is about the file, not the key.
        run_tool({"gocryptfs", "-q", "-init", "-extpass", "echo largefiles", "-scryptn", "10", cipher_dir().string()});
        mount_fuse({"gocryptfs", "-fg", "-extpass", "echo largefiles", cipher_dir().string(), "MNT"});
    }
};

const ReadmeCase gocryptfs_row{"gocryptfs", "`gocryptfs` over tmpfs, over ext4", passes()};

// A pass; and while the run holds its probed file, just before removing
// it, the ciphertext beneath is one file of the size that the plain 5 GiB
// take encrypted, on a few blocks: gocryptfs keeps holes as holes.
TEST_P(Gocryptfs, PassesAndKeepsTheCiphertextSparse)
{
    SKIP_UNLESS_NEEDS(GetParam().needs());
    SKIP_UNLESS_SET_UP(mount_gocryptfs());
    std::map<std::string, DirectoryWatch::Seen> seen;
    expect_run(gocryptfs_row.outcome, mount_point(), [&] {
        DirectoryWatch watch(cipher_dir(), {"gocryptfs.conf", "gocryptfs.diriv"});
        RunOptions options;
        options.wrapper = hold_before_removal(1);
        const Result result = run_program(mount_point(), options);
        seen = watch.stop();
        return result;
    });
    ASSERT_EQ(seen.size(), 1U) << "files of the ciphertext while the run went on";
    EXPECT_EQ(seen.begin()->second.size, gocryptfs_size_of_test_file);
    EXPECT_LT(seen.begin()->second.disk_bytes, std::uintmax_t{1} << 20) << "the ciphertext is not sparse";
    EXPECT_EQ(entries(cipher_dir()), (std::vector<std::string>{"gocryptfs.conf", "gocryptfs.diriv"}));
}

INSTANTIATE_TEST_SUITE_P(Lower, Gocryptfs,
                         testing::Values(GocryptfsCase{"over_tmpfs", false}, GocryptfsCase{"over_ext4", true}),
                         case_name<GocryptfsCase>);

// --- rclone -------------------------------------------------------------------------

enum class Backend { local, webdav, sftp };

struct RcloneCase {
    std::string name;
    std::string readme; // its row in README.md
    Backend backend;
    std::vector<std::string> options; // of rclone mount
    Outcome outcome;
    bool backend_gets_file;             // the backend holds the test file, empty, at the end
    Needs needs = held_mount("rclone"); // its servers are rclone's own
};

class Rclone : public MountFixture, public testing::WithParamInterface<RcloneCase> {
protected:
    fs::path dir() const { return mount_point().parent_path(); }
    fs::path config() const { return dir() / "rclone.conf"; }

    // rclone with a configuration and a cache of the test's own, one for
    // each of its commands: without --config it would make one in the
    // user's home.
    std::vector<std::string> rclone(std::vector<std::string> args) const
    {
        const std::string cache = (dir() / ("rclone-cache-" + args.front())).string();
        args.insert(args.begin(), {"rclone", "--config", config().string(), "--cache-dir", cache});
        return args;
    }

    // The remote that serves the store, through a server of the test's own
    // where the backend is one.
    std::string start_backend(Backend backend)
    {
        if (backend == Backend::local)
            return ":local:" + store().string();
        const int port = free_loopback_port();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> serve;
        if (backend == Backend::webdav)
            serve = rclone({"serve", "webdav", ":local:" + store().string(), "--addr", address});
        else
            serve = rclone({"serve", "sftp", ":local:" + store().string(), "--addr", address, "--user", "largefiles",
                            "--pass", "largefiles"});
        server_.emplace(start_ready("rclone serve", serve, dir() / "rclone-serve.log",
                                    {[port] { return accepts_connections("127.0.0.1", port); }, 30}));
        if (backend == Backend::webdav)
            return ":webdav,url='http://" + address + "/':";
        std::string password = run_checked(rclone({"obscure", "largefiles"})).out.value_or("");
        while (!password.empty() && password.back() == '\n')
            password.pop_back();
        return ":sftp,host=127.0.0.1,port=" + std::to_string(port) + ",user=largefiles,pass=" + password + ":";
    }

    void mount_rclone(const RcloneCase &c)
    {
        std::vector<std::string> mount = rclone({"mount", start_backend(c.backend), "MNT"});
        mount.insert(mount.end(), c.options.begin(), c.options.end());
        mount_fuse(mount);
    }

private:
    std::optional<BackgroundCommand> server_;
};

// The verdict, and what the backend holds all the while: the run is held
// before it removes its file, and the backend watched meanwhile.  With a
// cache the file lives in rclone's cache alone: write-back starts when
// the file is closed, and the program removes it before.
TEST_P(Rclone, GivesItsVerdict)
{
    const RcloneCase &c = GetParam();
    SKIP_UNLESS_NEEDS(c.needs);
    SKIP_UNLESS_SET_UP(mount_rclone(c));
    std::map<std::string, DirectoryWatch::Seen> seen;
    expect_run(c.outcome, mount_point(), [&] {
        DirectoryWatch watch(store());
        RunOptions options;
        options.wrapper = hold_before_removal(1);
        const Result result = run_program(mount_point(), options);
        seen = watch.stop();
        return result;
    });
    if (c.backend_gets_file) {
        // Uploaded when the program closes it, at its end: a server may
        // have it only a little later (not waited for after a wrong run).
        EXPECT_TRUE(
            wait_until([&] { return fs::exists(store() / "large_file_test.dat"); }, 30, [&] { return !HasFailure(); }));
        EXPECT_TRUE(file_holds(store() / "large_file_test.dat", ""));
        EXPECT_EQ(entries(store()), std::vector<std::string>{"large_file_test.dat"});
    } else {
        EXPECT_TRUE(seen.empty()) << "the backend saw " << seen.begin()->first;
        EXPECT_EQ(entries(store()), std::vector<std::string>{});
    }
}

std::vector<RcloneCase> rclone_cases()
{
    const Outcome no_size = refused_at_sizing("ftruncate64() failed: Operation not permitted\n");
    std::vector<RcloneCase> cases;
    for (const auto &[backend_name, backend] :
         {std::pair{"local", Backend::local}, {"webdav", Backend::webdav}, {"sftp", Backend::sftp}}) {
        const std::string prefix = backend_name;
        // Without a cache rclone cannot size a file ("Can't change size
        // without --vfs-cache-mode >= writes"): the empty file reaches the
        // backend.
        cases.push_back({prefix + "_cache_off",
                         "`rclone mount` of a local directory, of WebDAV or of SFTP, `--vfs-cache-mode off`",
                         backend,
                         {"--vfs-cache-mode", "off"},
                         no_size,
                         true});
        for (const char *mode : {"minimal", "writes", "full"})
            cases.push_back({prefix + "_cache_" + mode,
                             "the same, `--vfs-cache-mode minimal`, `writes` or `full`",
                             backend,
                             {"--vfs-cache-mode", mode},
                             passes(),
                             false});
        // No write-back delay: still nothing reaches the backend, since
        // the file is removed before it is closed.
        cases.push_back({prefix + "_cache_writes_write_back_0s",
                         "the same, `--vfs-cache-mode writes --vfs-write-back 0s`",
                         backend,
                         {"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"},
                         passes(),
                         false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Backends, Rclone, testing::ValuesIn(rclone_cases()), case_name<RcloneCase>);

// --- WebDAV through davfs2 ------------------------------------------------------------

// An Apache of the test's own, serving a directory through mod_dav on
// 127.0.0.1, mounted with davfs2.  mount.davfs leaves a daemon of its own
// behind, which keeps its pid file in /run/mount.davfs: the test process
// (in a mount namespace of its own) has a tmpfs there for the time of the
// case.
class Davfs : public testing::Test {
protected:
    // Root, the server and the client, Apache's user and davfs2's group.
    static Needs needs()
    {
        Needs needs = root() + commands({"apache2", "mount.davfs"});
        needs.users = {"www-data"};
        needs.groups = {"davfs2"};
        return needs;
    }

    fs::path dir() const { return temp_.path(); }
    fs::path document_root() const { return dir() / "root"; }
    fs::path mount_point() const { return dir() / "mnt"; }

    void SetUp() override
    {
        SKIP_UNLESS_NEEDS(needs());
        // Apache's www-data and davfs2's own user must reach their places.
        ASSERT_EQ(chmod(dir().c_str(), 0755), 0) << strerror(errno);
    }

    void TearDown() override
    {
        if (davfs_.has_value()) {
            // Unmounted, the daemon uploads what it still holds, and ends;
            // its pid namespace goes with the holder.
            unmount_client(mount_point(), daemon_, "mount.davfs", 120);
            davfs_.reset();
        }
        run_.reset();
        apache_.reset();
    }

    void start_apache()
    {
        const passwd *www = getpwnam("www-data");
        if (www == nullptr)
            throw std::runtime_error("there is no user www-data for Apache");
        for (const char *sub : {"root", "lock", "mnt"})
            fs::create_directory(dir() / sub);
        for (const char *owned : {"root", "lock"})
            if (chown((dir() / owned).c_str(), www->pw_uid, www->pw_gid) != 0)
                throw std::runtime_error(std::string("chown ") + owned + ": " + strerror(errno));
        port_ = free_loopback_port();
        const std::string d = dir().string();
        const std::string modules = "/usr/lib/apache2/modules/";
        write_file(dir() / "httpd.conf",
                   "ServerRoot " + d + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port_) +
                       "\nLoadModule mpm_event_module " + modules + "mod_mpm_event.so" +
                       "\nLoadModule authz_core_module " + modules + "mod_authz_core.so" + "\nLoadModule dav_module " +
                       modules + "mod_dav.so" + "\nLoadModule dav_fs_module " + modules + "mod_dav_fs.so" +
                       "\nUser www-data\nGroup www-data\nPidFile " + d + "/httpd.pid\nErrorLog " + d +
                       "/httpd-error.log\nMutex file:" + d + "/lock\nDavLockDB " + d +
                       "/lock/dav\nLimitRequestBody 0\nDocumentRoot " + document_root().string() + "\n<Directory " +
                       document_root().string() + ">\n  Dav On\n  Require all granted\n</Directory>\n");
        // In a pid namespace of its own, whose first process it is: killed
        // by its pid, it takes its workers along.
        apache_.emplace(start_ready("Apache",
                                    {"unshare", "--pid", "--fork", "--kill-child", "apache2", "-f",
                                     (dir() / "httpd.conf").string(), "-DFOREGROUND"},
                                    dir() / "httpd.out",
                                    {[this] { return accepts_connections("127.0.0.1", port_); }, 30}));
    }

    void mount_davfs()
    {
        const group *davfs2 = getgrnam("davfs2");
        if (davfs2 == nullptr)
            throw std::runtime_error("there is no group davfs2");
        run_.emplace("largefiles-davfs-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m");
        // The cache, where davfs2 keeps each open file whole, is its group's.
        const fs::path cache = dir() / "cache";
        fs::create_directory(cache);
        if (chown(cache.c_str(), 0, davfs2->gr_gid) != 0 || chmod(cache.c_str(), 0775) != 0)
            throw std::runtime_error("cache: " + std::string(strerror(errno)));
        write_file(dir() / "secrets", "");
        chmod((dir() / "secrets").c_str(), 0600);
        // buf_size 64: davfs2 1.6.1 cannot list a directory on Linux 6.16
        // and later with its default buffer.
        write_file(dir() / "davfs2.conf", "cache_dir " + cache.string() + "\nsecrets " + (dir() / "secrets").string() +
                                              "\nask_auth 0\nuse_locks 1\nbuf_size 64\n");
        // mount.davfs leaves its daemon in a pid namespace held by the
        // process stopped here by its pid: with it goes the daemon.
        const fs::path log = dir() / "mount.davfs.out";
        davfs_.emplace(start_ready(
            "mount.davfs",
            {"unshare", "--pid", "--fork", "--kill-child", "sh", "-c",
             "mount.davfs \"$1\" \"$2\" -o \"$3\" && echo mounted && exec sleep infinity", "sh",
             "http://127.0.0.1:" + std::to_string(port_) + "/", mount_point().string(),
             "conf=" + (dir() / "davfs2.conf").string()},
            log, {[&] { return read_file(log).find("mounted\n") != std::string::npos; }, 60, "did not mount"}));
        // Its daemon gives its pid, inside the holder's pid namespace, in
        // a file of /run/mount.davfs, as a line.  The daemon writes it
        // itself, while mount.davfs returns: under load only after.
        std::string pid_line;
        const auto daemon_gave_pid = [&] {
            std::error_code error;
            for (const auto &entry : fs::directory_iterator("/run/mount.davfs", error))
                if (entry.path().extension() == ".pid")
                    pid_line = read_file(entry.path());
            return !pid_line.empty() && pid_line.back() == '\n';
        };
        if (!wait_until(daemon_gave_pid, 30))
            throw std::runtime_error("mount.davfs's daemon gave no pid in /run/mount.davfs");
        daemon_ = outer_pid(first_child(davfs_->pid()), std::stoi(pid_line));
    }

private:
    // The server gets the 5 GiB file whole: where large files go.
    TempDir temp_{large_files_dir()};
    std::optional<BackgroundCommand> apache_;
    int port_ = -1;
    std::optional<BackgroundCommand> davfs_; // the holder of mount.davfs's pid namespace
    pid_t daemon_ = -1;                      // mount.davfs's daemon
    std::optional<Mount> run_;               // the tmpfs on /run
};

class DavfsCases : public Davfs, public testing::WithParamInterface<const char *> {};

const ReadmeCase davfs_row{"apache_mod_dav", "WebDAV through `davfs2` (on Apache `mod_dav`)",
                           fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n")};

// davfs2 cannot map a file shared: the run fails at the first mapping.
// The 5 GiB file it leaves is then uploaded to the server whole, zeros and
// all: the server holds what the mount showed.
TEST_P(DavfsCases, FailsAtTheMappingAndUploadsWhatItLeaves)
{
    SKIP_UNLESS_SET_UP(start_apache());
    SKIP_UNLESS_SET_UP(mount_davfs());
    const fs::path case_dir = mount_point() / "webdav";
    ASSERT_TRUE(fs::create_directory(case_dir));
    const Outcome &outcome = davfs_row.outcome;
    const bool ran_as_expected =
        expect_run(outcome, case_dir, [&] { return run_program(case_dir); }).has_value() && !HasFailure();

    // Apache writes an upload to a file of its own and renames it when done.
    // After a wrong run the test has failed: the upload is not waited for.
    const fs::path uploaded = document_root() / "webdav" / "large_file_test.dat";
    if (ran_as_expected) {
        EXPECT_TRUE(wait_until(
            [&] {
                std::error_code error;
                return fs::file_size(uploaded, error) == static_cast<std::uintmax_t>(five_gib) && !error;
            },
            180))
            << "the server does not hold the 5 GiB file";
    }
    // The server's own directory holds the test file alone, by its name:
    // no upload of Apache's half done, nothing else of davfs2's.  .DAV is
    // where mod_dav_fs keeps the properties of the directory's files.
    LeftBehind on_server = left_in(document_root() / "webdav");
    on_server.names.erase(std::remove(on_server.names.begin(), on_server.names.end(), ".DAV"), on_server.names.end());
    EXPECT_EQ(on_server.names, std::vector<std::string>{"large_file_test.dat"}) << "in " << on_server.where;
    EXPECT_TRUE(leaves(on_server, outcome));
}

// Instantiated as Slow: the upload writes 5 GiB to the disk.
INSTANTIATE_TEST_SUITE_P(Slow, DavfsCases, testing::Values("apache_mod_dav"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// --- README --------------------------------------------------------------------------

// README's table of these mounts shows each case's outcome.  Needs no
// root: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases = {gocryptfs_row, davfs_row};
    add_readme_cases(cases, rclone_cases());
    EXPECT_TRUE(readme_rows_match("tests/cloud_mounts_test.cpp", cases));
}

} // namespace
