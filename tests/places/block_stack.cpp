// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/block_stack.h"

#include "support/file_system_kinds.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace support;

namespace places {

// With the name "pool" the text lands in plan.root/tables/pool on the host, and the result is "
// /tables/pool", as the guest sees it.
std::string dm_table(const BootPlan &plan, const std::string &name, const std::string &text)
{
    fs::create_directories(plan.root / "tables");
    support::write_file(plan.root / "tables" / name, text + "\n");
    return " /tables/" + name;
}

Needs BlockStack::needs() const
{
    const FileSystemKind &kind = file_system_kind(file_system_);
    return kind.to_make() + kind.to_check() + place_needs({}, {}, {"stack", kind.module_group}) + stack_needs();
}

std::vector<std::string> BlockStack::others() const
{
    return names_of_its_own(file_system_);
}

// Being final, this fixes the order of steps for each stack; a subclass varies it only through
// make(), before_run() and set_run().
void BlockStack::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const FileSystemKind &fsys = file_system_kind(file_system_);
    plan.add_guest_programs({guest_program(plan.guest, fsys.mkfs[0]), guest_program(plan.guest, fsys.check[0])});
    // copy_file() fails on a target that exists, so a plan that already holds the file skips the
    // copy.
    if (!fs::exists(plan.root / "etc/mke2fs.conf")) {
        fs::create_directories(plan.root / "etc");
        fs::copy_file(plan.guest / "etc/mke2fs.conf", plan.root / "etc/mke2fs.conf");
    }
    // The stack tools' run and lock directories.
    for (const char *sub : {"run/cryptsetup", "run/mdadm", "run/lvm", "run/lock/lvm", "etc/lvm"})
        fs::create_directories(plan.root / sub);
    const Stacked stacked = make(name, plan);
    // Nothing is put between the options and the device, so options that aren't empty must end in
    // a blank.
    plan.exec(120, guest_command(plan.guest, fsys.mkfs, "") + stacked.mkfs_options + stacked.device);
    before_run(name, plan);
    guest::Run &run = plan.run_on(name, seconds, stacked.device, fsys.type, fsys.mount_options);
    set_run(name, run);
    if (!stacked.report.empty())
        plan.steps.emplace_back(guest::Report{30, name, guest::words_of(stacked.report)});
    // The checker opens the stacked device, so it has to come before the steps that take the stack
    // down.
    plan.exec(120, guest_command(plan.guest, fsys.check, stacked.device));
    plan.steps.insert(plan.steps.end(), stacked.down.begin(), stacked.down.end());
}

void BlockStack::check_run(const std::string &name, const GuestRun &run) const
{
    // A run that reported no size holds an empty optional, which equals no number, so it fails
    // here too.
    EXPECT_EQ(run.device, std::optional<std::uintmax_t>(device_)) << "the size of the stack of " << name;
    if (!run.state.empty())
        std::printf("%s: afterwards:\n%s", name.c_str(), run.state.c_str());
    for (const std::string &shown : state_)
        EXPECT_NE(run.state.find(shown), std::string::npos) << "the state does not show \"" << shown << "\"";
}

} // namespace places
