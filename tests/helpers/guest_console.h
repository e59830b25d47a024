// SPDX-License-Identifier: GPL-2.0-or-later
// What the inits of the booted machines (kernel_init.cpp, drivers_init.cpp)
// share: how they write on the console.  Every line for the harness starts
// "@@ "; a run's streams and lists are hex-encoded, 64 bytes a line, so
// that the console cannot change a byte of them:
//     @@ RUN STREAM HEX
//     @@ error TEXT               (anything that went wrong in the init)
// Header-only, for two small static programs built without exceptions.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace guest {

inline void error(const std::string &what)
{
    std::printf("@@ error %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
}

// The entries of `dir`, sorted, without . and ..
inline std::vector<std::string> names_in(const char *dir)
{
    std::vector<std::string> names;
    DIR *const stream = opendir(dir);
    if (stream == nullptr) {
        error(std::string("opendir ") + dir);
        return names;
    }
    while (const dirent *entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    // Sorted by hand: these programs stay as small as their C library allows.
    for (std::size_t i = 1; i < names.size(); ++i)
        for (std::size_t j = i; j > 0 && names[j] < names[j - 1]; --j)
            names[j].swap(names[j - 1]);
    return names;
}

// The first 64 KiB of a file: a wrong program could write without end, and
// a run's streams are far shorter.
inline std::string contents_of(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error("open " + path);
        return text;
    }
    char buffer[4096];
    ssize_t count = 0;
    while (text.size() < 65536 && (count = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return text;
}

inline void print_hex(const char *run, const char *stream, const std::string &text)
{
    for (std::size_t start = 0; start < text.size(); start += 64) {
        std::printf("@@ %s %s ", run, stream);
        for (std::size_t i = start; i < text.size() && i < start + 64; ++i)
            std::printf("%02x", static_cast<unsigned char>(text[i]));
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace guest
