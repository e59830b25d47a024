// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/thin.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cstdio>

using namespace support;

namespace places {

namespace {

// A full thin pool that queues holds the run for queue_seconds; it is
// looked at pool_look seconds into the run, when it waits (it gets there in
// 0.04 s on a free core) in the flush of line 7's write (fdatasync), and
// its pool has not given up yet.
constexpr int queue_seconds = 8;
constexpr double pool_look = 2;
constexpr long waits_in = SYS_fdatasync;

const std::string dmsetup = "/sbin/dmsetup ";

} // namespace

Needs Thin::stack_needs() const
{
    return place_needs({}, {{"guest/sbin/dmsetup", "dmsetup"}});
}

Stacked Thin::make(const std::string &name, BootPlan &plan) const
{
    plan.add_guest_programs({"sbin/dmsetup"});
    // The pool's data on a linear device of its own (as LVM makes it),
    // which can grow onto a second disk; its blocks of 64 KiB; 16 MiB of
    // metadata.
    const std::string meta = plan.new_disk(name + "-meta", 16 * mib).second;
    const std::string data = plan.new_disk(name + "-data", 64 * mib).second;
    const long long data_sectors = 64 * mib / 512;
    const std::string pool = name + "-pool";
    const std::string pool_table =
        "0 " + std::to_string(data_sectors) + " thin-pool " + meta + " /dev/mapper/" + name + "-data 128 0";
    const std::string mode = pool_ == Pool::full_error ? " 1 error_if_no_space" : " 0";
    // Read when a pool runs out; 60 s unless set.
    if (looked_at())
        plan.steps.emplace_back(guest::Write{"/sys/module/dm_thin_pool/parameters/no_space_timeout",
                                             std::to_string(pool_ == Pool::full_queue ? queue_seconds : 60)});
    for (const std::string &command :
         {"create " + name + "-data" +
              dm_table(plan, name + "-data", "0 " + std::to_string(data_sectors) + " linear " + data + " 0"),
          "create " + pool + dm_table(plan, pool, pool_table + mode), "message " + pool + " 0 create_thin 0",
          "create " + name +
              dm_table(plan, name, "0 " + std::to_string(size_ / 512) + " thin /dev/mapper/" + pool + " 0")})
        plan.exec(30, dmsetup + command);
    // A small ext4 fits the pool only without the default journal's size
    // and without lazy inode-table zeroing, which fill it.
    Stacked stacked = {"/dev/mapper/" + name,
                       "-N 4096 -J size=4 -E lazy_itable_init=0,lazy_journal_init=0 ",
                       dmsetup + "status " + pool,
                       {exec_step(30, dmsetup + "remove " + name, plan.seconds)}};
    if (full()) {
        plan.exec(30, dmsetup + "message " + pool + " 0 create_thin 1");
        plan.exec(30, dmsetup + "create " + name + "-filler" +
                          dm_table(plan, name + "-filler",
                                   "0 " + std::to_string(data_sectors) + " thin /dev/mapper/" + pool + " 1"));
        stacked.down.push_back(exec_step(30, dmsetup + "remove " + name + "-filler", plan.seconds));
    }
    if (pool_ == Pool::full_extended) {
        const std::string more = plan.new_disk(name + "-more", 64 * mib).second;
        dm_table(plan, name + "-data2",
                 "0 " + std::to_string(data_sectors) + " linear " + data + " 0\n" + std::to_string(data_sectors) + " " +
                     std::to_string(data_sectors) + " linear " + more + " 0");
        dm_table(plan, pool + "2",
                 "0 " + std::to_string(2 * data_sectors) + " thin-pool " + meta + " /dev/mapper/" + name +
                     "-data 128 0 0");
        // What lvextend does: the data device grown, the pool suspended
        // without flushing what it holds queued, given its new size and
        // resumed.
        int extend_seconds = 0;
        std::vector<guest::Step> extend;
        for (const std::string &command :
             {"reload " + name + "-data /tables/" + name + "-data2", "resume " + name + "-data",
              "suspend --noflush " + pool, "reload " + pool + " /tables/" + pool + "2", "resume " + pool})
            extend.push_back(exec_step(30, dmsetup + command, extend_seconds));
        write_file(plan.root / "tables" / (name + ".watch"), steps_file(extend));
        plan.seconds += extend_seconds;
    }
    stacked.down.push_back(exec_step(30, dmsetup + "remove " + pool, plan.seconds));
    stacked.down.push_back(exec_step(30, dmsetup + "remove " + name + "-data", plan.seconds));
    return stacked;
}

void Thin::before_run(const std::string &name, BootPlan &plan) const
{
    if (full()) {
        plan.steps.emplace_back(guest::FillPool{name + "-pool", "/dev/mapper/" + name + "-filler"});
        plan.seconds += 30;
    }
}

void Thin::set_run(const std::string &name, guest::Run &run) const
{
    if (!looked_at())
        return;
    run.look_at = pool_look;
    if (pool_ == Pool::full_extended)
        run.look_steps = "/tables/" + name + ".watch";
}

void Thin::check_run(const std::string &name, const GuestRun &run) const
{
    if (looked_at()) {
        // Where the run waited while it was looked at.
        std::printf("%s: waiting at %.0f s, in %s\n", name.c_str(), pool_look, run.waited.c_str());
        expect_waiting_in(run.waited, waits_in);
    }
    BlockStack::check_run(name, run);
}

} // namespace places
