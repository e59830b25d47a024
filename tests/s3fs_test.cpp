// SPDX-License-Identifier: GPL-2.0-or-later
// The program on S3 storage mounted with s3fs, on Ceph's S3 gateway
// (radosgw) over a one-OSD cluster that this test makes itself and takes
// down again:
//
// - One test host: a process holding new network, mount and UTS
//   namespaces, with the address 192.0.2.241 on its loopback link, which
//   exists only inside it.  The test process hides the machine's
//   /etc/ceph, /var/lib/ceph, /var/log/ceph and /run/ceph under empty
//   read-only tmpfs in its own mount namespace; the host starts with a copy
//   of it.
// - On it a monitor, one BlueStore OSD (on a sparse file) and the gateway,
//   each in the foreground and killed by its pid (also when the test
//   process dies).  ceph.conf, the keys and every daemon's state, logs and
//   sockets live in the test's temporary directory.
// - s3fs joins the host's network only: its mount is the test process's,
//   with its temporary files in the test's directory too.
//
// s3fs uploads the whole object at every flush of the program: the sizing,
// each chunk's fdatasync() and msync(), and the close, about a dozen
// uploads of 5 GiB.  So the OSD compresses what it stores (zeros compress
// to nearly nothing) and the gateway frees the space of an overwritten
// object at once: without either, 20 GiB fill up at the second chunk.
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/skip.h"
#include "support/storage_daemons.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

using namespace support;

namespace {

const char *const tools[] = {"ceph-mon",   "ceph-osd", "ceph", "radosgw", "radosgw-admin", "s3fs",   "ceph-authtool",
                             "monmaptool", "curl",     "ip",   "nsenter", "unshare",       "timeout"};

const std::string address = "192.0.2.241";
const std::string gateway_port = "7480";
const std::string access_key = "LARGEFILESACCESSKEY0";
const std::string secret_key = "largefiles-secret-key-of-the-test-only0";
const std::string bucket = "largefiles";
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The machine's own places for Ceph's configuration, state and logs.
const char *const ceph_places[] = {"/etc/ceph", "/var/lib/ceph", "/var/log/ceph", "/run/ceph"};

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class Cluster {
public:
    ~Cluster()
    {
        gateway_.stop();
        osd_.stop();
        monitor_.stop();
        host_.reset();
        for (auto place = hidden_.rbegin(); place != hidden_.rend(); ++place)
            umount2(place->c_str(), MNT_DETACH);
    }

    fs::path dir() const { return temp_.path(); }
    fs::path conf() const { return dir() / "ceph.conf"; }
    const NamespaceHost &host() const { return *host_; }
    std::string url() const { return "http://" + address + ":" + gateway_port; }

    void start()
    {
        const char *path = std::getenv("PATH");
        setenv("PATH", (std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin").c_str(), 1);
        for (const char *place : ceph_places) {
            if (!fs::is_directory(place))
                continue;
            if (mount("largefiles-ceph-hide", place, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k") != 0)
                throw std::system_error(errno, std::generic_category(), std::string("hiding ") + place);
            hidden_.push_back(place);
        }
        for (const char *sub : {"run", "log", "crash", "mon", "osd/ceph-0", "rgw", "s3fs"})
            fs::create_directories(dir() / sub);
        host_ = std::make_unique<NamespaceHost>("s3", std::vector<std::string>{address}, dir() / "host.out");
        write_conf();

        // Keys, and the monitor.
        const std::string mon_keyring = (dir() / "mon.keyring").string();
        const std::string admin_keyring = (dir() / "client.admin.keyring").string();
        run_checked(
            {"ceph-authtool", "--create-keyring", mon_keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"});
        run_checked({"ceph-authtool", "--create-keyring", admin_keyring, "--gen-key", "-n", "client.admin", "--cap",
                     "mon", "allow *", "--cap", "osd", "allow *", "--cap", "mds", "allow *", "--cap", "mgr",
                     "allow *"});
        run_checked({"ceph-authtool", mon_keyring, "--import-keyring", admin_keyring});
        run_checked(
            {"monmaptool", "--create", "--fsid", fsid_, "--addv", "a", mon_addresses(), (dir() / "monmap").string()});
        run_checked(host().inside({"ceph-mon", "-c", conf().string(), "--mkfs", "-i", "a", "--monmap",
                                   (dir() / "monmap").string(), "--keyring", mon_keyring}));
        monitor_.start(host().inside({"ceph-mon", "-c", conf().string(), "-i", "a", "-f"}), dir() / "log" / "mon.out");

        // The OSD.
        const std::string uuid = trimmed(read_file("/proc/sys/kernel/random/uuid"));
        const std::string key = trimmed(run_checked({"ceph-authtool", "--gen-print-key"}).out.value_or(""));
        write_file(dir() / "osd.json", "{\"cephx_secret\": \"" + key + "\"}\n");
        const std::string id = trimmed(ceph_ok({"osd", "new", uuid, "-i", (dir() / "osd.json").string()}));
        if (id != "0")
            throw std::runtime_error("osd new gave the id " + id + ", not 0");
        write_file(dir() / "osd" / "ceph-0" / "keyring", "[osd.0]\n\tkey = " + key + "\n");
        run_checked(host().inside({"timeout", "-s", "KILL", "120", "ceph-osd", "-c", conf().string(), "-i", "0",
                                   "--mkfs", "--osd-uuid", uuid}));
        osd_.start(host().inside({"ceph-osd", "-c", conf().string(), "-i", "0", "-f"}), dir() / "log" / "osd.out");

        // The gateway, its user and the bucket.
        ceph_ok({"auth", "get-or-create", "client.rgw.a", "mon", "allow rw", "osd", "allow rwx", "-o",
                 (dir() / "rgw" / "keyring").string()});
        if (!wait_until([&] { return osd_is_up(); }, 120, [&] { return !osd_.ended(); }))
            throw std::runtime_error("the OSD did not come up: " + tail(dir() / "log" / "ceph-osd.0.log"));
        gateway_.start(host().inside({"radosgw", "-c", conf().string(), "-n", "client.rgw.a", "-f", "--rgw-frontends",
                                      "beast endpoint=" + address + ":" + gateway_port}),
                       dir() / "log" / "rgw.out");
        // Any answer will do: the user that may ask comes next.
        if (!wait_until(
                [&] {
                    return run_command(host().in_network(
                                           {"curl", "--silent", "--max-time", "5", "-o", "/dev/null", url() + "/"}))
                               .exit_code == 0;
                },
                120, [&] { return !gateway_.ended(); }))
            throw std::runtime_error("the gateway does not answer: " + tail(dir() / "log" / "ceph-client.rgw.a.log"));
        run_checked(host().inside({"timeout", "-s", "KILL", "120", "radosgw-admin", "-c", conf().string(), "user",
                                   "create", "--uid", "largefiles", "--display-name", "largefiles", "--access-key",
                                   access_key, "--secret", secret_key}));
        const Result made = s3({"-X", "PUT", url() + "/" + bucket});
        if (made.exit_code != 0)
            throw std::runtime_error("the bucket was not made: " + made.out.value_or("") + made.err.value_or("") +
                                     tail(dir() / "log" / "ceph-client.rgw.a.log"));
    }

    // An S3 request to the gateway, signed with the test's user's key,
    // from the host, bounded; fails on an HTTP error.
    Result s3(const std::vector<std::string> &args) const
    {
        std::vector<std::string> command = {"curl", "--silent", "--show-error", "--fail", "--max-time", "60",
                                            "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                            access_key + ":" + secret_key,
                                            // The gateway wants the body's hash signed; curl 7.88 does not
                                            // send it by itself.  No request here has a body.
                                            "-H", "x-amz-content-sha256: " + empty_sha256};
        command.insert(command.end(), args.begin(), args.end());
        return run_command(host().in_network(command));
    }

    // The ceph command, as the cluster's administrator, bounded.
    std::string ceph_ok(const std::vector<std::string> &args) const
    {
        std::vector<std::string> command = {"timeout",           "-s", "KILL", "60", "ceph", "-c", conf().string(),
                                            "--connect-timeout", "30"};
        command.insert(command.end(), args.begin(), args.end());
        return run_checked(host().inside(command)).out.value_or("");
    }

private:
    std::string mon_addresses() const { return "[v2:" + address + ":3300,v1:" + address + ":6789]"; }

    void write_conf()
    {
        fsid_ = trimmed(read_file("/proc/sys/kernel/random/uuid"));
        const std::string d = dir().string();
        std::ostringstream conf;
        conf << "[global]\n"
             << "fsid = " << fsid_ << "\n"
             << "mon_host = " << mon_addresses() << "\n"
             << "auth_allow_insecure_global_id_reclaim = false\n"
             << "run_dir = " << d << "/run\n"
             << "admin_socket = " << d << "/run/$cluster-$name.asok\n"
             << "log_file = " << d << "/log/$cluster-$name.log\n"
             << "mon_cluster_log_file = " << d << "/log/$cluster.log\n"
             << "crash_dir = " << d << "/crash\n"
             << "mon_data = " << d << "/mon/$cluster-$id\n"
             << "osd_data = " << d << "/osd/$cluster-$id\n"
             << "rgw_data = " << d << "/rgw\n"
             << "osd_objectstore = bluestore\n"
             << "bluestore_block_size = 21474836480\n"
             // Zeros compress: a dozen uploads of 5 GiB fit.
             << "bluestore_compression_mode = force\n"
             << "osd_crush_chooseleaf_type = 0\n"
             << "osd_pool_default_pg_autoscale_mode = off\n"
             << "osd_pool_default_size = 1\n"
             << "osd_pool_default_min_size = 1\n"
             << "osd_pool_default_pg_num = 8\n"
             << "osd_pool_default_pgp_num = 8\n"
             << "mon_allow_pool_size_one = true\n"
             // An overwritten object's space is freed at once.
             << "rgw_gc_obj_min_wait = 0\n"
             << "rgw_gc_processor_period = 10\n"
             << "[client]\n"
             << "keyring = " << d << "/client.admin.keyring\n"
             << "admin_socket = " << d << "/run/$cluster-$name.$pid.asok\n"
             << "log_file = " << d << "/log/$cluster-$name.$pid.log\n"
             << "[client.rgw.a]\n"
             << "keyring = " << d << "/rgw/keyring\n"
             << "admin_socket = " << d << "/run/$cluster-$name.asok\n"
             << "log_file = " << d << "/log/$cluster-$name.log\n";
        write_file(this->conf(), conf.str());
    }

    bool osd_is_up() const
    {
        std::string dump;
        try {
            dump = ceph_ok({"osd", "dump", "-f", "json"});
        } catch (const std::runtime_error &) {
            return false;
        }
        const std::size_t osd = dump.find("{\"osd\":0,");
        const std::size_t up = osd == std::string::npos ? osd : dump.find("\"up\":", osd);
        return up != std::string::npos && dump.compare(up, 6, "\"up\":1") == 0;
    }

    static std::string tail(const fs::path &log)
    {
        std::string text;
        try {
            text = read_file(log, std::uintmax_t{64} << 20);
        } catch (const std::runtime_error &) {
            return "(no log)";
        }
        return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }

    TempDir temp_;
    std::unique_ptr<NamespaceHost> host_;
    std::string fsid_;
    Daemon monitor_;
    Daemon osd_;
    Daemon gateway_;
    std::vector<std::string> hidden_;
};

// The cluster of this test process, made by the first case that needs it.
SharedCluster<Cluster> &shared_cluster = SharedCluster<Cluster>::instance();

struct S3Case {
    const char *name;
    std::vector<std::string> options; // of s3fs, beside those that reach the gateway
    Outcome outcome;
};

std::ostream &operator<<(std::ostream &out, const S3Case &c)
{
    return out << c.name;
}

class S3fs : public testing::TestWithParam<S3Case> {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        for (const char *tool : tools)
            SKIP_UNLESS_COMMAND(tool);
        cluster_ = shared_cluster.get();
        ASSERT_NE(cluster_, nullptr) << shared_cluster.failure();
    }

    void TearDown() override
    {
        if (!client_.started())
            return;
        // A failed run's file goes, so that the next case starts on an
        // empty bucket.
        std::error_code ignored;
        fs::remove(mount_point() / "large_file_test.dat", ignored);
        if (umount2(mount_point().c_str(), 0) != 0)
            umount2(mount_point().c_str(), MNT_DETACH);
        EXPECT_TRUE(wait_until([&] { return client_.ended(); }, 60)) << "s3fs did not end with its mount";
        client_.stop();
    }

    fs::path mount_point() const { return cluster_->dir() / ("mnt-" + std::string(GetParam().name)); }

    void mount_bucket()
    {
        const fs::path passwords = cluster_->dir() / "s3fs" / "passwd";
        write_file(passwords, access_key + ":" + secret_key + "\n");
        ASSERT_EQ(chmod(passwords.c_str(), 0600), 0) << strerror(errno);
        fs::create_directory(mount_point());
        std::vector<std::string> command = {
            "s3fs",
            bucket,
            mount_point().string(),
            "-f",
            "-o",
            "passwd_file=" + passwords.string() + ",url=" + cluster_->url() +
                ",use_path_request_style,endpoint=us-east-1,tmpdir=" + (cluster_->dir() / "s3fs").string()};
        command.insert(command.end(), GetParam().options.begin(), GetParam().options.end());
        const fs::path log = cluster_->dir() / "log" / ("s3fs-" + std::string(GetParam().name) + ".out");
        client_.start(cluster_->host().in_network(command), log);
        ASSERT_TRUE(wait_until([&] { return client_.ended() || is_mount_point(mount_point()); }))
            << "s3fs did not mount: " << read_file(log);
        ASSERT_FALSE(client_.ended()) << "s3fs ended: " << read_file(log);
    }

    // What the gateway lists of the bucket: its objects, and the multipart
    // uploads left unfinished.
    std::string listing(const std::string &query = "") const
    {
        return cluster_->s3({url_of_bucket() + query}).out.value_or("");
    }
    std::string url_of_bucket() const { return cluster_->url() + "/" + bucket; }

    Cluster *cluster_ = nullptr;

private:
    Daemon client_;
};

TEST_P(S3fs, GivesItsVerdict)
{
    const S3Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount_bucket());
    // Bounded: a run that a stuck gateway holds is killed (status 137).
    // The pass takes minutes: some 8 on a machine of its own, 13 on a busy
    // one.
    RunOptions options;
    options.wrapper = {find_command("timeout"), "-s", "KILL", "1500"};
    expect_run(c.outcome, mount_point(), [&] { return run_program(mount_point(), options); });
    if (c.outcome.size < 0) {
        // Nothing is left in the bucket, not even a part of an upload.
        EXPECT_EQ(listing().find("<Key>"), std::string::npos) << listing();
        EXPECT_EQ(listing("?uploads").find("<Upload>"), std::string::npos) << listing("?uploads");
    }
}

// Instantiated as Slow: the pass moves some 60 GiB through the gateway.
INSTANTIATE_TEST_SUITE_P(Slow, S3fs,
                         testing::Values(S3Case{"radosgw", {}, passes()},
                                         // Direct I/O: the kernel cannot map the file shared.
                                         S3Case{"radosgw_direct_io",
                                                {"-o", "direct_io"},
                                                fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n")}),
                         case_name<S3Case>);

} // namespace
