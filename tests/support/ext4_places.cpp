// SPDX-License-Identifier: GPL-2.0-or-later
#include "ext4_places.h"

#include "file_system_kinds.h"

namespace support {

namespace {

// The options of an ext4 kind, besides mkfs.ext4 -q -F.
std::vector<std::string> options_of(const char *kind)
{
    // The first three words, the program, -q and -F, are dropped, so the kind's command must have
    // at least three. For ext4_1k_blocks this leaves -b 1024 -m 0.
    const std::vector<std::string> &mkfs = file_system_kind(kind).mkfs;
    return {mkfs.begin() + 3, mkfs.end()};
}

} // namespace

const std::vector<std::string> &ext4_small_blocks()
{
    static const std::vector<std::string> options = options_of("ext4_1k_blocks");
    return options;
}

// Adds what making the image needs, its mkfs program, to what mounting it needs, root and the
// file-system type.
Needs Ext4Place::needs() const
{
    const FileSystemKind &made = file_system_kind(kind);
    return made.to_make() + made.to_mount();
}

const Ext4Place &ext4_no_block_left()
{
    // With 0 bytes left the run ends at step 4 of chunk 0: 7 lines, and a 5 GiB sparse file
    // without any test byte.
    static const Ext4Place place = {"ext4_no_block_left",
                                    16 << 20,
                                    ext4_small_blocks(),
                                    false,
                                    0,
                                    fails_at(0, 4, "Error pwrite64()ing, -1 bytes written (!= 4)\n"),
                                    "ext4_1k_blocks"};
    return place;
}

const Ext4Place &ext4_one_block_left()
{
    // The 1024 bytes left are exactly one block. The positioned write uses it, so the file keeps 4
    // test bytes when step 8 fails.
    static const Ext4Place place = {"ext4_one_block_left",
                                    16 << 20,
                                    ext4_small_blocks(),
                                    false,
                                    1024,
                                    fails_at(0, 8, "Error, writing test data to memory map failed (bus error)\n"),
                                    "ext4_1k_blocks"};
    return place;
}

const Ext4Place &read_only_ext4()
{
    // The negative `leaving` means that no filling file is written.
    static const Ext4Place place = {
        "read_only_ext4", 8 << 20, {}, true, -1, refused_at_open("open() failed: Read-only file system\n"), "ext4"};
    return place;
}

} // namespace support
