// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/iscsi.h"

#include "support/storage_daemons.h"

#include <optional>
#include <stdexcept>

using namespace support;

namespace places {

namespace {

const char *const target_iqn = "iqn.2026-12.test.largefiles:lf";

// tgtd, with one target for the image: SIGTERM does not stop it, the
// deletion of its targets and of itself does; and should the test process
// die first, SIGKILL (setpriv gives it that signal for its parent's death).
class IscsiTarget {
public:
    IscsiTarget(const fs::path &dir, const fs::path &image)
        : tgtd_(start_ready(
              "tgtd", {"setpriv", "--pdeathsig", "KILL", "tgtd", "-f", "-C", "1", "--iscsi", "portal=127.0.0.1:3260"},
              dir / "tgtd.log", {[] { return listening(3260); }, 30, "does not listen"}, {}, Ownership{}))
    {
        run_checked(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", "1", "-T", target_iqn});
        run_checked({"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", "1",
                     "--lun", "1", "-b", image.string()});
        run_checked(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
    }
    ~IscsiTarget()
    {
        run_command(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "delete", "--mode", "target", "--tid", "1", "--force"});
        run_command({"tgtadm", "-C", "1", "--op", "delete", "--mode", "system"});
        wait_until([this] { return !tgtd_.running(); }, 10);
    }
    IscsiTarget(const IscsiTarget &) = delete;
    IscsiTarget &operator=(const IscsiTarget &) = delete;

private:
    BackgroundCommand tgtd_;
};

// The boot's target, serving one image.
class Target : public Service {
public:
    void serve(const fs::path &image)
    {
        if (!image_.empty())
            throw std::logic_error("one iSCSI disk a boot");
        image_ = image;
    }
    void start(BootPlan &plan) override { target_.emplace(plan.dir, image_); }

private:
    fs::path image_;
    std::optional<IscsiTarget> target_;
};

} // namespace

Needs Iscsi::needs() const
{
    return DiskImage::needs() +
           place_needs({"ip", "tgtd", "tgtadm"}, {{"guest/sbin/iscsistart", "iscsistart"}}, {"network"});
}

void Iscsi::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    plan.service<Target>().serve(make_image(name, plan));
    plan.add_guest_programs({"sbin/iscsistart"});
    fs::create_directories(plan.root / "etc/iscsi");
    fs::copy_file(plan.guest / "etc/iscsi/iscsid.conf", plan.root / "etc/iscsi/iscsid.conf");
    // LUN 0 is the target's controller; LUN 1, the image, is the guest's
    // first disk.
    plan.exec(60, std::string("/sbin/iscsistart -i iqn.2026-12.test.largefiles:guest -t ") + target_iqn +
                      " -g 1 -a 10.0.2.2 -p 3260");
    run_on(name, seconds, plan, "/dev/sda");
}

} // namespace places
