// SPDX-License-Identifier: GPL-2.0-or-later
#include "calls.h"

#include <regex>
#include <sstream>

namespace support {

// Filters an strace log line by line, keeping calls from the first unlink of the test file on and
// replacing what varies between runs.
std::string normalized_calls(const std::string &log)
{
    static const std::regex aligned_result(R"(\)\s+= )");
    static const std::regex mapping_result(R"(^mmap2?\(.*\) = (0x[0-9a-f]+)$)");
    std::istringstream lines(log);
    std::string line;
    std::string calls;
    std::string mapping;
    bool started = false;
    while (std::getline(lines, line)) {
        // Once set, the flag stays set, so later unlinks change nothing.
        started = started || line.rfind("unlink(\"large_file_test.dat\")", 0) == 0;
        if (!started || line.rfind("+++", 0) == 0)
            continue;
        line = std::regex_replace(line, aligned_result, ") = ");
        std::smatch match;
        // A failed mmap shows no hex address, does not match, and leaves the earlier address in
        // force.
        if (std::regex_match(line, match, mapping_result))
            mapping = match[1];
        // Only the very address that the last mmap returned becomes ADDR.
        for (std::size_t at; !mapping.empty() && (at = line.find(mapping)) != std::string::npos;)
            line.replace(at, mapping.size(), "ADDR");
        calls += line + "\n";
    }
    return calls;
}

} // namespace support
