// SPDX-License-Identifier: GPL-2.0-or-later
// What a test needs of the machine, stated as data beside its case (in its
// table's row, or with the place, the file-system kind or the cluster it
// uses), and the one decision made from it before the test does anything:
// run; or skip, saying why; or, in continuous integration (CI=true), which
// runs as root with every tool installed, fail with that reason instead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// A file of a booted machine's tree (tests/scripts/fetch_kernel.sh fetches
// it): `path` beneath the tree, and what it is, for the reason ("kernel",
// "guest/usr/sbin/rpc.mountd" is "NFS server").
struct GuestFile {
    std::string path;
    std::string what;
};

// A booted machine's tree, as fetch_kernel.sh fetches it: its directory,
// and the argument that names the kernel to fetch_kernel.sh ("amd64").
struct FetchedTree {
    fs::path dir;
    std::string fetch;
};

// A program that the build makes where it can: its path, empty when it was
// not built, and why that would be.
struct BuiltProgram {
    std::string path;
    std::string unbuilt; // "faulty_fs was not built: libfuse 3 is missing (libfuse3-dev)"
};

struct Needs {
    bool root = false;
    // This machine's commands, by name (found as find_command finds them;
    // tests/requirements.txt names their packages) or by full path.
    std::vector<std::string> commands;
    // Programs the build makes where it can.
    std::vector<BuiltProgram> built;
    // File-system types that this machine's kernel must have (listed in
    // /proc/filesystems, or a module of its that mount loads).
    std::vector<std::string> file_system_types;
    // Users and groups that must exist on this machine (a server's).
    std::vector<std::string> users;
    std::vector<std::string> groups;
    // Files of a booted machine's tree: the kernel, the guest's programs.
    std::vector<GuestFile> guest;
    // The groups of kernel modules (tests/scripts/kernel_modules.txt) that
    // a booted machine loads for the test.  fetch_kernel.sh fetched them
    // with the kernel: the decision does not look at them; the boot that
    // gathers its cases' needs loads them.
    std::vector<std::string> module_groups;

    // These needs and `more`, each once.
    Needs &operator+=(const Needs &more);
};
Needs operator+(Needs needs, const Needs &more);

// Root's need, and a command's, as a row states them.
Needs root();
Needs commands(std::vector<std::string> names);

// The first of `needs` that this machine (and `tree`, for the guest's
// files) does not meet, as a reason: "sshfs is not installed (Debian
// package sshfs)"; empty when every one is met.
std::string unmet(const Needs &needs, const FetchedTree &tree = {});

// What a test does, given why it cannot run (empty: it can).
struct Decision {
    enum Verdict { run, skip, fail } verdict;
    std::string reason; // for skip and fail
};
Decision decide_on(const std::string &unmet_reason);

// The decision for a test with `needs`: run; skip with the reason; or,
// under CI=true, fail with it.
Decision decide(const Needs &needs, const FetchedTree &tree = {});

} // namespace support

// Acts on a decision in the test (or its SetUp): skips it, or fails it,
// with the reason; Google Test then leaves out the rest of the test.
#define LARGEFILES_ACT_ON(decision)                                                                                    \
    do {                                                                                                               \
        const support::Decision decision_ = (decision);                                                                \
        if (decision_.verdict == support::Decision::fail)                                                              \
            FAIL() << decision_.reason;                                                                                \
        if (decision_.verdict == support::Decision::skip)                                                              \
            GTEST_SKIP() << decision_.reason;                                                                          \
    } while (false)

// What a test calls first with its case's needs (and, for a booted
// machine, its tree): it goes on only where they are met.
#define SKIP_UNLESS_NEEDS(...) LARGEFILES_ACT_ON(support::decide(__VA_ARGS__))
