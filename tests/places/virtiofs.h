// SPDX-License-Identifier: GPL-2.0-or-later
// A VM share: a directory here that virtiofsd serves, with `options`
// (its -o, beside the source), to the guest's virtiofs.
#pragma once

#include "places/place.h"

namespace places {

class VirtiofsShare : public Place {
public:
    explicit VirtiofsShare(std::string options) : options_(std::move(options)) {}
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;

private:
    std::string options_;
};

} // namespace places
