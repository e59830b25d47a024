// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/nfsd.h"

#include "support/files.h"

using namespace support;

namespace places {

namespace {

// The kernel NFS server's helpers, rpcbind, exportfs and rpc.mountd, with
// the files that each of them needs: rpcbind binds no inet socket without
// /etc/services, and changes to its user _rpc; the kernel registers its
// services through /var/run/rpcbind.sock; exportfs wants /etc/exports and
// the state files.
void add_nfs_server(const BootPlan &plan)
{
    const fs::path &root = plan.root;
    plan.add_guest_programs({"sbin/rpcbind", "usr/sbin/exportfs", "usr/sbin/rpc.mountd"});
    for (const char *sub : {"etc", "run/rpcbind", "var/lib/nfs/v4recovery", "export"})
        fs::create_directories(root / sub);
    fs::copy_file("/etc/services", root / "etc/services", fs::copy_options::overwrite_existing);
    fs::copy_file("/etc/netconfig", root / "etc/netconfig", fs::copy_options::overwrite_existing);
    write_file(root / "etc/passwd", "root:x:0:0:root:/:/bin/sh\n_rpc:x:100:65534::/run/rpcbind:/bin/false\n");
    write_file(root / "etc/group", "root:x:0:\nnogroup:x:65534:\n");
    for (const char *empty : {"etc/exports", "var/lib/nfs/etab", "var/lib/nfs/rmtab"})
        write_file(root / empty, "");
    if (!fs::exists(root / "var/run"))
        fs::create_symlink("../run", root / "var/run");
}

// The guest's server: its helpers and rpcbind started before the first
// export; its runs held until it serves, which it does once its versions
// and threads are set, and v4 once its grace period, shortened to 10 s,
// has passed.
class Nfsd : public Service {
public:
    // Exports a tmpfs as `tag`; the run of case `name` on it is held.
    void serve(BootPlan &plan, const std::string &tag)
    {
        if (exports_++ == 0) {
            add_nfs_server(plan);
            // Loopback only, and a dummy interface with an address, as a
            // NAS has one.
            plan.steps.insert(plan.steps.end(), {guest::Ifup{"lo", "127.0.0.1"}, guest::Ifup{"dummy0", "192.0.2.1"},
                                                 guest::Mount{"nfsd", "/proc/fs/nfsd", "nfsd", ""},
                                                 guest::Spawn{{"/sbin/rpcbind", "-f", "-w"}}, guest::Sleep{1}});
            plan.seconds += 1;
        }
        plan.steps.emplace_back(guest::Mount{"tmpfs", "/export/" + tag, "tmpfs", "size=6g"});
        plan.exec(30, "/usr/sbin/exportfs -o rw,sync,no_root_squash,no_subtree_check,insecure,fsid=" +
                          std::to_string(exports_) + " 127.0.0.1:/export/" + tag);
    }
    // The run just planned, to be held until the server serves.
    void hold_last(BootPlan &plan)
    {
        runs_.push_back(plan.steps.back());
        plan.steps.pop_back();
    }
    void start(BootPlan &plan) override
    {
        plan.exec(30, "/usr/sbin/rpc.mountd -V 3 -p 20048");
        for (const auto &[setting, value] :
             {std::pair{"nfsv4leasetime", "10"}, std::pair{"nfsv4gracetime", "10"}, std::pair{"versions", "+3"},
              std::pair{"versions", "+4"}, std::pair{"versions", "+4.1"}, std::pair{"versions", "+4.2"},
              std::pair{"threads", "8"}})
            plan.steps.emplace_back(guest::Write{std::string("/proc/fs/nfsd/") + setting, value});
        plan.steps.emplace_back(guest::Sleep{11});
        plan.steps.insert(plan.steps.end(), runs_.begin(), runs_.end());
        plan.seconds += 11;
    }

private:
    int exports_ = 0;
    std::vector<guest::Step> runs_;
};

} // namespace

Needs NfsdExport::needs() const
{
    return place_needs({"ip"}, {{"guest/usr/sbin/rpc.mountd", "NFS server"}}, {"nfsd"});
}

void NfsdExport::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const std::string tag = plan.tag();
    Nfsd &server = plan.service<Nfsd>();
    server.serve(plan, tag);
    plan.run_on(name, seconds, "127.0.0.1:/export/" + tag, "nfs",
                "vers=" + version_ + ",proto=tcp,addr=127.0.0.1,clientaddr=127.0.0.1");
    server.hold_last(plan);
}

void NfsdExport::check_run(const std::string &, const GuestRun &run) const
{
    expect_mounted(run, {",vers=" + version_ + ","});
}

} // namespace places
