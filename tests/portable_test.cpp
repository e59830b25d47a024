// SPDX-License-Identifier: GPL-2.0-or-later
// The static program as a user takes it to another machine: alone in an
// otherwise empty root directory (chroot), on tmpfs and on ext4, with no C
// library, no loader and no /proc beside it.  A program built for another
// machine runs under its emulator, which is static too and sits beside it.
//
// The emulator probe decides what such a run must show: where it found the
// emulator's shared mapping at 4 GiB missing the file, the run must end in
// exactly the report that this fault causes; everywhere else it passes in
// full.  The probe is a program of its own, so the verdict never comes from
// the program under test.
#include "support/expected_run.h"
#include "support/file_system_kinds.h"
#include "support/files.h"
#include "support/mount_fixture.h"
#include "support/processes.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace support;

namespace {

class EmptyRoot : public MountFixture, public testing::WithParamInterface<const char *> {};

TEST_P(EmptyRoot, ProgramRunsAloneAsTheEmulatorProbePredicts)
{
    if (std::string(GetParam()) == "tmpfs") {
        mount_virtual("tmpfs", "size=64m", mount_point()); // room for the program and an emulator
    } else {
        const FileSystemKind &ext4 = file_system_kind("ext4");
        SKIP_UNLESS_NEEDS(ext4.to_make() + ext4.to_mount());
        SKIP_UNLESS_SET_UP({
            make_file_system(ext4.mkfs_command("IMAGE"), 64 << 20);
            mount_image();
        });
    }
    const fs::path root = mount_point();
    std::vector<std::string> ours = entries(root); // lost+found on ext4
    std::vector<std::string> command;
    for (const std::string &file : {emulator_path(), program_path()}) {
        if (file.empty())
            continue;
        const std::string name = fs::path(file).filename();
        fs::copy_file(file, root / name);
        command.push_back("/" + name);
        ours.push_back(name);
    }

    RunOptions options;
    options.in_child = [] {
        if (chroot(".") != 0 || chdir("/") != 0)
            _exit(126);
    };
    // Where the emulator loses the offset's high bits, the file of a run
    // failed at the fifth chunk's read-back is left: four whole chunks, and
    // the fifth one's first word, written through the descriptor; the store
    // through the mapping never reached it.
    const auto run = [&] { return run_command(command, root, options); };
    expect_run(passes(), root, run, ours);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EmptyRoot, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char *> &info) { return info.param; });

// The probe itself.  On this machine's own kernel, the reference, a store
// through the mapping reaches the file; an emulator may instead map the
// file's start, having lost the offset's high bits, or have no room for a
// shared mapping of one chunk at all.  Either way the probe says which in
// one line, with its status, and leaves nothing behind; and what it says is
// what is stated of the program's architecture (--emulator-finding=), not
// merely what the probe found, so that a probe gone wrong fails here.
TEST(EmulatorProbe, FindsWhatIsStatedOfTheMachine)
{
    static const std::string reaches =
        "a store through a shared mapping at offset 100000000 reaches the file at 100000000\n";
    static const std::string maps_the_start =
        "a shared mapping at offset 100000000 maps the file at offset 0: a store through it lands there\n";
    static const std::string no_room =
        "a shared mapping of 40000000 bytes cannot be made: " + std::string(std::strerror(ENOMEM)) + "\n";
    const std::map<std::string, std::pair<std::string, int>> findings = {
        {"faithful", {reaches, 0}}, {"wraps", {maps_the_start, 1}}, {"no-room", {no_room, 4}}};
    const std::string stated = emulated() ? stated_emulator_finding() : "faithful";
    const auto wanted = findings.find(stated);
    ASSERT_NE(wanted, findings.end()) << "the emulator's finding is stated as \"" << stated
                                      << "\", not as faithful, wraps or no-room (--emulator-finding=)";
    TempDir dir;
    const Result result = run_probe(dir.path());
    std::printf("%s: %s", emulated() ? emulator_path().c_str() : "this machine", result.out.value_or("").c_str());
    EXPECT_EQ(result.out, wanted->second.first);
    EXPECT_EQ(result.exit_code, wanted->second.second);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

} // namespace
