// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/lvm.h"

#include "support/files.h"

using namespace support;

namespace places {

namespace {

// LVM without udev, dmeventd or lvmpolld, and without its metadata's
// backups in /etc.
const char *const lvm_conf = "activation { udev_sync = 0 udev_rules = 0 monitoring = 0 }\n"
                             "devices { obtain_device_list_from_udev = 0 }\n"
                             "global { use_lvmpolld = 0 }\nbackup { backup = 0 archive = 0 }\n";

} // namespace

Needs LvmLinear::stack_needs() const
{
    // The host only makes blank disks, so LVM itself is needed in the guest alone.
    return place_needs({}, {{"guest/sbin/lvm", "LVM"}});
}

Stacked LvmLinear::make(const std::string &name, BootPlan &plan) const
{
    plan.add_guest_programs({"sbin/lvm"});
    write_file(plan.root / "etc/lvm/lvm.conf", lvm_conf);
    // For a size_ of 4096 MiB each disk has 3072 MiB, so lvcreate must take about 1024 MiB from
    // the second.
    const std::string first = plan.new_disk(name + "-pv0", size_ * 3 / 4).second;
    const std::string second = plan.new_disk(name + "-pv1", size_ * 3 / 4).second;
    // The order matters: a group needs its physical volumes, a volume its group. The three steps
    // add 180 s to the plan.
    for (const std::string &command :
         {"pvcreate -q " + first + " " + second, "vgcreate -q " + name + " " + first + " " + second,
          "lvcreate -q -n lv -L " + std::to_string(size_ / mib) + "m " + name})
        plan.exec(60, "/sbin/lvm " + command);
    // Device mapper joins group and volume with a hyphen and doubles hyphens inside either, so
    // this path holds for a `name` without one.
    return {"/dev/mapper/" + name + "-lv",
            "",
            "/sbin/lvm lvs --noheadings -o lv_name,devices " + name,
            {exec_step(60, "/sbin/lvm vgchange -q -an " + name, plan.seconds)}};
}

} // namespace places
