// SPDX-License-Identifier: GPL-2.0-or-later
// A network share from the kernel's own NFS server, in the guest, over its
// loopback: each case an export of a tmpfs of its own, mounted with NFS
// version `version`.
#pragma once

#include "places/place.h"

namespace places {

class NfsdExport : public Place {
public:
    explicit NfsdExport(std::string version) : version_(std::move(version)) {}
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
    void check_run(const std::string &name, const support::GuestRun &run) const override;

private:
    std::string version_;
};

} // namespace places
