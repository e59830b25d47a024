// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/media.h"

#include "support/file_system_kinds.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

using namespace support;

namespace places {

// Makes a file system in an image on the host, plans the guest's work on the disk it becomes, and
// afterwards judges the size the guest saw and the state of the volume. The entry that
// file_system_kind returns supplies the mkfs, mount and check settings throughout. A prepare first
// calls make_image, then passes run_on the device under which the guest will see that image.
Needs DiskImage::needs() const
{
    const FileSystemKind &kind = file_system_kind(volume_.file_system);
    return kind.to_make() + kind.to_check() + place_needs({}, {}, {kind.module_group});
}

std::vector<std::string> DiskImage::others() const
{
    std::vector<std::string> names = names_of_its_own(volume_.file_system);
    // The file that run_on has the guest write; both places must use the same name.
    if (volume_.filler > 0)
        names.emplace_back("filler.dat");
    return names;
}

void DiskImage::check_run(const std::string &name, const GuestRun &run) const
{
    // The disk that the guest mounted for the case is the case's own.
    EXPECT_EQ(run.device, std::optional<std::uintmax_t>(volume_.size)) << "the size of the disk of " << name;
}

void DiskImage::check_host(const std::string &, const HostSide &host) const
{
    // The driver left the volume consistent, as its own checker sees it.
    const FileSystemKind &kind = file_system_kind(volume_.file_system);
    // This only prints a note: the kind's check command still runs and is judged below.
    if (kind.no_checker != nullptr)
        std::printf("%s: %s\n", kind.name, kind.no_checker);
    std::vector<std::string> command = kind.check;
    command.push_back(host.image.string());
    const Result check = run_command(command);
    EXPECT_EQ(check.exit_code, 0) << check.out.value_or("") << check.err.value_or("");
    // Exit code 0 is not enough: standard output must also match the kind's `clean` pattern
    // somewhere. Standard error is shown on failure but not searched.
    EXPECT_TRUE(std::regex_search(check.out.value_or(""), std::regex(kind.clean)))
        << kind.check[0] << " does not say the volume is sound (" << kind.clean << "):\n"
        << check.out.value_or("") << check.err.value_or("");
}

fs::path DiskImage::make_image(const std::string &name, BootPlan &plan,
                               const std::vector<std::string> &mkfs_options) const
{
    const fs::path image = plan.dir / (name + ".img");
    // The file gets its full size before mkfs runs, because the mkfs command is not told
    // volume_.size.
    write_sparse_file(image, static_cast<std::uintmax_t>(volume_.size));
    run_checked(file_system_kind(volume_.file_system).mkfs_command(image.string(), mkfs_options));
    plan.boot.host[name].image = image;
    return image;
}

void DiskImage::run_on(const std::string &name, int seconds, BootPlan &plan, const std::string &device) const
{
    const FileSystemKind &fsys = file_system_kind(volume_.file_system);
    // The fill has no bound of its own in the guest: the boot's holds it.
    if (volume_.filler > 0) {
        // Queued ahead of the run, so that the space is already taken when the program starts.
        plan.steps.emplace_back(guest::Fill{device, fsys.type, fsys.mount_options, "filler.dat", volume_.filler});
        plan.seconds += writing(volume_.filler);
    }
    plan.run_on(name, seconds, device, fsys.type, fsys.mount_options);
}

void Medium::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    const fs::path image = make_image(name, plan);
    run_on(name, seconds, plan, plan.virtio_disk(name, image));
}

} // namespace places
