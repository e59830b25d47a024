// SPDX-License-Identifier: GPL-2.0-or-later
// A block stack: a striped volume (dm-stripe, RAID0 as `lvcreate -i 2`
// makes it) of the case's size over two disks of half of it each, in
// chunks of 64 KiB, so that every chunk probe meets both disks.
#pragma once

#include "places/block_stack.h"

namespace places {

class Striped : public BlockStack {
public:
    Striped(std::string file_system, long long size)
        : BlockStack(std::move(file_system), size, size, {" striped 2 128 "})
    {
    }

protected:
    Needs stack_needs() const override;
    Stacked make(const std::string &name, BootPlan &plan) const override;
};

} // namespace places
