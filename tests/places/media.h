// SPDX-License-Identifier: GPL-2.0-or-later
// The local media: a volume made here on a sparse disk image, which the
// guest has as a virtio disk (a USB stick, an SD card, a disk of its own);
// and what every place on a disk image made here shares (the network
// disks, a VM's qcow2 disk): the image, the run on its volume, and the
// checks of its size and, after the boot, of its file system.
#pragma once

#include "places/place.h"

namespace places {

// A volume of `file_system` (support/file_system_kinds.h) on a disk of `size` bytes,
// with `filler` bytes taken by a file before the program runs.
struct Volume {
    std::string file_system;
    long long size;
    long long filler = 0;
};

class DiskImage : public Place {
public:
    explicit DiskImage(Volume volume) : volume_(std::move(volume)) {}
    Needs needs() const override;
    std::vector<std::string> others() const override;
    void check_run(const std::string &name, const support::GuestRun &run) const override;
    void check_host(const std::string &name, const HostSide &host) const override;

protected:
    // The image of the case's volume, `name`.img, with `mkfs_options`
    // beside its file system's own.
    fs::path make_image(const std::string &name, BootPlan &plan,
                        const std::vector<std::string> &mkfs_options = {}) const;
    // The steps that fill the volume on `device` in the guest and run the
    // program on it.
    void run_on(const std::string &name, int seconds, BootPlan &plan, const std::string &device) const;

    Volume volume_;
};

// A virtio disk backed by the image.
class Medium : public DiskImage {
public:
    using DiskImage::DiskImage;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;
};

} // namespace places
