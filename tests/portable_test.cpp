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
#include "full_run.h"
#include "mounts.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace support;

namespace {

class EmptyRoot : public MountFixture, public testing::WithParamInterface<const char *> {};

TEST_P(EmptyRoot, ProgramRunsAloneAsTheEmulatorProbePredicts)
{
    REQUIRE_ROOT();
    REQUIRE_EMULATOR_MAPS_A_CHUNK();
    if (std::string(GetParam()) == "tmpfs") {
        mount_virtual("tmpfs", "size=64m", mount_point()); // room for the program and an emulator
    } else {
        make_file_system({"mkfs.ext4", "-q", "-F", "IMAGE"}, 64 << 20);
        mount_image();
    }
    if (stopped())
        return;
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
    std::sort(ours.begin(), ours.end());

    RunOptions options;
    options.in_child = [] {
        if (chroot(".") != 0 || chdir("/") != 0)
            _exit(126);
    };
    expect_full_run(run_command(command, root, options));
    const std::vector<std::string> left = expected_full_run().left;
    ours.insert(ours.end(), left.begin(), left.end());
    std::sort(ours.begin(), ours.end());
    ASSERT_EQ(entries(root), ours);
    if (left.empty())
        return;
    // The emulator's fault leaves the file of a run failed at the fifth
    // chunk's read-back: four whole chunks, and the fifth one's first word,
    // written through the descriptor; the store through the mapping never
    // reached it.
    const fs::path file = root / "large_file_test.dat";
    ASSERT_EQ(fs::file_size(file), 0x140000000U);
    EXPECT_EQ(nonzero_bytes(file), probed_layout(4, 4));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EmptyRoot, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char *> &info) { return info.param; });

// The probe itself: on this machine's own kernel, which is the reference, it
// must find that the store reaches the file; under an emulator it must come
// to a verdict, whichever it is.  Its line says which.
TEST(EmulatorProbe, ComesToAVerdict)
{
    if (emulated()) {
        std::printf("%s: %s", emulator_path().c_str(), emulator_finding().report.c_str());
        return;
    }
    TempDir dir;
    const Result result = run_command({probe_path()}, dir.path());
    std::printf("this machine: %s", result.out.c_str());
    EXPECT_EQ(result.out, "a store through a shared mapping at offset 100000000 reaches the file at 100000000\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

} // namespace
