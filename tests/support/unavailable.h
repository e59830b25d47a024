// SPDX-License-Identifier: GPL-2.0-or-later
// Tests that this machine cannot run say why and skip, except in
// continuous integration (CI=true), which runs as root with every tool
// installed: there they fail instead.
#pragma once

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

// Skips the current test with `reason` unless `condition` holds.
#define SKIP_UNLESS(condition, reason)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (support::in_ci())                                                                                      \
                FAIL() << (reason) << ", and CI=true needs every test to run";                                         \
            GTEST_SKIP() << (reason);                                                                                  \
        }                                                                                                              \
    } while (false)

#define SKIP_UNLESS_ROOT() SKIP_UNLESS(support::is_root(), "mounting file systems needs root")
#define SKIP_UNLESS_COMMAND(name) SKIP_UNLESS(!support::find_command(name).empty(), support::not_installed(name))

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
