// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/raid1.h"

namespace places {

Needs Raid1::stack_needs() const
{
    return place_needs({}, {{"guest/sbin/mdadm", "mdadm"}});
}

Stacked Raid1::make(const std::string &name, BootPlan &plan) const
{
    plan.add_guest_programs({"sbin/mdadm"});
    const std::string first = plan.new_disk(name + "-member0", size_).second;
    const std::string second = plan.new_disk(name + "-member1", size_).second;
    // Named for its first member's disk: /dev/md0 on vda, ...
    const std::string md = "/dev/md" + std::to_string(first.back() - 'a');
    // Both members are zeros, alike already: no resync (6.3 s on a free
    // core).
    plan.exec(60, "/sbin/mdadm --create " + md + " --run --level=1 --raid-devices=2 --metadata=1.2 --assume-clean " +
                      first + " " + second);
    if (degraded_) {
        plan.exec(30, "/sbin/mdadm --stop " + md);
        plan.exec(30, "/sbin/mdadm --assemble " + md + " --run " + first);
    }
    return {md, "", "/sbin/mdadm --detail " + md, {exec_step(30, "/sbin/mdadm --stop " + md, plan.seconds)}};
}

} // namespace places
