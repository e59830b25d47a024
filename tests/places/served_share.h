// SPDX-License-Identifier: GPL-2.0-or-later
// What the network shares served from here (NFS from nfs-ganesha, SMB from
// Samba) have in common: the share's directory here, the mount's options
// that /proc/mounts must show, and the share on a disk of its own here,
// that is full before the run or is filled while it runs.
#pragma once

#include "places/place.h"

namespace places {

// A server's share on a disk of its own here: an ext4 image of `bytes`
// loop-mounted on the share's directory (0: a directory of the test's),
// filled up (fill_up) before the run when `full`, or when the run enters
// system call `fill_at` for the `fill_entry`th time, held there until it
// is.
struct ServerDisk {
    long long bytes = 0;
    bool full = false;
    long fill_at = -1;
    int fill_entry = 1;
};

class ServedShare : public Place {
public:
    ServedShare(std::vector<std::string> mounted, ServerDisk disk) : mounted_(std::move(mounted)), disk_(disk) {}
    Needs needs() const override;
    std::vector<std::string> others() const override;
    void check_run(const std::string &name, const support::GuestRun &run) const override;
    void check_host(const std::string &name, const HostSide &host) const override;

protected:
    // The share's directory, on its disk where it has one.
    fs::path make_share(const std::string &name, BootPlan &plan) const;
    // The run on the share mounted from `source`.
    void run_on(const std::string &name, int seconds, BootPlan &plan, const std::string &source,
                const std::string &type, const std::string &options) const;

private:
    std::vector<std::string> mounted_;
    ServerDisk disk_;
};

// The source of a share's mount: `source` with its directory here for
// SHARE, or its tag for TAG.
std::string share_source(std::string source, const fs::path &shared, const std::string &tag);

} // namespace places
