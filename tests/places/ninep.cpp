// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/ninep.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace places {

Needs NinePShare::needs() const
{
    return place_needs({"ip"}, {}, {"share"});
}

void NinePShare::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const fs::path shared = plan.new_share(name);
    const std::string tag = plan.tag();
    plan.qemu.insert(plan.qemu.end(), {"-virtfs", "local,path=" + shared.string() + ",mount_tag=" + tag +
                                                      ",security_model=passthrough,id=" + tag});
    plan.run_on(name, seconds, tag, "9p", options_);
}

void NinePShare::check_run(const std::string &name, const support::GuestRun &run) const
{
    if (waits_in_ >= 0) {
        EXPECT_EQ(run.status, "running");
        // Waiting in the very call that waits for ever, not anywhere short
        // of it: a program that stopped after its 7 lines would be running
        // too.
        std::printf("%s: still waiting at its bound, in %s\n", name.c_str(), run.syscall.c_str());
        expect_waiting_in(run.syscall, waits_in_);
    }
    expect_mounted(run, mounted_);
}

} // namespace places
