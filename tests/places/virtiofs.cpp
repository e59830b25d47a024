// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/virtiofs.h"

#include "support/storage_daemons.h"

#include <algorithm>
#include <stdexcept>

using namespace support;

namespace places {

namespace {

// qemu's own, in qemu-system-common (Debian 12), else the package virtiofsd
// (Debian 13, whose qemu has none).
const char *const virtiofsd =
    fs::exists("/usr/lib/qemu/virtiofsd") ? "/usr/lib/qemu/virtiofsd" : "/usr/libexec/virtiofsd";

// virtiofs needs the guest's memory shared with virtiofsd: as much as the
// machine has (its -m, in MiB).
std::vector<std::string> memory_shared(const std::vector<std::string> &machine)
{
    const auto memory = std::find(machine.begin(), machine.end(), "-m");
    if (memory == machine.end() || memory + 1 == machine.end())
        throw std::logic_error("the machine's options give no memory size (-m)");
    return {"-object", "memory-backend-memfd,id=mem,size=" + *(memory + 1) + "M,share=on", "-numa", "node,memdev=mem"};
}

// The boot's virtiofsds, one a share, each at a socket in the boot's
// short directory.
class Daemons : public Service {
public:
    // Shares `shared` as `tag`: the machine's options for it.
    void share(BootPlan &plan, const std::string &tag, const fs::path &shared, const std::string &options)
    {
        if (shares_.empty()) {
            const std::vector<std::string> memory = memory_shared(plan.machine);
            plan.qemu.insert(plan.qemu.end(), memory.begin(), memory.end());
        }
        const fs::path socket = plan.run / (tag + ".sock");
        shares_.push_back({tag, socket, "source=" + shared.string() + "," + options});
        plan.qemu.insert(plan.qemu.end(), {"-chardev", "socket,id=" + tag + ",path=" + socket.string(), "-device",
                                           "vhost-user-fs-pci,chardev=" + tag + ",tag=" + tag});
    }
    void start(BootPlan &plan) override
    {
        for (const Share &share : shares_) {
            const fs::path log = plan.dir / (share.tag + ".virtiofsd.log");
            daemons_.push_back(std::make_unique<BackgroundCommand>(start_ready(
                "virtiofsd", {virtiofsd, "--socket-path=" + share.socket.string(), "-o", share.options}, log,
                {[socket = share.socket] { return fs::exists(socket); }, 30, "made no socket"}, {}, Ownership{})));
        }
    }

private:
    struct Share {
        std::string tag;
        fs::path socket;
        std::string options;
    };
    std::vector<Share> shares_;
    std::vector<std::unique_ptr<BackgroundCommand>> daemons_;
};

} // namespace

Needs VirtiofsShare::needs() const
{
    return place_needs({"ip", virtiofsd}, {}, {"share"});
}

void VirtiofsShare::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const fs::path shared = plan.new_share(name);
    const std::string tag = plan.tag();
    plan.service<Daemons>().share(plan, tag, shared, options_);
    plan.run_on(name, seconds, tag, "virtiofs", "");
}

} // namespace places
