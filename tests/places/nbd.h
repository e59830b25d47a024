// SPDX-License-Identifier: GPL-2.0-or-later
// A network disk: the volume's image here, served by nbd-server to the
// guest's kernel NBD client over qemu's user network.
#pragma once

#include "places/media.h"

namespace places {

class Nbd : public DiskImage {
public:
    using DiskImage::DiskImage;
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
};

} // namespace places
