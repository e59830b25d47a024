// SPDX-License-Identifier: GPL-2.0-or-later
// Places that both this machine's kernel (filesystem_test.cpp) and each
// architecture's own booted kernel (kernel_test.cpp) prove, one recipe
// each: ext4 on a small image, made as its kind of file system says
// (support/file_system_kinds.h), mounted (read-only where `read_only`), then filled but `leaving` bytes
// by a file `fill` (not at all where `leaving` is negative); and how the
// program must end there.  Each test makes the place its own way (a loop
// device here, the guest's init there), from the same recipe.
#pragma once

#include "expected_run.h"
#include "needs.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

// mkfs.ext4's options for a small disk that fills to its last block,
// besides -q -F: the kind ext4_1k_blocks's.
const std::vector<std::string> &ext4_small_blocks();

struct Ext4Place {
    const char *name;
    off_t size;
    std::vector<std::string> mkfs; // its kind's options, besides -q -F
    bool read_only;
    off_t leaving;
    Outcome outcome;
    const char *kind; // of support/file_system_kinds.h
    // What making and mounting it here need.
    Needs needs() const;
};

// Full, with 1 KiB blocks, all of them the user's: with no block left the
// positioned write fails.  With one left, the write gets it, but the store
// into the mapping needs the other three blocks of its 4 KiB page: the
// kernel raises SIGBUS, which must end in a report, not in a killed
// process.
const Ext4Place &ext4_no_block_left();
const Ext4Place &ext4_one_block_left();
// Mounted read-only: refused at the creation of the file.
const Ext4Place &read_only_ext4();

} // namespace support
