// SPDX-License-Identifier: GPL-2.0-or-later
// A place of the drivers tests (tests/drivers_test.cpp): where in a booted
// machine the program runs, one kind a file of this directory.  A place
// says what it needs (as data, read by one function before the boot),
// makes itself for a boot (its disks or shares here, the servers it
// registers with, the guest's steps that reach it and run the program on
// it) and checks, after the run, what its host side and the run must show
// of it beyond the program's own outcome.
#pragma once

#include "guest/guest_protocol.h"
#include "support/booted_machine.h"
#include "support/needs.h"
#include "support/mounts.h"
#include "support/processes.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

namespace places {

namespace fs = std::filesystem;

constexpr long long mib = 1 << 20;
constexpr long long gib = 1LL << 30;

// The bounds of a boot's waits, by the rule of booted_machine.h: a run
// that writes little, under 2 s (300 s is far above 16 times that);
// writing under TCG, 30-62 s for 5 GiB (the exFAT and ntfs3 runs, 6.1's
// zero-fill of a 2 GiB filler in proportion), so 15 s for each GiB.
constexpr int quick_run = 300;
constexpr int writing(long long bytes)
{
    return static_cast<int>((bytes + gib - 1) / gib) * 15 * support::core_sharing;
}

// What a place needs to be made (needs.h): root, always, to boot; commands
// here; files of the guest's packages (paths beneath the kernel's tree,
// tests/scripts/fetch_kernel.sh extracts them into its guest/; the same
// paths in the guest, without guest/); and the groups of kernel modules
// (tests/scripts/kernel_modules.txt) that its boot loads.  A boot with a
// place of group `network` has qemu's user network, in a network
// namespace of the test's own; one of `network` or `share` a /run of the
// test's own, for its servers' sockets.
using support::Needs;
Needs place_needs(std::vector<std::string> commands, std::vector<support::GuestFile> guest = {},
                  std::vector<std::string> module_groups = {});

// The names that a new volume of file-system kind `kind` holds of its own
// (ext4's lost+found).
std::vector<std::string> names_of_its_own(const std::string &kind);

// What a place records here in a boot for its checks after it (a place's
// own kind of record, derived from this).
struct PlaceRecord {
    virtual ~PlaceRecord() = default;
};

// What the boot keeps of a case here.
struct HostSide {
    fs::path image;  // its disk's image, to be checked here
    fs::path shared; // the share's directory here, where its files are looked at
    std::shared_ptr<const PlaceRecord> record = {};
};

// A boot of the drivers tests: what the init reported, and what each case
// left here.
struct DriversBoot : support::Boot {
    std::map<std::string, HostSide> host;
    std::vector<support::Mount> mounted; // the shares' own disks
};

class BootPlan;

// A server of a boot, that places register with while it is made (an
// export, a share, a target): started once all of the boot's places are
// made, before qemu, and stopped, by process id, after it; `after` sees
// the boot that qemu ran.
class Service {
public:
    virtual ~Service() = default;
    virtual void start(BootPlan &plan) = 0;
    virtual void after(DriversBoot &) {}
};

// A boot being made: its directories here (`dir` for images, shares and
// logs, `run` short, for sockets), the initramfs's tree `root`, the guest's
// packages `guest`; the init's steps, qemu's options for the disks and
// shares, the bound of it all in seconds, and its services.
class BootPlan {
public:
    BootPlan(DriversBoot &boot, const fs::path &dir, const fs::path &run, const fs::path &root, const fs::path &guest,
             const std::vector<std::string> &machine, int seconds);

    DriversBoot &boot;
    const fs::path dir;
    const fs::path run;
    const fs::path root;
    const fs::path guest;
    const std::vector<std::string> &machine; // the machine's own options
    std::vector<guest::Step> steps;
    std::vector<std::string> qemu;
    int seconds;
    // Set by a place that acts on the machine while it runs
    // (boot_machine's `watch`), within `bound`.
    std::function<bool(support::BackgroundCommand &qemu, int bound)> watch;

    // A command the init runs next, that must end within `bound`
    // (iscsistart, the longest, ends in 1.3 s on a free core), counted
    // into the boot's.
    void exec(int bound, const std::string &command);
    // The guest's next virtio disk, backed by `image` here (of `format`,
    // with `drive` options beside): its device in the guest.
    std::string virtio_disk(const std::string &id, const fs::path &image, const std::string &format = "raw",
                            const std::string &drive = "");
    // A sparse image of `bytes` here, `id`.img, as the guest's next virtio
    // disk: the image and its device there.
    std::pair<fs::path, std::string> new_disk(const std::string &id, long long bytes);
    // A tag (and qemu id) of its own for a share.
    std::string tag();
    // The directory here that a share of case `name` shares, kept as its
    // host side.
    fs::path new_share(const std::string &name);
    // The step that runs the program, on `source` mounted as `type` with
    // `options`, within `seconds`.
    guest::Run &run_on(const std::string &name, int seconds, const std::string &source, const std::string &type,
                       const std::string &options);
    // Programs of the guest's packages, with the libraries they load, into
    // the initramfs.
    void add_guest_programs(const std::vector<std::string> &programs) const;

    // The boot's one service of type S, made when first asked for.
    template <typename S> S &service()
    {
        auto found = index_.find(typeid(S));
        if (found == index_.end()) {
            services_.push_back(std::make_unique<S>());
            found = index_.emplace(typeid(S), services_.size() - 1).first;
        }
        return static_cast<S &>(*services_[found->second]);
    }
    // Starts the services, in the order they were first asked for.
    void start_services();
    // Lets each service see the boot, then stops them, the last first.
    void stop_services();

private:
    char letter_ = 'a';
    int tags_ = 0;
    std::vector<std::unique_ptr<Service>> services_;
    std::map<std::type_index, std::size_t> index_;
};

// A step of the init, a command that must end within `bound`, counted
// into `seconds`.
guest::Step exec_step(int bound, const std::string &command, int &seconds);

// A place of a case: see above.  `name` is the case's name, `seconds` its
// run's bound.
class Place {
public:
    virtual ~Place() = default;
    virtual Needs needs() const = 0;
    virtual void prepare(const std::string &name, int seconds, BootPlan &plan) const = 0;
    // The names that the place's file system holds of its own beside the
    // program's.
    virtual std::vector<std::string> others() const { return {}; }
    // What the run must show of its place beside the program's outcome.
    virtual void check_run(const std::string &, const support::GuestRun &) const {}
    // What its host side must show after the run.
    virtual void check_host(const std::string &, const HostSide &) const {}
};

// The guest's path of a program of its packages, by its name.
std::string guest_program(const fs::path &guest, const std::string &name);
// The guest's command line of `command`, a file system's mkfs or checker,
// on `device`.
std::string guest_command(const fs::path &guest, std::vector<std::string> command, const std::string &device);

// Whether a server listens on TCP port `port` in this network namespace,
// on IPv4 or IPv6.
bool listening(int port);

// That a call as /proc/PID/syscall gives it, NUMBER ARGUMENTS..., is call
// number `number`.
void expect_waiting_in(const std::string &call, long number);
// That /proc/mounts' line of the run's mount shows each of `options`.
void expect_mounted(const support::GuestRun &run, const std::vector<std::string> &options);

} // namespace places
