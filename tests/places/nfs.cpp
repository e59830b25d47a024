// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/nfs.h"

#include "support/files.h"
#include "support/storage_daemons.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

using namespace support;

namespace places {

namespace {

// nfs-ganesha with the VFS back end, serving the boot's exports: NFSv3 and
// v4 at fixed ports, without the lock and quota protocols, and without a
// grace period; with rpcbind, which it registers its services with, or
// stops.
class Ganesha : public Service {
public:
    void serve(const fs::path &shared, const std::string &tag)
    {
        exports_ += "EXPORT { Export_Id = " + std::to_string(++count_) + "; Path = " + shared.string() +
                    "; Pseudo = /" + tag +
                    "; Access_Type = RW; Squash = No_Root_Squash; Protocols = 3, 4; Transports = TCP; "
                    "SecType = sys; FSAL { Name = VFS; } }\n";
    }
    void start(BootPlan &plan) override
    {
        const fs::path &dir = plan.dir;
        // Its state under /var/lib/nfs, in a directory of the test's own.
        fs::create_directories(dir / "var-lib-nfs");
        if (mount((dir / "var-lib-nfs").c_str(), "/var/lib/nfs", nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "a /var/lib/nfs of the test's own");
        rpcbind_.emplace(start_ready("rpcbind", {"rpcbind", "-f"}, dir / "rpcbind.log",
                                     {[] { return listening(111); }, 30, "does not listen"}, {}, Ownership{}));
        const fs::path config = dir / "ganesha.conf";
        fs::create_directories(dir / "recovery");
        // From nfs-ganesha 5 on (Debian 13: 6.5) it stops where it cannot set
        // itself an I/O flusher (PR_SET_IO_FLUSHER, refused here), unless told
        // that it may go on; 4.3 (Debian 12) knows no such option.
        const bool io_flusher_option = std::atoi(installed_version("nfs-ganesha").c_str()) >= 5;
        const std::string core = std::string("NFS_CORE_PARAM { NFS_Port = 2049; MNT_Port = 20048; Enable_NLM = false; "
                                             "Enable_RQUOTA = false; Protocols = 3, 4; ") +
                                 (io_flusher_option ? "allow_set_io_flusher_fail = true; " : "") + "}\n";
        write_file(config, core +
                               "NFSV4 { Graceless = true; Lease_Lifetime = 10; Minor_Versions = 0, 1, 2; "
                               "RecoveryBackend = fs; RecoveryRoot = " +
                               (dir / "recovery").string() + "; }\n" + exports_);
        const fs::path log = dir / "ganesha.log";
        ganesha_.emplace(start_ready(
            "nfs-ganesha",
            {"ganesha.nfsd", "-F", "-f", config.string(), "-L", log.string(), "-p", (dir / "ganesha.pid").string()},
            dir / "ganesha.out",
            {[] { return listening(2049) && listening(20048); }, 60, "does not listen", {log, dir / "ganesha.out"}}, {},
            Ownership{}));
    }
    // Stopped before rpcbind.
    ~Ganesha() override { ganesha_.reset(); }

private:
    std::string exports_;
    int count_ = 0;
    std::optional<BackgroundCommand> rpcbind_;
    std::optional<BackgroundCommand> ganesha_;
};

} // namespace

GaneshaExport::GaneshaExport(std::string version, ServerDisk disk)
    : ServedShare({",vers=" + version + ","}, disk), version_(std::move(version))
{
}

Needs GaneshaExport::needs() const
{
    return ServedShare::needs() + place_needs({"ganesha.nfsd", "rpcbind"}, {}, {"nfs"});
}

void GaneshaExport::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const fs::path shared = make_share(name, plan);
    const std::string tag = plan.tag();
    plan.service<Ganesha>().serve(shared, tag);
    if (version_ == "3")
        run_on(name, seconds, plan, share_source("10.0.2.2:SHARE", shared, tag), "nfs",
               "vers=3,proto=tcp,addr=10.0.2.2,port=2049,mountport=20048,mountproto=tcp,mountaddr=10.0.2.2,nolock");
    else
        run_on(name, seconds, plan, share_source("10.0.2.2:/TAG", shared, tag), "nfs",
               "vers=" + version_ + ",proto=tcp,addr=10.0.2.2,clientaddr=10.0.2.15");
}

} // namespace places
