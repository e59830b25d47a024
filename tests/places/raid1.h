// SPDX-License-Identifier: GPL-2.0-or-later
// A block stack: RAID1 (md, metadata 1.2) over two members of the case's
// size, whole or degraded: assembled again from its first member alone.
// The array is 2 MiB smaller than its members: md's superblock and bitmap
// before the data.
#pragma once

#include "places/block_stack.h"

namespace places {

class Raid1 : public BlockStack {
public:
    static constexpr long long metadata = 2 * mib;
    Raid1(std::string file_system, long long size, bool degraded, std::vector<std::string> state)
        : BlockStack(std::move(file_system), size, size - metadata, std::move(state)), degraded_(degraded)
    {
    }

protected:
    Needs stack_needs() const override;
    Stacked make(const std::string &name, BootPlan &plan) const override;

private:
    bool degraded_;
};

} // namespace places
