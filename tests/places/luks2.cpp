// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/luks2.h"

#include "support/files.h"

using namespace support;

namespace places {

// Puts a LUKS2 container on a new virtio disk. The host formats the image with cryptsetup, the
// guest opens it with the same key, and make returns the resulting mapping as the device to use,
// along with the step that closes it.
Needs Luks2::stack_needs() const
{
    return place_needs({"cryptsetup"}, {{"guest/sbin/cryptsetup", "cryptsetup"}});
}

Stacked Luks2::make(const std::string &name, BootPlan &plan) const
{
    plan.add_guest_programs({"sbin/cryptsetup"});
    const auto [image, member] = plan.new_disk(name + "-luks", size_);
    const fs::path key = plan.dir / (name + ".key");
    write_file(key, "a key of " + name + "'s own");
    fs::create_directories(plan.root / "keys");
    // The guest's open command reads the key at this path under its own root.
    fs::copy_file(key, plan.root / "keys" / name);
    // Cheap to open under emulation: 4 rounds of argon2id over 64 MiB
    // (cryptsetup opens it in 2.3 s on a free core).
    run_checked({"sh", "-c",
                 "cryptsetup luksFormat -q --type luks2 --cipher aes-xts-plain64 --key-size 512 --pbkdf argon2id "
                 "--pbkdf-memory 65536 --pbkdf-parallel 1 --pbkdf-force-iterations 4 --key-file \"$1\" \"$2\"",
                 "sh", key.string(), image.string()});
    plan.exec(60, "/sbin/cryptsetup open --type luks2 --key-file /keys/" + name + " " + member + " " + name);
    // exec_step adds its 30 s to plan.seconds now, though the close is only returned here and not
    // queued.
    return {"/dev/mapper/" + name, "", "", {exec_step(30, "/sbin/cryptsetup close " + name, plan.seconds)}};
}

} // namespace places
