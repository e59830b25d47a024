// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/samba.h"

#include "support/files.h"
#include "support/storage_daemons.h"

#include <optional>

using namespace support;

namespace places {

namespace {

// The password of the SMB user, root, in the test's own Samba.
const char *const smb_password = "largefiles";

// smbd with a configuration, state and logs of the test's own, serving the
// boot's shares to root, from SMB 1.0 (NT1) on: all of it in the boot's
// short directory, since its state directories hold its sockets; its
// output in the boot's.
class Smbd : public Service {
public:
    // Called while places are prepared. Each call appends one section, and start() writes them all
    // out once, so a share added after that would not be served.
    void serve(const fs::path &shared, const std::string &tag)
    {
        shares_ += "[" + tag + "]\n  path = " + shared.string() + "\n  read only = no\n  force user = root\n";
    }
    void start(BootPlan &plan) override
    {
        const fs::path samba = plan.run / "samba";
        std::string global = "[global]\n  server role = standalone server\n";
        // Each entry is a setting and a path beneath `samba`, split at the colon: "lock
        // directory:lock" gives "lock directory = .../samba/lock".
        for (const char *sub :
             {"lock directory:lock", "state directory:state", "cache directory:cache", "private dir:private",
              "pid directory:run", "ncalrpc dir:ncalrpc", "log file:log/log.%m"}) {
            const std::string setting = sub;
            const std::string path = (samba / setting.substr(setting.find(':') + 1)).string();
            // The log file's entry names a file, with %m left for smbd to expand, so only its
            // directory is made. The other entries are directories themselves.
            fs::create_directories(setting.find("log file") == 0 ? samba / "log" : fs::path(path));
            global += "  " + setting.substr(0, setting.find(':')) + " = " + path + "\n";
        }
        global += "  passdb backend = tdbsam:" + (samba / "private/passdb.tdb").string() +
                  "\n  interfaces = lo\n  bind interfaces only = yes\n  smb ports = 445\n"
                  "  server min protocol = NT1\n  ntlm auth = ntlmv2-only\n  load printers = no\n  printing = bsd\n"
                  "  printcap name = /dev/null\n  disable spoolss = yes\n  disable netbios = yes\n"
                  "  map to guest = never\n";
        const fs::path config = samba / "smb.conf";
        // The global settings come first, since a line after a share's header would belong to that
        // share.
        write_file(config, global + shares_);
        // smbpasswd -s reads the password twice from its input. It needs the configuration just
        // written to find the passdb, and root must have its entry there before a guest logs in.
        run_checked({"sh", "-c", "printf '%s\\n%s\\n' \"$1\" \"$1\" | smbpasswd -c \"$2\" -s -a root", "sh",
                     smb_password, config.string()});
        smbd_.emplace(start_ready(
            "smbd", {"smbd", "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", config.string()},
            plan.dir / "smbd.log", {[] { return listening(445); }, 60, "does not listen"}, {}, Ownership{}));
    }

private:
    std::string shares_;
    std::optional<BackgroundCommand> smbd_;
};

} // namespace

namespace {

// What /proc/mounts must show of the mount.
std::vector<std::string> shown(const std::string &dialect, const std::string &cache, bool sealed)
{
    // The commas on both sides match a whole option: ",vers=3.0," is not found in ",vers=3.0.2,".
    std::vector<std::string> options = {",vers=" + dialect + ",", ",cache=" + cache + ","};
    if (sealed)
        options.emplace_back(",seal");
    return options;
}

} // namespace

// The base is initialised before the members, so shown() reads both strings before they are moved
// from.
SambaShare::SambaShare(std::string dialect, std::string cache, ServerDisk disk, bool sealed)
    : ServedShare(shown(dialect, cache, sealed), disk), dialect_(std::move(dialect)), cache_(std::move(cache)),
      sealed_(sealed)
{
}

Needs SambaShare::needs() const
{
    return ServedShare::needs() + place_needs({"smbd", "smbpasswd"}, {}, {"smb"});
}

void SambaShare::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const fs::path shared = make_share(name, plan);
    const std::string tag = plan.tag();
    // Cases of one boot share a single smbd, each with its own section.
    plan.service<Smbd>().serve(shared, tag);
    run_on(name, seconds, plan, share_source("//10.0.2.2/TAG", shared, tag), "cifs",
           std::string("ip=10.0.2.2,username=root,password=") + smb_password + ",vers=" + dialect_ +
               ",cache=" + cache_ + (sealed_ ? ",seal" : ""));
}

} // namespace places
