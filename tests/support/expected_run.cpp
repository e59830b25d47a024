// SPDX-License-Identifier: GPL-2.0-or-later
#include "expected_run.h"

#include "files.h"
#include "storage_daemons.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace support {

fs::path data_path(const std::string &name)
{
    return fs::path(LARGEFILES_TEST_DATA) / name;
}

// The file is read on the first call only; later calls return a reference to the same string,
// which stays valid for the rest of the program.
const std::string &passing_run()
{
    static const std::string narration = read_file(data_path("passing_run.txt"));
    return narration;
}

std::string first_lines(const std::string &text, std::size_t count)
{
    // `end` is one past the last newline accepted, so the result keeps its final newline and a
    // count of 0 gives "". A last line without a newline does not count: asking "a\nb" for one
    // line gives "a\n", and asking it for two throws.
    std::size_t end = 0;
    for (std::size_t line = 0; line < count; ++line) {
        const std::size_t newline = text.find('\n', end);
        if (newline == std::string::npos)
            throw std::out_of_range("text has fewer lines than asked for");
        end = newline + 1;
    }
    return text.substr(0, end);
}

// The map holds non-zero offsets only, ordered by offset, so it can be compared directly with what
// nonzero_bytes() finds. With 4 chunks and 4 bytes it has 36 entries, the last at 0x100000003. A
// negative `chunks` gives an empty map, and `bytes_in_next_chunk` must not exceed the 8 bytes of
// the word table.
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

// Like the other modifiers below, this changes a copy, so calls can be chained on a shared
// outcome. Alternatives already added by or_else() are carried along unchanged: modify each
// outcome before joining them.
Outcome Outcome::with_bytes(int count) const
{
    Outcome changed = *this;
    changed.bytes = count;
    return changed;
}

Outcome Outcome::contents_unread() const
{
    Outcome changed = *this;
    changed.chunks = -1;
    return changed;
}

Outcome Outcome::cut_to(long long cut) const
{
    Outcome changed = *this;
    changed.size = cut;
    return changed;
}

// Only the three fields that describe the file are taken over; lines, report, status and signal
// remain those of this run.
Outcome Outcome::keeping(const Outcome &earlier) const
{
    Outcome changed = *this;
    changed.size = earlier.size;
    changed.chunks = earlier.chunks;
    changed.bytes = earlier.bytes;
    return changed;
}

Outcome Outcome::killed_by(int killer, const std::string &said) const
{
    Outcome changed = *this;
    changed.signal = killer;
    // A run ended by a signal has no exit status; ends_as() compares both fields, so both must be
    // set together.
    changed.status = -1;
    changed.report = said;
    return changed;
}

Outcome Outcome::or_else(const Outcome &other) const
{
    Outcome changed = *this;
    // Going through each() flattens the alternatives of `other`, so `instead` never nests here:
    // a.or_else(b.or_else(c)) allows a, b and c, in that order.
    for (const Outcome &one : other.each())
        changed.instead.push_back(one);
    return changed;
}

std::vector<Outcome> Outcome::each() const
{
    Outcome first = *this;
    // Clearing the copy's own alternatives makes each element of the list a single outcome, which
    // or_else() relies on.
    first.instead.clear();
    std::vector<Outcome> all = {first};
    all.insert(all.end(), instead.begin(), instead.end());
    return all;
}

void write_left_file(const fs::path &file, const Outcome &outcome)
{
    // A negative size means no file, and negative chunks mean unknown contents; neither can be
    // written out.
    if (outcome.size < 0 || outcome.chunks < 0)
        throw std::invalid_argument("no test file of known contents is left by that outcome");
    // O_EXCL makes an existing file an error, so the caller must pass a name that is still free.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1)
        throw std::system_error(errno, std::generic_category(), "creating " + file.string());
    // Sizing first leaves the file sparse, and only the probed bytes are then written. The size
    // must reach past the last of them, since a pwrite() beyond the end would lengthen the file.
    bool written = ftruncate(fd, outcome.size) == 0;
    // After the first failure, `written &&` skips the remaining writes, so errno is not
    // overwritten by later ones. It is saved below before close(), which may change it.
    for (const auto &[offset, byte] : probed_layout(outcome.chunks, outcome.bytes))
        written = written && pwrite(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
    const int error = errno;
    close(fd);
    if (!written)
        throw std::system_error(error, std::generic_category(), "writing " + file.string());
}

Outcome passes()
{
    return {};
}

Outcome refused_at_open(const std::string &report)
{
    // The negative size says that no file is left, so leaves() returns before it looks at the 5
    // chunks given here.
    return {2, report, 1, -1, 5, 0};
}

Outcome refused_at_sizing(const std::string &report, long long size)
{
    // An empty file has known contents, 0 chunks and 0 bytes; any other size gets -1 chunks, so
    // that leaves() stops after comparing the size.
    return {3, report, 1, size, size == 0 ? 0 : -1, 0};
}

// The step decides both how much is narrated and how many of the chunk's 8 test bytes are stored:
// none up to step 4, 4 for steps 5 to 8, 8 from step 9. A failure at step 6 of chunk 2 gives 3 +
// 24 + 6 = 33 lines and 2 * 8 + 4 = 20 non-zero bytes.
Outcome fails_at(int chunk, int step, const std::string &report)
{
    const int bytes = step < 5 ? 0 : step < 9 ? 4 : 8;
    return {at(chunk, step), report, 255, five_gib, chunk, bytes};
}

Outcome fails_at_removal(const std::string &report)
{
    // Five whole chunks end at line at(5, 0) = 63, and one more line is shown before the removal
    // fails, hence 64.
    return {at(5, 0) + 1, report, 255, five_gib, 5, 0};
}

namespace {

// The finding as the command line states it, and as the probe's exit
// status gives it (0, 1 or 4; any other status is no finding).
std::optional<EmulatorFinding> finding_named(const std::string &name)
{
    if (name == "faithful")
        return EmulatorFinding::faithful;
    if (name == "wraps")
        return EmulatorFinding::wraps;
    if (name == "no-room")
        return EmulatorFinding::no_room;
    return std::nullopt;
}

std::optional<EmulatorFinding> finding_of_probe(int exit_code)
{
    switch (exit_code) {
    case 0:
        return EmulatorFinding::faithful;
    case 1:
        return EmulatorFinding::wraps;
    case 4:
        return EmulatorFinding::no_room;
    default:
        return std::nullopt;
    }
}

struct ProbeRun {
    std::optional<EmulatorFinding> finding; // when it agrees with the stated one
    std::string report;                     // the probe's line
    std::string disagreement;               // why there is no finding
};

// The probe runs at most once per test program: the static keeps its finding, or the reason there
// is none, and every later caller gets the same answer.
const ProbeRun &probe_run()
{
    static const ProbeRun run = [] {
        ProbeRun found;
        const std::string &stated_name = stated_emulator_finding();
        const std::optional<EmulatorFinding> stated = finding_named(stated_name);
        // Natively nothing is probed and the report stays empty, which emulator_probe_report()
        // passes on.
        if (!emulated()) {
            found.finding = EmulatorFinding::faithful;
            if (!stated_name.empty() && stated != EmulatorFinding::faithful)
                found.disagreement = "no emulator runs the program, yet the finding stated is " + stated_name;
            return found;
        }
        // An emulated run needs a recognised stated finding; without one the probe is not even
        // started.
        if (!stated) {
            found.disagreement = "the emulator's finding is stated as \"" + stated_name +
                                 "\", not as faithful, wraps or no-room (--emulator-finding=)";
            return found;
        }
        const TempDir dir;
        const Result result = run_probe(dir.path());
        found.report = result.out.value_or("") + result.err.value_or("");
        // `stated` holds a value here, so a probe status other than 0, 1 or 4, which gives
        // nullopt, counts as a disagreement too.
        if (finding_of_probe(result.exit_code) != stated)
            found.disagreement = "the emulator probe (status " + std::to_string(result.exit_code) +
                                 ") found: " + found.report +
                                 "which is not what is stated of this emulator: " + stated_name;
        else
            found.finding = stated;
        return found;
    }();
    return run;
}

} // namespace

// Throws std::runtime_error with the recorded disagreement when there is no finding; expect_run()
// turns that into a test failure.
EmulatorFinding emulator_finding()
{
    const ProbeRun &run = probe_run();
    if (!run.finding)
        throw std::runtime_error(run.disagreement);
    return *run.finding;
}

const std::string &emulator_probe_report()
{
    return probe_run().report;
}

std::string emulator_limit()
{
    // This call comes first because it also throws when the probe and the stated finding disagree,
    // whatever the case at hand needs.
    if (emulator_finding() != EmulatorFinding::no_room)
        return "";
    std::string report = emulator_probe_report();
    if (!report.empty() && report.back() == '\n')
        report.pop_back();
    return "the emulator cannot run this case: " + report;
}

Outcome as_run_here(Outcome expected)
{
    if (emulator_finding() != EmulatorFinding::wraps || expected.lines < at(4, 7))
        return expected;
    // The second word of the fifth chunk never reaches 4 GiB, so five whole chunks become four and
    // 4 bytes, and a failure in the fifth chunk keeps at most 4 bytes.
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
    // first_lines() throws if `expected.lines` is more than the passing narration has.
    const std::string narration = first_lines(passing_run(), expected.lines);
    const bool merged = result.merged;
    testing::AssertionResult verdict = testing::AssertionSuccess();
    // The verdict is replaced by a failure only while it is still a success, so a second
    // difference is appended to the first instead of erasing it.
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
    // A run killed for taking too long is reported as that alone; its status and signal come from
    // the kill and would only mislead.
    if (result.timed_out_after > 0) {
        if (verdict)
            verdict = testing::AssertionFailure();
        verdict << "the run did not end within " << result.timed_out_after << " s and was killed, instead of ending"
                << " with status " << expected.status << " and signal " << expected.signal << "\n";
    } else if (result.signal != expected.signal || result.exit_code != expected.status) {
        if (verdict)
            verdict = testing::AssertionFailure();
        verdict << "the run ended with status " << result.exit_code << " and signal " << result.signal
                << ", not with status " << expected.status << " and signal " << expected.signal << "\n";
    }
    if (!verdict && !emulator_probe_report().empty())
        verdict << "(the emulator probe found: " << emulator_probe_report() << ")";
    return verdict;
}

LeftBehind left_in(const fs::path &dir)
{
    const auto released = [&] {
        const std::vector<std::string> names = entries(dir);
        return std::none_of(names.begin(), names.end(),
                            [](const std::string &name) { return name.rfind(".fuse_hidden", 0) == 0; });
    };
    // The wait's result is ignored: if a hidden name outlasts the 120 seconds, it shows up in the
    // listing below and fails the comparison of names.
    wait_until(released, 120);
    LeftBehind left;
    left.where = dir.string();
    left.names = entries(dir);
    const fs::path file = dir / "large_file_test.dat";
    std::error_code error;
    // The link itself is examined, not its target, so a symbolic link under the test file's name
    // is reported as a problem.
    const fs::file_status status = fs::symlink_status(file, error);
    if (fs::is_regular_file(status))
        left.size = fs::file_size(file);
    else if (fs::exists(status))
        left.problem = file.string() + " is not a regular file";
    // The path is captured by value because the function outlives this call. The file is read only
    // when it is called, so the directory must still exist then.
    left.nonzero = [file] { return nonzero_bytes(file); };
    return left;
}

// The checks go from cheap to costly, and the contents are read only once the size is right and
// the outcome states what they are.
testing::AssertionResult leaves(const LeftBehind &left, const Outcome &expected)
{
    const std::string name = left.where + "/large_file_test.dat";
    if (!left.problem.empty())
        return testing::AssertionFailure() << left.problem;
    if (expected.size < 0)
        return left.size ? testing::AssertionFailure() << name << " was left" : testing::AssertionSuccess();
    if (!left.size)
        return testing::AssertionFailure() << "no " << name << " was left";
    if (*left.size != static_cast<std::uintmax_t>(expected.size))
        return testing::AssertionFailure() << name << " is " << *left.size << " bytes long, not " << expected.size;
    if (expected.chunks < 0)
        return testing::AssertionSuccess();
    const auto found = left.nonzero();
    const auto wanted = probed_layout(expected.chunks, expected.bytes);
    if (found == wanted)
        return testing::AssertionSuccess();
    testing::AssertionResult verdict = testing::AssertionFailure();
    verdict << name << " holds " << found.size() << " non-zero bytes, not the " << wanted.size() << " of "
            << expected.chunks << " chunks and " << expected.bytes << " bytes:";
    // Each insertion into the verdict is a message of its own, which keeps
    // no manipulator: the hexadecimal list is made apart.
    std::ostringstream bytes;
    for (const auto &[offset, byte] : found)
        bytes << " " << std::hex << offset << "=" << static_cast<int>(byte);
    return verdict << bytes.str();
}

testing::AssertionResult leaves(const fs::path &dir, const Outcome &expected)
{
    return leaves(left_in(dir), expected);
}

std::optional<Result> expect_run(const Outcome &expected, const std::function<Result()> &run,
                                 const std::function<LeftBehind()> &left, std::vector<std::string> others)
{
    // The finding is asked of every case, so that a probe that disagrees
    // with what is stated of the emulator fails them all.
    std::string limit;
    try {
        limit = emulator_limit();
    } catch (const std::runtime_error &disagreement) {
        ADD_FAILURE() << disagreement.what();
        return std::nullopt;
    }
    const std::vector<Outcome> allowed = expected.each();
    if (!limit.empty() &&
        std::any_of(allowed.begin(), allowed.end(), [](const Outcome &one) { return one.lines >= at(0, 5); })) {
        // GTEST_SKIP() returns from the function it stands in without a value, which this function
        // cannot do. The lambda takes that return, so the explicit one below is needed to leave
        // the case.
        [&] { GTEST_SKIP() << limit; }();
        return std::nullopt;
    }
    const Result result = run();
    // The outcome that the run's ending is, of those allowed; the first,
    // with every one's difference, when it is none of them.
    Outcome here = as_run_here(allowed.front());
    testing::AssertionResult ended = ends_as(result, here);
    // The first outcome that matches wins, and `here` then selects what the file checks expect. If
    // none matches, `here` stays the first and the differences pile up in `ended`.
    for (std::size_t i = 1; i < allowed.size() && !ended; ++i) {
        const Outcome other = as_run_here(allowed[i]);
        const testing::AssertionResult verdict = ends_as(result, other);
        if (verdict) {
            here = other;
            ended = verdict;
        } else {
            ended << "nor, as allowed instead:\n" << verdict.message();
        }
    }
    // This check does not end the test, so what the run left is examined even when it ended
    // wrongly.
    EXPECT_TRUE(ended);
    const LeftBehind found = left();
    EXPECT_TRUE(leaves(found, here));
    if (here.size >= 0)
        others.emplace_back("large_file_test.dat");
    // The names found are sorted, so the expected ones must be sorted too before the vectors are
    // compared.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(found.names, others) << "in " << found.where;
    return result;
}

std::optional<Result> expect_run(const Outcome &expected, const fs::path &dir, const std::function<Result()> &run,
                                 std::vector<std::string> others)
{
    const auto left = [&] { return left_in(dir); };
    return expect_run(expected, run, left, std::move(others));
}

Result watch_waiting_run(const WaitingRun &run)
{
    BackgroundCommand program = start_program(run.dir, run.narration, run.errors);
    // The storage answers again before the program can be killed, whatever
    // the checks below find: until then it might not even die.
    Perturbation held([] {}, run.release);

    // The predicate also holds when the program has ended, so that an early end does not use up
    // the whole timeout; running() is therefore asked before `waits` is believed.
    const bool waits = wait_until([&] { return !program.running() || run.waits(program.pid()); }, run.seconds);
    if (!program.running()) {
        ADD_FAILURE() << "the run ended before it waited in " << run.where << ", with status " << program.exit_code()
                      << " and signal " << program.end_signal() << ": " << read_file(run.narration)
                      << read_file(run.errors);
    } else {
        EXPECT_TRUE(waits) << "the run did not get to wait in " << run.where << " within " << run.seconds << " s";
        EXPECT_TRUE(file_holds(run.narration, first_lines(passing_run(), run.lines)));
    }

    // The storage must answer before either branch below, as both the stop and the wait need a
    // program that is able to end.
    held.undo();
    // HasFailure() covers the whole current test, so a failure recorded before this call also
    // leads to stopping the program instead of waiting for it.
    if (testing::Test::HasFailure()) {
        program.stop();
    } else if (!program.wait(run.end_seconds)) {
        ADD_FAILURE() << "the run did not end once " << run.released;
        program.stop();
    }
    return result_of(program, run.narration, run.errors);
}

} // namespace support
