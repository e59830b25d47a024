// SPDX-License-Identifier: GPL-2.0-or-later
// A network disk: the volume's image here as the one LUN of tgt's target,
// which the guest logs in to with open-iscsi's iscsistart.
#pragma once

#include "places/media.h"

namespace places {

class Iscsi : public DiskImage {
public:
    using DiskImage::DiskImage;
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
};

} // namespace places
