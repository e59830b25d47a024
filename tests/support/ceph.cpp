// SPDX-License-Identifier: GPL-2.0-or-later
#include "ceph.h"

#include "files.h"
#include "processes.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

const char *const ceph_places[] = {"/etc/ceph", "/var/lib/ceph", "/var/log/ceph", "/run/ceph"};

} // namespace

HiddenCephPlaces::HiddenCephPlaces()
{
    // A place that the machine lacks is skipped: a mount needs a directory to go on, and making
    // one would change the machine. On a machine without any of them, hidden_ stays empty.
    for (const char *place : ceph_places) {
        if (!fs::is_directory(place))
            continue;
        // Should one fail, those hidden already come back with hidden_.
        hidden_.emplace_back("largefiles-ceph-hide", place, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k");
    }
}

// Works on its own copy of the text. Leading blanks and trailing tabs stay, and a text of nothing
// but newlines and spaces comes back empty.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string new_uuid()
{
    // The kernel makes up a new UUID at each read of this file and ends it with a newline, which
    // must go before the UUID is used as a command's argument.
    return trimmed(read_file("/proc/sys/kernel/random/uuid"));
}

std::string mon_addresses(const std::string &address)
{
    return "[v2:" + address + ":3300,v1:" + address + ":6789]";
}

void make_ceph_files(const CephFiles &files, const std::string &fsid, const std::string &address,
                     const std::string &global, const std::string &client, const std::string &more)
{
    for (const char *sub : {"log", "crash", "mon", "osd", "mds", "mgr", "rgw"})
        fs::create_directories(files.dir / sub);
    const std::string d = files.dir.string();
    const std::string run = files.run.string();
    // The $ names are left for Ceph to expand. The data paths have to agree with CephFiles: for
    // cluster "ceph" and id 0, osd_data expands to osd/ceph-0 under the directory, which is what
    // files.osd_data(0) gives. A setting belongs to the last section header above it, so `global`
    // comes before [client], and `more` must open with a header of its own or its lines would fall
    // into [client]. The client paths hold $pid, so that clients of one name running at once do
    // not share a socket or a log.
    std::ostringstream conf;
    conf << "[global]\n"
         << "fsid = " << fsid << "\n"
         << "mon_host = " << mon_addresses(address) << "\n"
         << "auth_allow_insecure_global_id_reclaim = false\n"
         << "run_dir = " << run << "\n"
         << "admin_socket = " << run << "/$cluster-$name.asok\n"
         << "log_file = " << d << "/log/$cluster-$name.log\n"
         << "mon_cluster_log_file = " << d << "/log/$cluster.log\n"
         << "crash_dir = " << d << "/crash\n"
         << "mon_data = " << d << "/mon/$cluster-$id\n"
         << "osd_data = " << d << "/osd/$cluster-$id\n"
         << "mds_data = " << d << "/mds/$cluster-$id\n"
         << "mgr_data = " << d << "/mgr/$cluster-$id\n"
         << "rgw_data = " << d << "/rgw\n"
         << "osd_objectstore = bluestore\n"
         // Every OSD of a test host is on the same host.
         << "osd_crush_chooseleaf_type = 0\n"
         << "osd_pool_default_pg_autoscale_mode = off\n"
         // The monitor's store takes a few MiB of the test's directory:
         // the machine's free space is not the cluster's (by default the
         // monitor warns below 30 % of it free, and stops below 5 %).
         << "mon_data_avail_warn = 1\n"
         << "mon_data_avail_crit = 0\n"
         << global << "[client]\n"
         << "keyring = " << files.admin_keyring().string() << "\n"
         << "admin_socket = " << run << "/$cluster-$name.$pid.asok\n"
         << "log_file = " << d << "/log/$cluster-$name.$pid.log\n"
         << client << more;
    write_file(files.conf(), conf.str());

    const std::string mon = files.mon_keyring().string();
    const std::string admin = files.admin_keyring().string();
    run_checked({"ceph-authtool", "--create-keyring", mon, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"});
    run_checked({"ceph-authtool", "--create-keyring", admin, "--gen-key", "-n", "client.admin", "--cap", "mon",
                 "allow *", "--cap", "osd", "allow *", "--cap", "mds", "allow *", "--cap", "mgr", "allow *"});
    // The monitor's store is made from the monitor's keyring alone, so the administrator's key has
    // to be copied into it; without that the new cluster would not know client.admin.
    run_checked({"ceph-authtool", mon, "--import-keyring", admin});
    // The fsid and the name "a" must match those in ceph.conf and in the -i option of the
    // monitor's commands.
    run_checked({"monmaptool", "--create", "--fsid", fsid, "--addv", "a", mon_addresses(address),
                 (files.dir / "monmap").string()});
}

std::vector<std::string> mon_mkfs_command(const CephFiles &files)
{
    return {"ceph-mon", "-c",       files.conf().string(),           "--mkfs",    "-i",
            "a",        "--monmap", (files.dir / "monmap").string(), "--keyring", files.mon_keyring().string()};
}

std::vector<std::string> mon_command(const CephFiles &files)
{
    // With -f the daemon does not fork into the background, so the process that was started
    // remains the monitor.
    return {"ceph-mon", "-c", files.conf().string(), "-i", "a", "-f"};
}

// The key is made here first, then handed to the cluster in a file, and written to the OSD's own
// keyring only once the monitor gives it back unchanged.
std::string register_osd(const CephFiles &files, int id,
                         const std::function<std::string(const std::vector<std::string> &)> &ceph_ok)
{
    const std::string name = "osd." + std::to_string(id);
    const std::string uuid = new_uuid();
    const std::string key = trimmed(run_checked({"ceph-authtool", "--gen-print-key"}).out.value_or(""));
    const fs::path secret = files.dir / (name + ".json");
    write_file(secret, "{\"cephx_secret\": \"" + key + "\"}\n");
    // The cluster picks the id, as none is passed; `id` is only what the caller expects. If 1 is
    // expected and the answer is 0, this throws, because the names and the data directory built
    // from `id` would belong to another OSD.
    const std::string made = trimmed(ceph_ok({"osd", "new", uuid, "-i", secret.string()}));
    if (made != std::to_string(id))
        throw std::runtime_error("osd new gave the id " + made + ", not " + std::to_string(id));
    // The OSD's mkfs authenticates with this key: it must be among the
    // monitor's keys first.  The key is the monitor's authentication
    // service's to commit, apart from the OSD map that `osd new` answers
    // for; under load the mkfs was once refused (handle_auth_bad_method).
    const auto known = [&] {
        try {
            return trimmed(ceph_ok({"auth", "get-key", name})) == key;
        } catch (const std::runtime_error &) {
            // A failed get-key counts as "not yet" and is tried again until the wait runs out.
            return false;
        }
    };
    if (!wait_until(known, 60))
        throw std::runtime_error(name + "'s key is not the monitor's 60 seconds after osd new");
    fs::create_directories(files.osd_data(id));
    write_file(files.osd_data(id) / "keyring", "[" + name + "]\n\tkey = " + key + "\n");
    return uuid;
}

bool osd_up_in(const std::string &dump, int id)
{
    // A search of the text, which relies on the dump having no spaces after its colons. The comma
    // ends the number, so id 1 does not match the entry of OSD 10. When the OSD is not listed,
    // npos is carried through and the answer is false.
    const std::size_t osd = dump.find("{\"osd\":" + std::to_string(id) + ",");
    const std::size_t up = osd == std::string::npos ? osd : dump.find("\"up\":", osd);
    return up != std::string::npos && dump.compare(up, 6, "\"up\":1") == 0;
}

bool osd_state_in(const std::string &dump, int id, const std::string &state)
{
    const std::size_t osd = dump.find("{\"osd\":" + std::to_string(id) + ",");
    const std::size_t states = osd == std::string::npos ? osd : dump.find("\"state\":[", osd);
    const std::size_t end = states == std::string::npos ? states : dump.find(']', states);
    // Looks only between the brackets of this OSD's list. The quotes are part of the match: in
    // "state":["exists","nearfull"], "nearfull" is found but "full" is not.
    return end != std::string::npos && dump.substr(states, end - states).find("\"" + state + "\"") != std::string::npos;
}

} // namespace support
