// SPDX-License-Identifier: GPL-2.0-or-later
// The check of a run that passes on a faithful machine (expected_full_run()
// in support.h): the passing run, or under an emulator that maps offset
// 4 GiB as 0 the run that this fault makes of it.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

namespace support {

inline void expect_full_run(const Result &result)
{
    const Expected expected = expected_full_run();
    EXPECT_EQ(result.out, expected.out) << emulator_finding().report;
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, expected.status);
}

} // namespace support
