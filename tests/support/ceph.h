// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests on Ceph clusters of their own share (CephFS through
// ceph-fuse, S3 through Ceph's S3 gateway): the machine's own Ceph places
// kept out of sight, a ceph.conf that keeps every daemon's state, logs and
// sockets in the test's directories, the keys, the monitor, and the OSDs'
// registration.
#pragma once

#include "mounts.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// The machine's /etc/ceph, /var/lib/ceph, /var/log/ceph and /run/ceph,
// hidden under empty read-only tmpfs in this process's mount namespace
// while the object lives: the tools, the clients and the test hosts (which
// start with a copy of this namespace) see none of the machine's Ceph
// configuration or state.
class HiddenCephPlaces {
public:
    HiddenCephPlaces(); // throws what failed
    HiddenCephPlaces(const HiddenCephPlaces &) = delete;
    HiddenCephPlaces &operator=(const HiddenCephPlaces &) = delete;

private:
    std::vector<Mount> hidden_;
};

// `text` without its trailing newlines and spaces.
std::string trimmed(std::string text);

// A new random UUID.
std::string new_uuid();

// A cluster's files in `dir`, where all of its state lives: ceph.conf,
// the keyrings, and the directories of the daemons' logs and data; and its
// daemons' and clients' admin sockets in `run`, a ShortDir (a socket's path
// has at most 108 bytes).
struct CephFiles {
    fs::path dir;
    fs::path run;
    fs::path conf() const { return dir / "ceph.conf"; }
    fs::path mon_keyring() const { return dir / "mon.keyring"; }
    fs::path admin_keyring() const { return dir / "client.admin.keyring"; }
    fs::path log_dir() const { return dir / "log"; }
    fs::path osd_data(int id) const { return dir / "osd" / ("ceph-" + std::to_string(id)); }
};

// Writes ceph.conf for a cluster of `fsid` whose monitor `a` listens at
// `address` (v2 on 3300, v1 on 6789): a [global] section that puts every
// daemon's logs, crash reports and data under `files.dir` and its sockets
// in `files.run`, then the lines of `global` (each ending in a newline); a
// [client] section with the administrator's key, then the lines of
// `client`; and `more` (further sections) at the end.  Makes the
// directories, the monitor's and the administrator's keys, and the
// monitor's map.
void make_ceph_files(const CephFiles &files, const std::string &fsid, const std::string &address,
                     const std::string &global, const std::string &client = "", const std::string &more = "");

// The monitor's addresses, as ceph.conf and the monitor map name them.
std::string mon_addresses(const std::string &address);

// The command that makes monitor `a`'s store, from the map and keys of
// make_ceph_files, and the one that runs it in the foreground.
std::vector<std::string> mon_mkfs_command(const CephFiles &files);
std::vector<std::string> mon_command(const CephFiles &files);

// Registers OSD `id` with the cluster through `ceph_ok` (the ceph
// command's arguments, run as the administrator; what it wrote) and writes
// its key into its data directory; gives its new UUID, for its mkfs.
std::string register_osd(const CephFiles &files, int id,
                         const std::function<std::string(const std::vector<std::string> &)> &ceph_ok);

// Whether OSD `id` is up in `dump`, what `ceph osd dump -f json` wrote.
bool osd_up_in(const std::string &dump, int id);

// Whether OSD `id` has `state` ("full", "nearfull", ...) among its states
// in `dump`, what `ceph osd dump -f json` wrote.
bool osd_state_in(const std::string &dump, int id, const std::string &state);

} // namespace support
