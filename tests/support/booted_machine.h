// SPDX-License-Identifier: GPL-2.0-or-later
// A machine that the kernel tests boot under qemu-system, as its init
// reports it on the console (tests/guest/guest_protocol.h): the runs of
// the program it made, each with what it left, read back here into the
// suite's own terms, so that each run is checked through expect_run.
#pragma once

#include "expected_run.h"
#include "files.h"
#include "guest/guest_protocol.h"
#include "processes.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support {

// One run of the program on the machine.
struct GuestRun {
    std::string status; // "status N", "signal N", or "running": still waiting when the init gave up on it
    std::string out;
    std::string err;
    std::string left;                               // the names left in its directory, one a line
    std::optional<std::uintmax_t> size;             // of the test file, when one was left
    std::map<std::uint64_t, unsigned char> nonzero; // its non-zero bytes
    bool cut = false;                               // more of them than the init's bounds let it read
    std::string garbled;                            // what the console garbled of the test file's lines
    double seconds = 0;                             // from the program's start to its end, where told
    std::string mounted;                            // its directory's line of /proc/mounts, where told
    std::optional<std::uintmax_t> device;           // the size of the block device it ran on, where told
    std::string syscall;                            // what a run still waiting waits in: /proc/PID/syscall
    std::string waited;                             // what a run looked at while it went on was in, the same
    std::string state;                              // what the init reported of its storage afterwards
    std::string image;                              // the superblock of its ext4 image after it, where told
};

// One boot: the init's lines, picked out of the console.
struct Boot {
    std::string uname; // MACHINE RELEASE
    std::map<std::string, GuestRun> runs;
    std::string errors; // the init's
    bool ended = false; // the init got to its end
    bool powered_off = false;
    std::string console;
    double seconds = 0;
};

// How a machine boots under qemu-system: the binary, the kernel and the
// initramfs (whose /init is the suite's), the kernel's console and what
// else its command line holds, and qemu's further options (the machine,
// its disks and network, "-nic none" where it has none).
struct QemuBoot {
    std::string qemu; // its full path
    fs::path kernel;
    fs::path initramfs;
    std::string console;
    std::string append;
    std::vector<std::string> options;
};

// The initramfs of a boot, made in `dir`: its tree in `dir`/root, with the
// directories that the init mounts on, reads or fills, the suite's init
// `init` as /init and the program as /test_largefiles; then what the boot
// needs added (modules, and anything else in root()); then packed, with its
// steps, into `dir`/initramfs.gz.
class Initramfs {
public:
    Initramfs(const fs::path &dir, const fs::path &init, const fs::path &program);
    const fs::path &root() const { return root_; }

    // The modules of `kernel_dir`/modules that `wanted` takes (by their file
    // name; all of them without it) into /modules.
    void add_modules(const fs::path &kernel_dir, const std::function<bool(const std::string &file)> &wanted = {}) const;

    // Writes `steps` as /steps (steps_file) and packs the tree: the path of
    // the initramfs.
    fs::path pack(const std::vector<guest::Step> &steps) const;

private:
    fs::path dir_;
    fs::path root_;
};

// The boot of the kernel `kernel_dir`/kernel with `initramfs` under qemu
// binary `qemu` (found on the PATH), its console and the rest of its
// command line `append`, and the machine's `options`, in which KERNEL/
// stands for `kernel_dir`.
QemuBoot qemu_boot(const std::string &qemu, const fs::path &kernel_dir, const fs::path &initramfs,
                   const std::string &console, const std::string &append, const std::vector<std::string> &options);

// A bound on a wait of a boot is what the step takes on a free core times
// `core_sharing`, the most emulated machines that may share one core: CI
// runs two presets side by side, each running 8 tests at a time
// (CMakePresets.json), which puts 8 on each core of a 2-core machine; 16
// leaves twice that.  Under TCG the guest's clock is the host's, so a
// slower host leaves a run in the guest less done by the same time.
constexpr int core_sharing = 16;

// The kernel package that tests/scripts/fetch_kernel.sh fetched into
// `dir`, as its `package` file names it ("NAME VERSION"), and the release
// that its kernel reports (uname -r): Debian names the package for it,
// linux-image-RELEASE.
std::string kernel_package(const fs::path &dir);
std::string kernel_release(const fs::path &dir);

// The file /steps of an initramfs, holding `steps`.  A step that would not
// read back as itself (a word with a space in it) throws
// std::invalid_argument.
std::string steps_file(const std::vector<guest::Step> &steps);

// Whether the init got to its end, as the console in file `console` has it
// so far.
bool init_ended(const fs::path &console);

// Boots `machine` once, its console and qemu's log in `dir`, with every
// wait bounded: qemu is stopped by its process id once the init is done
// and the machine had `power_off_seconds` to power itself off (one that
// cannot stays on), after `seconds` at most, and when the test process
// ends.  Then reads the console into `boot` (read_console).  A test that
// acts on the machine while it runs (over QMP: qmp.h) does so in `watch`,
// called once qemu has started, within the same `seconds`; when it returns
// false, the init's end is not waited for.
void boot_machine(Boot &boot, const QemuBoot &machine, const fs::path &dir, int seconds, int power_off_seconds,
                  const std::function<bool(BackgroundCommand &qemu)> &watch = {});

// The one boot of each `key` in this test process, of type `B` (a Boot):
// made by `make`, in a fresh directory in `parent` and with a short one for
// sockets (ShortDir), when first asked for, and kept as long as the
// process.  A boot that could not be made is kept too, as one whose errors
// say why, so that each of its cases fails with that and it is not tried
// again.  When made, a line says how it went: `what` booted, ...
template <typename B>
const B &boot_once(const std::string &key, const std::string &what, const fs::path &parent,
                   const std::function<B(const fs::path &dir, const fs::path &run)> &make)
{
    struct Booted {
        explicit Booted(const fs::path &parent) : dir(parent) {}
        TempDir dir;
        ShortDir run;
        B boot;
    };
    static std::map<std::string, std::unique_ptr<Booted>> boots;
    auto found = boots.find(key);
    if (found == boots.end()) {
        auto booted = std::make_unique<Booted>(parent);
        try {
            booted->boot = make(booted->dir.path(), booted->run.path());
        } catch (const std::exception &failure) {
            booted->boot.errors = std::string("no boot: ") + failure.what() + "\n";
        }
        std::printf("%s: %s (%s) booted, ran the program and %s in %.1f s\n", key.c_str(), what.c_str(),
                    booted->boot.uname.c_str(), booted->boot.powered_off ? "powered off" : "was stopped",
                    booted->boot.seconds);
        found = boots.emplace(key, std::move(booted)).first;
    }
    return found->second->boot;
}

// Reads the init's lines out of `boot.console` into the rest of `boot`.  A
// line the console garbled (a kernel message in the middle of it) shows up
// as such in the stream it belongs to, which then differs from what was
// expected; a line of a key that the init has not (guest_protocol.h) is one
// of the boot's errors.
void read_console(Boot &boot);

// The run as the suite checks a run of its own: a status that cannot be
// read counts as a kill by no signal, which no check takes.
Result as_result(const GuestRun &run);

// What the run left, as the init found it, for expect_run: a test file it
// could not read whole holds a byte at an offset that no test file has, so
// that only a case that leaves its contents unread takes it.
LeftBehind left_by(const GuestRun &run, const std::string &where);

} // namespace support
