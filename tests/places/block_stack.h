// SPDX-License-Identifier: GPL-2.0-or-later
// What the block stacks share (LUKS2, LVM, dm-thin, RAID1: a file each):
// a stack made in the guest on virtio disks of its own, made here, with
// its file system made there on top; the program run on it; the stack's
// state reported, the file system checked there (its checker's status is
// among the init's errors) and the stack taken down.
#pragma once

#include "places/place.h"

namespace places {

// What a stack's own steps made: the device its file system goes on, with
// `mkfs_options` beside the file system's own; the command that reports
// its state after the run (none: ""); the steps that take it down.
struct Stacked {
    std::string device;
    std::string mkfs_options = "";
    std::string report = "";
    std::vector<guest::Step> down = {};
};

// A device-mapper table in the initramfs, for `dmsetup create|reload NAME
// FILE`: its path there, after a blank.
std::string dm_table(const BootPlan &plan, const std::string &name, const std::string &text);

class BlockStack : public Place {
public:
    // `file_system` on a stack over disks of `size` bytes, whose device
    // has `device` bytes; its state must show each of `state`.
    BlockStack(std::string file_system, long long size, long long device, std::vector<std::string> state)
        : file_system_(std::move(file_system)), size_(size), device_(device), state_(std::move(state))
    {
    }
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const final;
    std::vector<std::string> others() const override;
    void check_run(const std::string &name, const support::GuestRun &run) const override;

protected:
    // The stack's own needs, and the steps that make it.
    virtual Needs stack_needs() const = 0;
    virtual Stacked make(const std::string &name, BootPlan &plan) const = 0;
    // What comes between the file system's making and the run (the run
    // step given).
    virtual void before_run(const std::string &, BootPlan &) const {}
    virtual void set_run(const std::string &, guest::Run &) const {}

    std::string file_system_;
    long long size_;
    long long device_;
    std::vector<std::string> state_;
};

} // namespace places
