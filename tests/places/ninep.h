// SPDX-License-Identifier: GPL-2.0-or-later
// A VM share: a directory here that qemu's own 9p server (-virtfs) shares
// with the guest, mounted there with `options`; /proc/mounts must show
// each of `mounted`.  A run that waits for ever in system call `waits_in`
// (9p2000.u) is still waiting there at its bound.
#pragma once

#include "places/place.h"

namespace places {

class NinePShare : public Place {
public:
    NinePShare(std::string options, std::vector<std::string> mounted, long waits_in = -1)
        : options_(std::move(options)), mounted_(std::move(mounted)), waits_in_(waits_in)
    {
    }
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
    void check_run(const std::string &name, const support::GuestRun &run) const override;

private:
    std::string options_;
    std::vector<std::string> mounted_;
    long waits_in_;
};

} // namespace places
