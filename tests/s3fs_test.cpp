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
//   process dies).  ceph.conf, the keys and every daemon's state and logs
//   live in the test's temporary directory, their sockets in a short one.
// - s3fs joins the host's network only: its mount is the test process's,
//   with its temporary files in the test's directory too (in
//   large_files_dir(): the open file takes 5 GiB there).
//
// s3fs uploads the whole object at every flush of the program: the sizing,
// each chunk's fdatasync() and msync(), and the close, about a dozen
// uploads of 5 GiB (global_settings below says what that asks of the
// cluster).  The pass takes two to three minutes; each case runs as a test
// of its own, on a cluster of its own, beside the other.
#include "support/ceph.h"
#include "support/clusters.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/storage_daemons.h"
#include "support/test_main.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// What the cluster needs of this machine: root, and the tools of its
// daemons, clients and test hosts.
const Needs cluster_needs = root() + commands({"ceph-mon", "ceph-osd", "ceph", "radosgw", "radosgw-admin", "s3fs",
                                               "ceph-authtool", "monmaptool", "curl", "ip", "nsenter", "unshare"});

const std::string address = "192.0.2.241";
const std::string gateway_port = "7480";
const std::string access_key = "LARGEFILESACCESSKEY0";
const std::string secret_key = "largefiles-secret-key-of-the-test-only0";
const std::string bucket = "largefiles";
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The cluster's own settings.  One OSD holds every pool.  s3fs writes the
// object anew at every flush (a dozen times 5 GiB, most of it copied on
// the gateway from the object before), so the OSD compresses what it
// stores, zeros to nearly nothing, and the gateway frees an overwritten
// object's space at once: without either, 20 GiB fill up at the second
// chunk.  The rest makes a pass take minutes less: compression in 4 MiB
// blobs with lz4 (the defaults, 64 KiB blobs of snappy on a disk taken
// for a rotating one, each written twice through the write-ahead log,
// take the OSD's time in memory allocation), no checksums on the OSD's
// disk or on the wire (the cluster lives for minutes, on this machine
// alone), and 16 OSD worker threads (5 on such a disk by default).
const std::string global_settings = "bluestore_block_size = 21474836480\n"
                                    "osd_pool_default_size = 1\n"
                                    "osd_pool_default_min_size = 1\n"
                                    "osd_pool_default_pg_num = 8\n"
                                    "osd_pool_default_pgp_num = 8\n"
                                    "mon_allow_pool_size_one = true\n"
                                    "bluestore_compression_mode = force\n"
                                    "rgw_gc_obj_min_wait = 0\n"
                                    "rgw_gc_processor_period = 10\n"
                                    "bluestore_compression_algorithm = lz4\n"
                                    "bluestore_compression_min_blob_size = 4194304\n"
                                    "bluestore_compression_max_blob_size = 4194304\n"
                                    "bluestore_max_blob_size = 4194304\n"
                                    "bluestore_prefer_deferred_size = 0\n"
                                    "bluestore_csum_type = none\n"
                                    "ms_crc_data = false\n"
                                    "ms_crc_header = false\n"
                                    "osd_op_num_shards = 8\n"
                                    "osd_op_num_threads_per_shard = 2\n";

class Cluster {
public:
    ~Cluster()
    {
        daemons_.stop_all();
        host_.reset();
    }

    fs::path dir() const { return temp_.path(); }
    fs::path conf() const { return files_.conf(); }
    fs::path log_dir() const { return files_.log_dir(); }
    const NamespaceHost &host() const { return *host_; }
    std::string url() const { return "http://" + address + ":" + gateway_port; }

    void start()
    {
        // Before the host, which starts with a copy of this mount namespace.
        hidden_.emplace();
        fs::create_directories(log_dir());
        fs::create_directories(dir() / "s3fs");
        host_ = std::make_unique<NamespaceHost>("s3", std::vector<std::string>{address}, log_dir() / "host.out");
        make_ceph_files(files_, new_uuid(), address, global_settings, "",
                        "[client.rgw.a]\n"
                        "keyring = " +
                            (dir() / "rgw" / "keyring").string() +
                            "\n"
                            "admin_socket = " +
                            (files_.run / "$cluster-$name.asok").string() +
                            "\n"
                            "log_file = " +
                            (log_dir() / "$cluster-$name.log").string() + "\n");

        run_checked(host().inside(mon_mkfs_command(files_)));
        daemons_.start("the monitor", host().inside(mon_command(files_)), log_dir() / "mon.out");

        // The OSD.
        const std::string uuid = register_osd(files_, 0, [&](const auto &args) { return ceph_ok(args); });
        run_checked(host().inside({"ceph-osd", "-c", conf().string(), "-i", "0", "--mkfs", "--osd-uuid", uuid}));
        daemons_.start(
            "the OSD", host().inside({"ceph-osd", "-c", conf().string(), "-i", "0", "-f"}), log_dir() / "osd.out",
            Readiness{[this] { return osd_is_up(); }, 120, "did not come up", {log_dir() / "ceph-osd.0.log"}}, false);

        // The gateway, its user and the bucket.
        ceph_ok({"auth", "get-or-create", "client.rgw.a", "mon", "allow rw", "osd", "allow rwx", "-o",
                 (dir() / "rgw" / "keyring").string()});
        daemons_.await("the OSD");
        // Any answer will do: the user that may ask comes next.
        daemons_.start("the gateway",
                       host().inside({"radosgw", "-c", conf().string(), "-n", "client.rgw.a", "-f", "--rgw-frontends",
                                      "beast endpoint=" + address + ":" + gateway_port}),
                       log_dir() / "rgw.out",
                       Readiness{[this] {
                                     return run_command(host().in_network({"curl", "--silent", "--max-time", "5", "-o",
                                                                           "/dev/null", url() + "/"}))
                                                .exit_code == 0;
                                 },
                                 120,
                                 "does not answer",
                                 {log_dir() / "ceph-client.rgw.a.log"}});
        run_checked(
            host().inside({"radosgw-admin", "-c", conf().string(), "user", "create", "--uid", "largefiles",
                           "--display-name", "largefiles", "--access-key", access_key, "--secret", secret_key}));
        const Result made = s3({"-X", "PUT", url() + "/" + bucket});
        if (made.exit_code != 0)
            throw std::runtime_error("the bucket was not made: " + made.out.value_or("") + made.err.value_or("") +
                                     log_tail(log_dir() / "ceph-client.rgw.a.log"));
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
        std::vector<std::string> command = {"ceph", "-c", conf().string(), "--connect-timeout", "30"};
        command.insert(command.end(), args.begin(), args.end());
        return run_checked(host().inside(command), "/", within(60)).out.value_or("");
    }

private:
    bool osd_is_up() const
    {
        try {
            return osd_up_in(ceph_ok({"osd", "dump", "-f", "json"}), 0);
        } catch (const std::runtime_error &) {
            return false;
        }
    }

    // s3fs keeps the open file in its tmpdir here, 5 GiB written whole:
    // where large files go.
    TempDir temp_{large_files_dir()};
    ShortDir run_;
    CephFiles files_{temp_.path(), run_.path()};
    std::optional<HiddenCephPlaces> hidden_;
    std::unique_ptr<NamespaceHost> host_;
    Daemons daemons_;
};

struct S3Case {
    const char *name;
    const char *readme;               // its row in README.md
    std::vector<std::string> options; // of s3fs, beside those that reach the gateway
    Outcome outcome;
};

class S3fs : public testing::TestWithParam<S3Case> {
protected:
    void SetUp() override { cluster_ = SharedCluster<Cluster>::for_case(cluster_needs); }

    void TearDown() override
    {
        if (!client_)
            return;
        // A failed run's file goes, so that the next case starts on an
        // empty bucket.
        std::error_code ignored;
        fs::remove(mount_point() / "large_file_test.dat", ignored);
        client_->unmount(60);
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
                ",use_path_request_style,endpoint=us-east-1,tmpdir=" + (cluster_->dir() / "s3fs").string() +
                // Each upload copies the object before on the gateway, in
                // parts of 128 MiB, 16 at a time (not 512 MiB, 5).
                ",multipart_copy_size=128,parallel_count=16"};
        command.insert(command.end(), GetParam().options.begin(), GetParam().options.end());
        const fs::path log = cluster_->dir() / "log" / ("s3fs-" + std::string(GetParam().name) + ".out");
        ASSERT_NO_THROW(client_.emplace("s3fs", cluster_->host().in_network(command), mount_point(), log));
    }

    // Whether the gateway lists no `entry` in the bucket's listing that
    // `query` asks for (its objects, or the multipart uploads left
    // unfinished), whose answer is the XML element `listing`.  A request
    // that fails, or an answer that is no such listing, fails the check:
    // an empty answer says nothing of what the bucket holds.
    testing::AssertionResult lists_no(const std::string &entry, const std::string &query,
                                      const std::string &listing) const
    {
        const Result answer = cluster_->s3({url_of_bucket() + query});
        const std::string body = answer.out.value_or("");
        if (answer.exit_code != 0)
            return testing::AssertionFailure()
                   << "the gateway did not list " << url_of_bucket() << query << " (curl's status " << answer.exit_code
                   << "): " << answer.err.value_or("");
        if (body.find("<" + listing) == std::string::npos)
            return testing::AssertionFailure()
                   << "the gateway's answer to " << query << " is no " << listing << ": " << body;
        if (body.find("<" + entry + ">") != std::string::npos)
            return testing::AssertionFailure() << "the bucket holds: " << body;
        return testing::AssertionSuccess();
    }
    std::string url_of_bucket() const { return cluster_->url() + "/" + bucket; }

    Cluster *cluster_ = nullptr;

private:
    std::optional<FuseClient> client_;
};

TEST_P(S3fs, GivesItsVerdict)
{
    const S3Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mount_bucket());
    // Bounded: a run that a stuck gateway holds is killed.  The pass takes
    // two minutes and a half on a machine of its own, and many times that
    // on a loaded one: far beyond default_deadline.
    expect_run(c.outcome, mount_point(), [&] { return run_program(mount_point(), within(1500)); });
    if (c.outcome.size < 0) {
        // Nothing is left in the bucket, not even a part of an upload.
        EXPECT_TRUE(lists_no("Key", "", "ListBucketResult"));
        EXPECT_TRUE(lists_no("Upload", "?uploads=", "ListMultipartUploadsResult"));
    }
}

// Instantiated as Slow: the pass moves some 60 GiB through the gateway.
const S3Case s3_cases[] = {{"radosgw", "S3 through `s3fs` (on Ceph's S3 gateway, `radosgw`)", {}, passes()},
                           // Direct I/O: the kernel cannot map the file shared.
                           {"radosgw_direct_io",
                            "the same, `s3fs -o direct_io`",
                            {"-o", "direct_io"},
                            fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n")}};
INSTANTIATE_TEST_SUITE_P(Slow, S3fs, testing::ValuesIn(s3_cases), case_name<S3Case>);

// README's table of S3 shows each case's outcome.  Needs no gateway: it
// reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    add_readme_cases(cases, s3_cases);
    EXPECT_TRUE(readme_rows_match("tests/s3fs_test.cpp", cases));
}

} // namespace

void support::add_environments()
{
    SharedCluster<Cluster>::add();
}
