// SPDX-License-Identifier: GPL-2.0-or-later
// What a test program may give the entry point (test_main.cpp).
#pragma once

namespace support {

// Registers the test program's global test environments (the cluster that
// its cases share) with testing::AddGlobalTestEnvironment: main calls it
// after Google Test has read its options, as Google Test advises, rather
// than objects of namespace scope registering them in an order of their
// own.  Weak: a program that has no environment does not define it.
[[gnu::weak]] void add_environments();

} // namespace support
