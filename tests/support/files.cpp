// SPDX-License-Identifier: GPL-2.0-or-later
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace support {

TempDir::TempDir(const fs::path &parent)
{
    // mkdtemp replaces the six X characters in place, so it gets a writable string of its own, and
    // path_ is taken from that string only afterwards.
    std::string pattern = (parent / "largefiles-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code reports a failed removal there instead of throwing, which in
    // a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path large_files_dir()
{
    const char *const tmpdir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/var/tmp");
}

OpenFile::OpenFile(const fs::path &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat status = {};
    // The size stays 0 when the open or the fstat fails, so callers check is_open() before they
    // trust it. Skipping fstat after a failed open also leaves errno as open set it, which
    // read_file and nonzero_bytes report.
    if (fd_ >= 0 && fstat(fd_, &status) == 0)
        size_ = static_cast<std::uintmax_t>(status.st_size);
}

OpenFile::~OpenFile()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string read_start(int fd, std::size_t count)
{
    std::string text(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // pread takes its own offset and leaves the descriptor's position alone. A short read goes
        // on where it stopped: with a count of 10 and 4 bytes got, the next call asks for 6 at
        // offset 4.
        const ssize_t got = pread(fd, text.data() + done, count - done, static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    // The end of the file or a failed read ends the loop alike, so the result may be shorter than
    // `count`.
    text.resize(done);
    return text;
}

std::string read_file(const fs::path &path, std::uintmax_t max_size)
{
    const OpenFile file(path);
    if (!file.is_open())
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const auto too_long = [&](std::uintmax_t size) {
        return std::runtime_error(path.string() + " is " + std::to_string(size) + " bytes long, more than the " +
                                  std::to_string(max_size) + " that a test reads whole");
    };
    // The size first, so that a huge file fails at once; the reads stop past
    // the limit too, for files whose size says nothing (those of /proc).
    if (file.size() > max_size)
        throw too_long(file.size());
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = read(file.fd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each piece, so at most one buffer beyond the limit is ever held. The size
        // reported here is what has been read so far, not the file's.
        if (text.size() > max_size)
            throw too_long(text.size());
    }
    return text;
}

void write_file(const fs::path &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
    // A failed open leaves the stream in its failed state and makes the insertion do nothing, so
    // this one check covers the open as well.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_sparse_file(const fs::path &path, std::uintmax_t size)
{
    // Emptying the file first discards any older data, so that the whole length added by the
    // resize reads as zeros.
    write_file(path, "");
    fs::resize_file(path, size);
}

testing::AssertionResult file_holds(const fs::path &path, const std::string &contents)
{
    const OpenFile file(path);
    if (!file.is_open())
        return testing::AssertionFailure() << "cannot open " << path << ": " << std::strerror(errno);
    if (file.size() != contents.size())
        return testing::AssertionFailure() << path << " is " << file.size() << " bytes long, not " << contents.size();
    // The sizes are equal here, so a read that comes back short shows up as a difference in the
    // contents.
    const std::string found = read_start(file.fd(), contents.size());
    if (found != contents)
        return testing::AssertionFailure() << path << " holds \"" << found << "\", not \"" << contents << "\"";
    return testing::AssertionSuccess();
}

std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives the names in no specified order; sorting lets tests compare the
    // list directly.
    std::sort(names.begin(), names.end());
    return names;
}

void drop_cached_pages(int fd)
{
    // Advice, which a file system without a page cache of its own (tmpfs)
    // has no use for: its answer says nothing of what is read next.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path, std::size_t limit)
{
    const OpenFile file(path);
    if (!file.is_open())
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    drop_cached_pages(file.fd());
    std::map<std::uint64_t, unsigned char> bytes;
    std::vector<unsigned char> buffer(1 << 20);
    // SEEK_DATA fails when no data follows the offset, which ends the walk; an empty file or one
    // that is all hole gives an empty map.
    off_t data = lseek(file.fd(), 0, SEEK_DATA);
    while (data >= 0) {
        // The end of a file counts as a hole, so the last extent has an end too, even without a
        // real hole behind it.
        const off_t hole = lseek(file.fd(), data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            // Extents are read in pieces of at most 1 MiB: one of 2.5 MiB takes reads of 1, 1 and
            // 0.5 MiB if none comes back short.
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            const ssize_t count = pread(file.fd(), buffer.data(), want, at);
            if (count <= 0)
                break;
            for (ssize_t i = 0; i < count; ++i) {
                // An extent may contain zeros as well, since file systems allocate whole blocks
                // around a few written bytes.
                if (buffer[static_cast<std::size_t>(i)] == 0)
                    continue;
                bytes[static_cast<std::uint64_t>(at + i)] = buffer[static_cast<std::size_t>(i)];
                // A map with exactly `limit` entries may therefore be incomplete.
                if (bytes.size() == limit)
                    return bytes;
            }
            at += count;
        }
        data = lseek(file.fd(), hole, SEEK_DATA);
    }
    return bytes;
}

} // namespace support
