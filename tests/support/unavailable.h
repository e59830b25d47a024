// SPDX-License-Identifier: GPL-2.0-or-later
// Tests that this machine cannot run say why and skip, except in
// continuous integration (CI=true), which runs as root with every tool
// installed: there they fail instead.
#pragma once

#include "needs.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace support {

// What a set-up step throws when something it needs is missing here.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The full path of an installed command (find_command), or Unavailable.
inline std::string installed_command(const std::string &name)
{
    const std::string path = find_command(name);
    if (path.empty())
        throw Unavailable(not_installed(name));
    return path;
}

} // namespace support

// Skips the current test with `reason` unless `condition` holds (failing
// it under CI=true, as needs.h decides).  A test states what it needs of
// the machine as Needs, in SKIP_UNLESS_NEEDS; this is for a condition of
// its own.
#define SKIP_UNLESS(condition, reason) LARGEFILES_ACT_ON(support::decide_on((condition) ? "" : (reason)))

#define SKIP_UNLESS_ROOT() SKIP_UNLESS_NEEDS(support::root())
#define SKIP_UNLESS_COMMAND(name) SKIP_UNLESS_NEEDS(support::commands({name}))

// Runs a set-up `statement`, and skips the test if it throws Unavailable.
// Any other failure of the set-up throws on, and fails the test.
#define SKIP_UNLESS_SET_UP(statement)                                                                                  \
    do {                                                                                                               \
        std::string missing_;                                                                                          \
        try {                                                                                                          \
            statement;                                                                                                 \
        } catch (const support::Unavailable &unavailable_) {                                                           \
            missing_ = unavailable_.what();                                                                            \
        }                                                                                                              \
        SKIP_UNLESS(missing_.empty(), missing_);                                                                       \
    } while (false)
