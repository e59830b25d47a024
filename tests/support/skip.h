// SPDX-License-Identifier: GPL-2.0-or-later
// What the tests skip: everything that this machine cannot run
// (unavailable.h), and the runs that the emulator cannot take as far as a
// chunk's mapping.
#pragma once

#include "expected_run.h"
#include "unavailable.h"

#include <gtest/gtest.h>

#include <string>

// Skips the current test where the emulator cannot map a chunk (the
// emulator probe's finding): its run would fail at the first chunk's
// mapping through the emulator's fault, whatever the test is to show.  For
// every test whose run gets that far; in continuous integration too, since
// no installation can change it.
#define SKIP_UNLESS_EMULATOR_MAPS_A_CHUNK()                                                                            \
    do {                                                                                                               \
        const std::string limit_ = support::emulator_limit();                                                          \
        if (!limit_.empty())                                                                                           \
            GTEST_SKIP() << limit_;                                                                                    \
    } while (false)
