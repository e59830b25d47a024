// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls of a run as the suite's data files state them
// (data/passing_calls.txt, and passing_calls_i386.txt for a 32-bit
// program): what `strace -qq -s 256 -e signal=none -o LOG` writes, reduced
// to the part and the form that do not vary from run to run.  The strace
// test compares against them, and bench/run through bench/normalize_calls.
#pragma once

#include <string>

namespace support {

// `log` from the first removal of the test file on, one call a line: the
// results are no longer aligned, the line of the process's exit is left
// out, and each address that an mmap returned reads ADDR wherever it shows
// until the next mmap.  Nothing else is changed.
std::string normalized_calls(const std::string &log);

} // namespace support
