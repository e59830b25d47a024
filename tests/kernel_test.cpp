// SPDX-License-Identifier: GPL-2.0-or-later
// The static program on its own machine's kernel: Debian 12's kernel for
// the program's architecture (tests/scripts/fetch_kernel.sh puts it in the build
// tree), booted under qemu-system with an initramfs that holds the program
// and the suite's own /init (guest/guest_init.cpp).  For a 32-bit program this
// is the proof that it handles large files, where a user-mode emulator
// gets shared mappings at 4 GiB wrong, or cannot map a chunk at all; for a
// 64-bit one it adds its own kernel's file systems to the emulator's proof.
//
// One boot per test process runs the program once for every case of the
// table below, each in a directory of its own: on a tmpfs, on ext4 images
// made here (passing, full, with one block left, read-only), and on a
// tmpfs under a file-size limit.  The cases compare what the init wrote on
// the console, byte for byte, with the run that each must give, and what
// the run left (the names in its directory, and the test file's size and
// non-zero bytes, which the init reads there) with what that run leaves.
#include "support/booted_machine.h"
#include "support/ext4_places.h"
#include "support/expected_run.h"
#include "support/file_system_kinds.h"
#include "support/files.h"
#include "support/needs.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace support;

namespace {

// How the architecture's kernel boots: the qemu-system machine, the
// console, and the `uname -m` that the kernel must report there, from its
// row of cmake/architectures.txt (tests/portable_tests.cmake).
struct Machine {
    const char *qemu;
    std::vector<std::string> options; // KERNEL stands for the kernel's directory
    const char *console;
    const char *append;
    const char *uname_machine;
};

const Machine &machine()
{
    static const Machine m{LARGEFILES_QEMU,
                           {LARGEFILES_QEMU_OPTIONS},
                           LARGEFILES_CONSOLE,
                           LARGEFILES_KERNEL_APPEND,
                           LARGEFILES_UNAME_MACHINE};
    return m;
}

const fs::path kernel_dir = LARGEFILES_KERNEL_DIR;

// A run of the program on the booted machine: the directory it runs in,
// how it must end and what it must leave.  The directory is a tmpfs, or an
// ext4 image that mkfs.ext4 makes here (of `image_size` bytes, as its
// file-system kind `kind` says, support/file_system_kinds.h), which the init mounts through a loop device; `ro`
// mounts it read-only, `fill_leaving` fills it but that many bytes first,
// and `file_size_limit` runs the program under that limit.
struct KernelCase {
    const char *name;
    off_t image_size; // 0: a tmpfs
    const char *kind; // "" for a tmpfs
    bool ro;
    long long fill_leaving;    // -1: not filled
    long long file_size_limit; // 0: none
    Outcome outcome;
    std::vector<std::string> others; // the names it leaves beside the test file
};

using support::cases::operator<<;

// A place that this machine's kernel proves too (support/ext4_places.h),
// as a case of this table: the init mounts and fills it.
KernelCase ext4_case(const Ext4Place &place)
{
    std::vector<std::string> others = {"lost+found"};
    if (place.leaving >= 0)
        others.insert(others.begin(), "fill");
    return {place.name, place.size, place.kind, place.read_only, place.leaving, 0, place.outcome, others};
}

const KernelCase cases[] = {
    {"tmpfs", 0, "", false, -1, 0, passes(), {}},
    {"ext4", 32 << 20, "ext4", false, -1, 0, passes(), {"lost+found"}},
    // The kernel raises SIGBUS at the mapping's store (10 on MIPS, 7
    // elsewhere) where one block is left.
    ext4_case(ext4_no_block_left()),
    ext4_case(ext4_one_block_left()),
    ext4_case(read_only_ext4()),
    // Under a file-size limit of 1 GiB the run ends at the sizing, as on
    // this machine: the harness sees a failure reported, too.
    {"file_size_limit", 0, "", false, -1, 1 << 30, refused_at_sizing("ftruncate64() failed: File too large\n"), {}},
};

// What the boot needs: the kernel fetched, qemu and cpio, and the mkfs of
// each image's kind.
Needs needs()
{
    Needs needs = commands({machine().qemu, "cpio"});
    needs.guest = {{"kernel", "kernel"}};
    for (const KernelCase &c : cases)
        if (*c.kind != '\0')
            needs += file_system_kind(c.kind).to_make();
    return needs;
}

// Boots the kernel once, with every wait bounded: qemu is stopped by its
// process id when the init is done, when the time is up, and when the test
// process ends.
Boot boot_kernel(const fs::path &dir)
{
    const Machine &m = machine();
    const Initramfs initramfs(dir, LARGEFILES_GUEST_INIT, program_path());
    initramfs.add_modules(kernel_dir);
    // The bound of one run: each writes a few bytes into a sparse file, or
    // fills what little room an image has, in a few seconds on a free
    // core; 60 s leaves that core to 16 machines (core_sharing,
    // support/booted_machine.h), and the six runs of a program that hangs
    // all report within the boot's own bound below.
    const int run_seconds = 60;
    std::vector<guest::Step> steps;
    for (const KernelCase &c : cases) {
        // The file is 5 GiB long but sparse: a tmpfs only needs room for
        // the size.
        std::string source = "tmpfs";
        std::string type = "tmpfs";
        std::string options = "size=6g";
        if (c.image_size != 0) {
            source = "/images/" + std::string(c.name) + ".img";
            type = "ext4";
            options = c.ro ? "ro" : "";
            const fs::path image = initramfs.root() / source.substr(1);
            write_sparse_file(image, static_cast<std::uintmax_t>(c.image_size));
            run_checked(file_system_kind(c.kind).mkfs_command(image.string()));
        }
        if (c.fill_leaving >= 0)
            steps.emplace_back(guest::FillLeaving{source, type, options, "fill", c.fill_leaving});
        guest::Run run;
        run.name = c.name;
        run.source = source;
        run.type = type;
        run.options = options;
        run.seconds = run_seconds;
        run.limit = c.file_size_limit;
        steps.emplace_back(run);
    }
    std::vector<std::string> options = {"-nic", "none"};
    options.insert(options.end(), m.options.begin(), m.options.end());
    const QemuBoot machine = qemu_boot(m.qemu, kernel_dir, initramfs.pack(steps), m.console, m.append, options);
    // The slowest machine's boot with its six runs takes 19 s on a free
    // core (armel, ppc64el): 600 s is about twice core_sharing times that
    // (booted_machine.h), and within CTest's 900 s (portable_tests.cmake).
    // A machine that cannot power off itself stays on after the end.
    Boot boot;
    boot_machine(boot, machine, dir, 600, 5);
    return boot;
}

class Kernel : public testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_NEEDS(needs(), FetchedTree{kernel_dir, LARGEFILES_ARCHITECTURE}); }

    // The one boot of this test process.
    static const Boot &boot()
    {
        return boot_once<Boot>("kernel." LARGEFILES_ARCHITECTURE, kernel_package(kernel_dir), fs::temp_directory_path(),
                               [](const fs::path &dir, const fs::path &) { return boot_kernel(dir); });
    }

    // The run `name` of the boot, with the console attached where it fails.
    // A case's name, not a std::string made for the call: gcc 14 takes a
    // reference returned from a call with a temporary for dangling.
    static const GuestRun &run(const char *name)
    {
        const auto found = boot().runs.find(name);
        static const GuestRun none;
        return found == boot().runs.end() ? none : found->second;
    }
};

TEST_F(Kernel, BootsOnTheProgramsOwnMachine)
{
    EXPECT_EQ(boot().errors, "") << boot().console;
    EXPECT_TRUE(boot().ended) << boot().console;
    EXPECT_EQ(boot().uname.substr(0, boot().uname.find(' ')), machine().uname_machine) << boot().uname;
    // The kernel fetched, not another one that happens to be there.
    EXPECT_EQ(boot().uname.substr(boot().uname.find(' ') + 1), kernel_release(kernel_dir)) << boot().uname;
}

class KernelRun : public Kernel, public testing::WithParamInterface<KernelCase> {};

TEST_P(KernelRun, EndsAndLeavesExactly)
{
    const KernelCase &c = GetParam();
    const GuestRun &r = run(c.name);
    SCOPED_TRACE(boot().console);
    expect_run(
        c.outcome, [&] { return as_result(r); }, [&] { return left_by(r, std::string("the directory of ") + c.name); },
        c.others);
    // The kernel left its image unmounted cleanly, with no error recorded
    // and nothing in the journal (the init read its superblock after the
    // unmount: the image goes with the guest's memory).
    if (c.image_size != 0) {
        EXPECT_EQ(r.image, "state=1 errors=0 recovery=0") << "the superblock of " << c.name << ".img";
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KernelRun, testing::ValuesIn(cases), case_name<KernelCase>);

} // namespace
