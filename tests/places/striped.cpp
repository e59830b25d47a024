// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/striped.h"

using namespace support;

namespace places {

Needs Striped::stack_needs() const
{
    return place_needs({}, {{"guest/sbin/dmsetup", "dmsetup"}});
}

Stacked Striped::make(const std::string &name, BootPlan &plan) const
{
    plan.add_guest_programs({"sbin/dmsetup"});
    // Half of size_ on each disk adds up to the table's length in 512-byte sectors: 1 GiB gives
    // 2097152, from two disks of 1048576. dm-stripe refuses a length that leaves a partial chunk
    // on a disk, so size_ must be a multiple of 128 KiB.
    const std::string first = plan.new_disk(name + "-stripe0", size_ / 2).second;
    const std::string second = plan.new_disk(name + "-stripe1", size_ / 2).second;
    // Two stripes of 128 sectors (64 KiB), each from the start of its disk.
    plan.exec(30, "/sbin/dmsetup create " + name +
                      dm_table(plan, name,
                               "0 " + std::to_string(size_ / 512) + " striped 2 128 " + first + " 0 " + second + " 0"));
    // The constructor's " striped 2 128 " repeats this table's stripe count and chunk size, so
    // they change together.
    return {"/dev/mapper/" + name,
            "",
            "/sbin/dmsetup table " + name,
            {exec_step(30, "/sbin/dmsetup remove " + name, plan.seconds)}};
}

} // namespace places
