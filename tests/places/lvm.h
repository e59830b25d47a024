// SPDX-License-Identifier: GPL-2.0-or-later
// A block stack: an LVM linear volume of the case's size over two disks of
// three quarters of it each, so that it spans both.
#pragma once

#include "places/block_stack.h"

namespace places {

class LvmLinear : public BlockStack {
public:
    LvmLinear(std::string file_system, long long size) : BlockStack(std::move(file_system), size, size, {}) {}

protected:
    Needs stack_needs() const override;
    Stacked make(const std::string &name, BootPlan &plan) const override;
};

} // namespace places
