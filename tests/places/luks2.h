// SPDX-License-Identifier: GPL-2.0-or-later
// A block stack: LUKS2 (aes-xts-plain64, dm-crypt), formatted here on a
// disk of the case's size and opened in the guest: an encrypted USB disk.
#pragma once

#include "places/block_stack.h"

namespace places {

class Luks2 : public BlockStack {
public:
    // The LUKS2 header before the data.
    static constexpr long long header = 16 * mib;
    Luks2(std::string file_system, long long size) : BlockStack(std::move(file_system), size, size - header, {}) {}

protected:
    Needs stack_needs() const override;
    Stacked make(const std::string &name, BootPlan &plan) const override;
};

} // namespace places
