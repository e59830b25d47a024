// SPDX-License-Identifier: GPL-2.0-or-later
// The program on FUSE mounts of cloud, sync and encrypted storage, each
// on a server of the test's own where it needs one: gocryptfs over tmpfs
// and over ext4; rclone on a local directory and on rclone's own WebDAV and
// SFTP servers; WebDAV through davfs2 on an Apache of the test's own.
// Servers listen on 127.0.0.1 only; every configuration file, cache and
// log is in the test's temporary directory, and every daemon is stopped by
// its pid.
#include "support/expected_run.h"
#include "support/files.h"
#include "support/mount_fixture.h"
#include "support/processes.h"
#include "support/skip.h"
#include "support/storage_daemons.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace support;

namespace {

// --- gocryptfs ----------------------------------------------------------------------

// gocryptfs stores a file as an 18-byte header and then each 4 KiB block
// of plain text as 4128 bytes (a 16-byte nonce and a 16-byte tag around it).
constexpr std::uintmax_t gocryptfs_size_of_test_file = 18 + (five_gib / 4096) * (4096 + 32);

struct GocryptfsCase {
    const char *name;
    bool on_ext4; // the ciphertext on ext4 (on a loop image); else on tmpfs
};

std::ostream &operator<<(std::ostream &out, const GocryptfsCase &c)
{
    return out << c.name;
}

class Gocryptfs : public MountFixture, public testing::WithParamInterface<GocryptfsCase> {
protected:
    fs::path cipher_dir() const { return store() / "cipher"; }

    void mount_gocryptfs()
    {
        if (GetParam().on_ext4) {
            make_file_system({"mkfs.ext4", "-q", "IMAGE"}, off_t{1} << 30);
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

// A pass; and while the run holds its probed file, just before removing
// it, the ciphertext beneath is one file of the size that the plain 5 GiB
// take encrypted, on a few blocks: gocryptfs keeps holes as holes.
TEST_P(Gocryptfs, PassesAndKeepsTheCiphertextSparse)
{
    SKIP_UNLESS_COMMAND("gocryptfs");
    SKIP_UNLESS_COMMAND("strace");
    SKIP_UNLESS_SET_UP(mount_gocryptfs());
    std::map<std::string, DirectoryWatch::Seen> seen;
    expect_run(passes(), mount_point(), [&] {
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
    Backend backend;
    std::vector<std::string> options; // of rclone mount
    Outcome outcome;
    bool backend_gets_file; // the backend holds the test file, empty, at the end
};

std::ostream &operator<<(std::ostream &out, const RcloneCase &c)
{
    return out << c.name;
}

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
        server_.start(serve, dir() / "rclone-serve.log");
        if (!wait_until([&] { return accepts_connections("127.0.0.1", port); }, 30, [&] { return !server_.ended(); }))
            throw std::runtime_error("rclone serve did not start: " + read_file(dir() / "rclone-serve.log"));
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
    Daemon server_;
};

// The verdict, and what the backend holds all the while: the run is held
// before it removes its file, and the backend watched meanwhile.  With a
// cache the file lives in rclone's cache alone: write-back starts when
// the file is closed, and the program removes it before.
TEST_P(Rclone, GivesItsVerdict)
{
    const RcloneCase &c = GetParam();
    SKIP_UNLESS_COMMAND("rclone");
    SKIP_UNLESS_COMMAND("strace");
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
        // have it only a little later.
        EXPECT_TRUE(wait_until([&] { return fs::exists(store() / "large_file_test.dat"); }, 30));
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
        cases.push_back({prefix + "_cache_off", backend, {"--vfs-cache-mode", "off"}, no_size, true});
        for (const char *mode : {"minimal", "writes", "full"})
            cases.push_back({prefix + "_cache_" + mode, backend, {"--vfs-cache-mode", mode}, passes(), false});
        // No write-back delay: still nothing reaches the backend, since
        // the file is removed before it is closed.
        cases.push_back({prefix + "_cache_writes_write_back_0s",
                         backend,
                         {"--vfs-cache-mode", "writes", "--vfs-write-back", "0s"},
                         passes(),
                         false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Backends, Rclone, testing::ValuesIn(rclone_cases()), case_name<RcloneCase>);

} // namespace
