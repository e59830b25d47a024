// SPDX-License-Identifier: GPL-2.0-or-later
#include "expected_run.h"

#include "files.h"

#include <algorithm>
#include <stdexcept>

namespace support {

fs::path data_path(const std::string &name)
{
    return fs::path(LARGEFILES_TEST_DATA) / name;
}

const std::string &passing_run()
{
    static const std::string narration = read_file(data_path("passing_run.txt"));
    return narration;
}

std::string first_lines(const std::string &text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t line = 0; line < count; ++line) {
        const std::size_t newline = text.find('\n', end);
        if (newline == std::string::npos)
            throw std::out_of_range("text has fewer lines than asked for");
        end = newline + 1;
    }
    return text.substr(0, end);
}

std::map<std::uint64_t, unsigned char> probed_layout(int chunks, int bytes_in_next_chunk)
{
    // cafebabe, then deadbeef, in the program's byte order.
    static const unsigned char little_endian[8] = {0xBE, 0xBA, 0xFE, 0xCA, 0xEF, 0xBE, 0xAD, 0xDE};
    static const unsigned char big_endian[8] = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};
    const unsigned char *const words = program_is_big_endian() ? big_endian : little_endian;
    std::map<std::uint64_t, unsigned char> bytes;
    for (int chunk = 0; chunk <= chunks; ++chunk)
        for (int i = 0; i < (chunk < chunks ? 8 : bytes_in_next_chunk); ++i)
            bytes[static_cast<std::uint64_t>(chunk) * 0x40000000 + static_cast<std::uint64_t>(i)] = words[i];
    return bytes;
}

const ProbeFinding &emulator_finding()
{
    static const ProbeFinding finding = [] {
        ProbeFinding found;
        if (!emulated())
            return found;
        const TempDir dir;
        const Result result = run_probe(dir.path());
        if (result.exit_code != 0 && result.exit_code != 1 && result.exit_code != 4)
            throw std::runtime_error("the emulator probe found no fault it can predict the program's run for: " +
                                     result.out.value_or("") + result.err.value_or(""));
        found.faithful = result.exit_code != 1;
        found.maps_a_chunk = result.exit_code != 4;
        found.report = result.out.value_or("");
        return found;
    }();
    return finding;
}

std::string emulator_limit()
{
    const ProbeFinding &finding = emulator_finding();
    if (finding.maps_a_chunk)
        return "";
    std::string report = finding.report;
    if (!report.empty() && report.back() == '\n')
        report.pop_back();
    return "the emulator cannot run this case: " + report;
}

Outcome as_run_here(Outcome expected)
{
    if (emulator_finding().faithful || expected.lines < at(4, 7))
        return expected;
    if (expected.chunks == 5) {
        expected.chunks = 4;
        expected.bytes = 4;
    } else if (expected.chunks == 4) {
        expected.bytes = std::min(expected.bytes, 4);
    }
    if (expected.lines == at(4, 7) || expected.lines > at(4, 11)) {
        expected.lines = at(4, 11);
        expected.report = "Error pread64()ing, data was wrong (was 0)\n";
        expected.status = 255;
        expected.size = five_gib;
    }
    return expected;
}

testing::AssertionResult ends_as(const Result &result, const Outcome &expected)
{
    const std::string narration = first_lines(passing_run(), expected.lines);
    const bool merged = result.merged;
    testing::AssertionResult verdict = testing::AssertionSuccess();
    const auto differs = [&](const char *what, const std::string &found, const std::string &wanted) {
        if (verdict)
            verdict = testing::AssertionFailure();
        verdict << what << " is\n" << found << "[end]\nnot\n" << wanted << "[end]\n";
    };
    if (result.out && *result.out != (merged ? narration + expected.report : narration))
        differs(merged ? "the merged output" : "standard output", *result.out,
                merged ? narration + expected.report : narration);
    if (result.err && *result.err != expected.report)
        differs("standard error", *result.err, expected.report);
    if (result.signal != 0 || result.exit_code != expected.status) {
        if (verdict)
            verdict = testing::AssertionFailure();
        verdict << "the run ended with status " << result.exit_code << " and signal " << result.signal
                << ", not with status " << expected.status << "\n";
    }
    if (!verdict && !emulator_finding().report.empty())
        verdict << "(the emulator probe found: " << emulator_finding().report << ")";
    return verdict;
}

testing::AssertionResult leaves(const fs::path &dir, const Outcome &expected)
{
    const fs::path file = dir / "large_file_test.dat";
    std::error_code error;
    const bool exists = fs::exists(fs::symlink_status(file, error));
    if (expected.size < 0)
        return exists ? testing::AssertionFailure() << file << " was left" : testing::AssertionSuccess();
    if (!exists)
        return testing::AssertionFailure() << "no " << file << " was left";
    if (!fs::is_regular_file(fs::symlink_status(file)))
        return testing::AssertionFailure() << file << " is not a regular file";
    const std::uintmax_t size = fs::file_size(file);
    if (size != static_cast<std::uintmax_t>(expected.size))
        return testing::AssertionFailure() << file << " is " << size << " bytes long, not " << expected.size;
    if (expected.chunks < 0)
        return testing::AssertionSuccess();
    const auto found = nonzero_bytes(file);
    const auto wanted = probed_layout(expected.chunks, expected.bytes);
    if (found == wanted)
        return testing::AssertionSuccess();
    testing::AssertionResult verdict = testing::AssertionFailure();
    verdict << file << " holds " << found.size() << " non-zero bytes, not the " << wanted.size() << " of "
            << expected.chunks << " chunks and " << expected.bytes << " bytes:";
    for (const auto &[offset, byte] : found)
        verdict << " " << std::hex << offset << "=" << static_cast<int>(byte) << std::dec;
    return verdict;
}

} // namespace support
