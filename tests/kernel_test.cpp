// SPDX-License-Identifier: GPL-2.0-or-later
// The static program on its own machine's kernel: Debian 12's kernel for
// the program's architecture (tests/scripts/fetch_kernel.sh puts it in the build
// tree), booted under qemu-system with an initramfs that holds the program
// and the suite's own /init (helpers/kernel_init.cpp).  For a 32-bit program this
// is the proof that it handles large files, where a user-mode emulator
// gets shared mappings at 4 GiB wrong, or cannot map a chunk at all; for a
// 64-bit one it adds its own kernel's file systems to the emulator's proof.
//
// One boot per test process runs the program on a tmpfs, on ext4 on a loop
// device, and on a tmpfs under a file-size limit; the cases compare what
// the init wrote on the console, byte for byte, with the passing run (and,
// for the limited run, with the report that the limit must cause).
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/skip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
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

// One run of the program as the init wrote it on the console.
struct GuestRun {
    std::string status; // "status N" or "signal N"
    std::string out;
    std::string err;
    std::string left; // the names left in its directory, one a line
};

// The run as the suite checks a run of its own: a status of the init's
// that it cannot read counts as a kill by no signal, which no check takes.
Result as_result(const GuestRun &run)
{
    Result result;
    result.out = run.out;
    result.err = run.err;
    const std::size_t space = run.status.find(' ');
    const std::string how = run.status.substr(0, space);
    const std::string number = space == std::string::npos ? "" : run.status.substr(space + 1);
    const bool numeric = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    if (how == "status" && numeric)
        result.exit_code = std::stoi(number);
    else if (how == "signal" && numeric)
        result.signal = std::stoi(number);
    return result;
}

struct Boot {
    std::string uname; // MACHINE RELEASE
    std::map<std::string, GuestRun> runs;
    std::string errors; // the init's
    bool ended = false; // the init got to its end
    bool powered_off = false;
    std::string console;
    double seconds = 0;
};

// A line the console garbled (a kernel message in the middle of it) shows
// up as such in the stream, which then differs from what was expected.
std::string decoded(const std::string &hex)
{
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "[garbled on the console: " + hex + "]\n";
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

// The init's lines (those starting "@@ "), picked out of the console.
void read_console(Boot &boot)
{
    std::istringstream lines(boot.console);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("@@ ", 0) != 0)
            continue;
        std::istringstream words(line.substr(3));
        std::string first;
        std::string second;
        std::string rest;
        words >> first;
        if (first == "end") {
            boot.ended = true;
            continue;
        }
        std::getline(words >> std::ws, rest);
        if (first == "uname") {
            boot.uname = rest;
            continue;
        }
        if (first == "error") {
            boot.errors += rest + "\n";
            continue;
        }
        std::istringstream fields(rest);
        fields >> second;
        std::string value;
        std::getline(fields >> std::ws, value);
        GuestRun &run = boot.runs[first];
        if (second == "status" || second == "signal")
            run.status = second + " " + value;
        else if (second == "out")
            run.out += decoded(value);
        else if (second == "err")
            run.err += decoded(value);
        else if (second == "left")
            run.left += decoded(value);
    }
}

// Boots the kernel once, with every wait bounded: qemu is stopped by its
// process id when the init is done, when the time is up, and when the test
// process ends.
Boot boot_kernel(const fs::path &dir)
{
    const Machine &m = machine();
    const fs::path root = dir / "root";
    for (const char *sub : {"", "/proc", "/sys", "/dev", "/tmpfs", "/ext4", "/limited", "/results", "/modules"})
        fs::create_directories(root.string() + sub);
    fs::copy_file(LARGEFILES_KERNEL_INIT, root / "init");
    fs::copy_file(program_path(), root / "test_largefiles");
    for (const fs::directory_entry &module : fs::directory_iterator(kernel_dir / "modules"))
        fs::copy_file(module.path(), root / "modules" / module.path().filename());
    write_file(root / "ext4.img", "");
    fs::resize_file(root / "ext4.img", 32 << 20);
    const Result mkfs = run_command({"mkfs.ext4", "-q", "-F", (root / "ext4.img").string()});
    if (mkfs.exit_code != 0)
        throw std::runtime_error("mkfs.ext4: " + mkfs.out.value_or("") + mkfs.err.value_or(""));
    const Result cpio =
        run_command({"sh", "-c", "find . | cpio -o -H newc --quiet | gzip -1 >../initramfs.gz"}, root.string());
    if (cpio.exit_code != 0)
        throw std::runtime_error("making the initramfs: " + cpio.out.value_or("") + cpio.err.value_or(""));

    const fs::path console = dir / "console.log";
    std::vector<std::string> command = {find_command(m.qemu),
                                        "-kernel",
                                        (kernel_dir / "kernel").string(),
                                        "-initrd",
                                        (dir / "initramfs.gz").string(),
                                        "-append",
                                        std::string("console=") + m.console +
                                            " rdinit=/init quiet loglevel=1 panic=-1 " + m.append,
                                        "-display",
                                        "none",
                                        "-monitor",
                                        "none",
                                        "-nic",
                                        "none",
                                        "-no-reboot",
                                        "-serial",
                                        "file:" + console.string()};
    for (std::string option : m.options) {
        if (option.rfind("KERNEL/", 0) == 0)
            option = (kernel_dir / option.substr(7)).string();
        command.push_back(option);
    }

    Boot boot;
    const auto start = std::chrono::steady_clock::now();
    {
        BackgroundCommand qemu(command, dir / "qemu.log");
        wait_until(
            [&] { return fs::exists(console) && read_file(console, 4 << 20).find("@@ end") != std::string::npos; }, 600,
            [&] { return qemu.running(); });
        // A machine that cannot power off itself stays on after the end.
        boot.powered_off = wait_until([&] { return !qemu.running(); }, 5);
    }
    boot.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fs::exists(console))
        boot.console = read_file(console, 4 << 20);
    read_console(boot);
    if (!boot.ended)
        boot.errors += "no end within 600 s; qemu said: " + read_file(dir / "qemu.log") + "\n";
    return boot;
}

class Kernel : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS(fs::exists(kernel_dir / "kernel"),
                    "no kernel in " + kernel_dir.string() +
                        " (tests/scripts/fetch_kernel.sh " LARGEFILES_ARCHITECTURE " " + kernel_dir.string() + ")");
        SKIP_UNLESS_COMMAND(machine().qemu);
        SKIP_UNLESS_COMMAND("mkfs.ext4");
        SKIP_UNLESS_COMMAND("cpio");
    }

    // The one boot of this test process.
    static const Boot &boot()
    {
        static const TempDir dir;
        static const Boot booted = [] {
            Boot b = boot_kernel(dir.path());
            std::string package = read_file(kernel_dir / "package");
            if (!package.empty() && package.back() == '\n')
                package.pop_back();
            std::printf("%s (%s) booted, ran the program and %s in %.1f s\n", package.c_str(), b.uname.c_str(),
                        b.powered_off ? "powered off" : "was stopped", b.seconds);
            return b;
        }();
        return booted;
    }

    // The run `name` of the boot, with the console attached where it fails.
    static const GuestRun &run(const std::string &name)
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
}

struct FileSystemCase {
    const char *run;
    const char *left;
};

std::ostream &operator<<(std::ostream &out, const FileSystemCase &c)
{
    return out << c.run;
}

class KernelRun : public Kernel, public testing::WithParamInterface<FileSystemCase> {};

TEST_P(KernelRun, PassesExactly)
{
    const GuestRun &r = run(GetParam().run);
    EXPECT_TRUE(ends_as(as_result(r), passes())) << boot().console;
    EXPECT_EQ(r.left, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KernelRun,
                         testing::Values(FileSystemCase{"tmpfs", ""}, FileSystemCase{"ext4", "lost+found\n"}),
                         [](const testing::TestParamInfo<FileSystemCase> &info) {
                             return std::string(info.param.run);
                         });

// The same read-back sees a failure: under a file-size limit of 1 GiB the
// run ends at the sizing, as on this machine.
TEST_F(Kernel, FileSizeLimitIsReported)
{
    const GuestRun &r = run("limited");
    EXPECT_TRUE(ends_as(as_result(r), {3, "ftruncate64() failed: File too large\n", 1})) << boot().console;
    EXPECT_EQ(r.left, "large_file_test.dat\n");
}

} // namespace
