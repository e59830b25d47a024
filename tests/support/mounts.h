// SPDX-License-Identifier: GPL-2.0-or-later
// The mounts that the tests make for themselves, each undone one way: by
// the object that holds it, innermost first where they are nested.  The
// test process lives in a mount namespace of its own (test_main.cpp), so
// that a test that dies takes its mounts along all the same.
#pragma once

#include <filesystem>
#include <string>

namespace support {

namespace fs = std::filesystem;

// Whether `path` is the root of a mount of its own.
bool is_mount_point(const fs::path &path);

// Unmounts `at`, lazily when it is busy.
void unmount(const fs::path &at);

// A mount of the test's own on `at`, unmounted with the object.
class Mount {
public:
    // A file system without a device (tmpfs, overlay...), or a bind mount
    // (MS_BIND), made by mount(2); throws what failed.
    Mount(const std::string &source, const fs::path &at, const char *type, unsigned long flags,
          const std::string &options);
    // A mount made otherwise (by the mount command, by a FUSE daemon), to
    // be undone here.
    explicit Mount(fs::path at) : at_(std::move(at)) {}
    // `image` loop-mounted on `at` by the mount command, with `options`.
    static Mount loop(const fs::path &image, const fs::path &at, const std::string &options = "loop");

    ~Mount();
    Mount(Mount &&other) noexcept : at_(std::move(other.at_)) { other.at_.clear(); }
    Mount &operator=(Mount &&) = delete;
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    const fs::path &at() const { return at_; }

private:
    fs::path at_; // empty once moved from
};

} // namespace support
