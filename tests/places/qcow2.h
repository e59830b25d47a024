// SPDX-License-Identifier: GPL-2.0-or-later
// A VM's disk whose host storage fills up: the volume (ext4) in a qcow2
// image alone on a host file system of the test's own, with `room` bytes
// left free beside it, and the drive's `werror`, or qemu's default
// (enospc) where none is given: the VM pauses then, until the test frees
// room and resumes it.
#pragma once

#include "places/media.h"

namespace places {

class Qcow2 : public DiskImage {
public:
    Qcow2(Volume volume, long long room, std::string werror)
        : DiskImage(std::move(volume)), room_(room), werror_(std::move(werror))
    {
    }
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
    void check_host(const std::string &name, const HostSide &host) const override;

private:
    long long room_;
    std::string werror_;
};

} // namespace places
