// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/nbd.h"

#include "support/files.h"
#include "support/storage_daemons.h"

using namespace support;

namespace places {

namespace {

// Serves each case's image from the host over NBD, with one server per image. During prepare,
// serve only records the image and gives out its port; start later launches the servers in the
// recorded order. An image's position in exports_ thus fixes both its port and its guest device:
// the third gets port 10811 and /dev/nbd2.
constexpr int first_port = 10809;

// The boot's nbd-servers, one for each image at a port of its own: with
// -d, nbd-server serves one client, then ends.
class NbdServers : public Service {
public:
    // The port at which `image` is served as export "lf".
    int serve(const std::string &name, const fs::path &image)
    {
        exports_.emplace_back(name, image);
        return first_port + static_cast<int>(exports_.size()) - 1;
    }
    void start(BootPlan &plan) override
    {
        // Must count as serve did, or a guest device would reach another case's image.
        int port = first_port;
        for (const auto &[name, image] : exports_) {
            const fs::path config = plan.dir / (name + ".nbd-server.conf");
            const fs::path log = plan.dir / (name + ".nbd-server.log");
            write_file(config, "[generic]\n  listenaddr = 127.0.0.1\n  port = " + std::to_string(port) +
                                   "\n[lf]\n  exportname = " + image.string() + "\n");
            // listening reads the kernel's socket tables; a probe that connected would use up the
            // one client that the server accepts.
            servers_.push_back(std::make_unique<BackgroundCommand>(
                start_ready("nbd-server", {"nbd-server", "-C", config.string(), "-d"}, log,
                            {[port] { return listening(port); }, 30, "does not listen"}, {}, Ownership{})));
            ++port;
        }
    }

private:
    std::vector<std::pair<std::string, fs::path>> exports_;
    std::vector<std::unique_ptr<BackgroundCommand>> servers_;
};

} // namespace

Needs Nbd::needs() const
{
    return DiskImage::needs() + place_needs({"ip", "nbd-server"}, {}, {"network"});
}

void Nbd::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const int port = plan.service<NbdServers>().serve(name, make_image(name, plan));
    const std::string device = "/dev/nbd" + std::to_string(port - first_port);
    plan.steps.emplace_back(guest::Nbd{device, "10.0.2.2", port, "lf"});
    run_on(name, seconds, plan, device);
}

} // namespace places
