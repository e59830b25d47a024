// SPDX-License-Identifier: GPL-2.0-or-later
// A block stack: a dm-thin volume of the case's size on a pool of 64 MiB,
// whose status (dmsetup status) must show its mode and what it does when
// full.  The pool stands at the run with room; or full before the run
// (another thin volume of the pool took the rest), while the file system
// still has room, and set to fail a write at once (error_if_no_space), or
// to queue it for `queue_seconds` (dm_thin_pool's no_space_timeout), or to
// queue it until the run is looked at and the pool is extended onto a
// second disk meanwhile.
#pragma once

#include "places/block_stack.h"

namespace places {

enum class Pool { room, full_error, full_queue, full_extended };

class Thin : public BlockStack {
public:
    Thin(std::string file_system, long long size, Pool pool, std::vector<std::string> state)
        : BlockStack(std::move(file_system), size, size, std::move(state)), pool_(pool)
    {
    }
    void check_run(const std::string &name, const support::GuestRun &run) const override;

protected:
    Needs stack_needs() const override;
    Stacked make(const std::string &name, BootPlan &plan) const override;
    void before_run(const std::string &name, BootPlan &plan) const override;
    void set_run(const std::string &name, guest::Run &run) const override;

private:
    bool full() const { return pool_ != Pool::room; }
    // A full pool that queues is looked at this far into the run.
    bool looked_at() const { return pool_ == Pool::full_queue || pool_ == Pool::full_extended; }
    Pool pool_;
};

} // namespace places
