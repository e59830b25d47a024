// SPDX-License-Identifier: GPL-2.0-or-later
#include "ext4_places.h"

namespace support {

// Keeps each recipe in a function-local static, built at the first call and handed out by
// reference for the rest of the run. The two recipes for a full disk share size and options and
// differ in the bytes left free and the failure expected.
const std::vector<std::string> &ext4_small_blocks()
{
    static const std::vector<std::string> options = {"-b", "1024", "-m", "0"};
    return options;
}

const Ext4Place &ext4_no_block_left()
{
    static const Ext4Place place = {"ext4_no_block_left",
                                    16 << 20,
                                    ext4_small_blocks(),
                                    false,
                                    0,
                                    fails_at(0, 4, "Error pwrite64()ing, -1 bytes written (!= 4)\n")};
    return place;
}

const Ext4Place &ext4_one_block_left()
{
    // 1024 bytes are exactly one block under "-b 1024"; the two must change together.
    static const Ext4Place place = {"ext4_one_block_left",
                                    16 << 20,
                                    ext4_small_blocks(),
                                    false,
                                    1024,
                                    fails_at(0, 8, "Error, writing test data to memory map failed (bus error)\n")};
    return place;
}

const Ext4Place &read_only_ext4()
{
    // The negative `leaving` skips the fill, which a read-only mount would refuse.
    static const Ext4Place place = {
        "read_only_ext4", 8 << 20, {}, true, -1, refused_at_open("open() failed: Read-only file system\n")};
    return place;
}

} // namespace support
