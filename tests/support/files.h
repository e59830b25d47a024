// SPDX-License-Identifier: GPL-2.0-or-later
// Files of the tests: fresh directories, and what a run leaves in them,
// looked at without ever reading a file of unknown size whole (a wrong
// program may have made it 5 GiB).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// A fresh, empty directory that is removed with everything in it: in
// `parent`, by default $TMPDIR, else /tmp.
class TempDir {
public:
    TempDir() : TempDir(fs::temp_directory_path()) {}
    explicit TempDir(const fs::path &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Where large images and files go, those that really get gigabytes
// written (a disk image of exFAT, a server's copy of the 5 GiB test file):
// $TMPDIR, else /var/tmp, which lies on a disk on machines whose /tmp is a
// tmpfs of half the memory (Fedora, Debian 13).
fs::path large_files_dir();

// A fresh directory with a short path, for unix sockets and run
// directories, whose paths have a limit (108 bytes for a socket, 50 for
// podman's run root): in /tmp, whatever TMPDIR says, so that neither the
// checkout's path nor TMPDIR's can make them too long.  Removed with
// everything in it, as a TempDir.
class ShortDir : public TempDir {
public:
    ShortDir() : TempDir("/tmp") {}
};

// An open descriptor of `path` (read-only) and its size, closed with the
// object.
class OpenFile {
public:
    explicit OpenFile(const fs::path &path);
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uintmax_t size() const { return size_; }

private:
    int fd_;
    std::uintmax_t size_ = 0;
};

// Up to `count` bytes from the start of the open file `fd`.
std::string read_start(int fd, std::size_t count);

// A whole file that is known to be small; a larger one throws rather than
// being read, so that a file a wrong program made huge fails the test at once.
std::string read_file(const fs::path &path, std::uintmax_t max_size = 1 << 20);
void write_file(const fs::path &path, const std::string &contents);
// A new sparse file of `size` bytes (a disk's image), replacing any there.
void write_sparse_file(const fs::path &path, std::uintmax_t size);

// Whether the file at `path` holds exactly `contents`: its size is compared
// first, and no more than `contents` holds is ever read.
testing::AssertionResult file_holds(const fs::path &path, const std::string &contents);

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path &dir);

// Drops the clean pages of the open file `fd` from this kernel's page
// cache, so that what is read next comes from the storage.  A cached page
// can hold what the storage never took: a FUSE file system that answered a
// write with an error and keeps its cache across opens (ceph-fuse does)
// shows the refused bytes to every later reader on some kernels (7.3),
// not on others (6.18).  Dirty pages stay: they are what the storage is
// being given.
void drop_cached_pages(int fd);

// The non-zero bytes of a (sparse) file by offset, found by walking only its
// data extents, up to `limit` of them: a test file holds 40 at most.  They
// are read as the storage holds them, past this kernel's page cache
// (drop_cached_pages).
std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path, std::size_t limit = 4096);

} // namespace support
