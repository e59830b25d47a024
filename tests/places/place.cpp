// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/place.h"

#include "support/file_system_kinds.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

using namespace support;

namespace places {

namespace {

// Where Debian keeps the machine's libraries (the loader's own is in lib64).
const std::string libraries_dir = std::string("lib/") + LARGEFILES_TRIPLE;

// The libraries that `ldd` found, where the guest's loader looks for them.
void add_libraries(const Result &libraries, const fs::path &root)
{
    std::istringstream lines(libraries.out.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string path;
        // In a line such as `libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)` the last word
        // that starts with a slash is the file. Lines without one, such as the vdso's, are
        // skipped.
        for (std::string word; words >> word;)
            if (word.front() == '/')
                path = word;
        if (path.empty())
            continue;
        // The loader's absolute path is written into each program, so it has to stay in lib64. The
        // rest go into one directory, wherever ldd found them.
        const std::string where = path.rfind("/lib64/", 0) == 0 ? "lib64" : libraries_dir;
        fs::copy_file(path, root / where / fs::path(path).filename(), fs::copy_options::overwrite_existing);
    }
}

} // namespace

Needs place_needs(std::vector<std::string> commands, std::vector<GuestFile> guest,
                  std::vector<std::string> module_groups)
{
    // The parameter hides the function of the same name, hence the qualified support::commands.
    // Root is added here, so callers do not list it.
    Needs needs = support::root() + support::commands(std::move(commands));
    needs.guest = std::move(guest);
    needs.module_groups = std::move(module_groups);
    return needs;
}

std::vector<std::string> names_of_its_own(const std::string &kind)
{
    // Goes by the type used for mounting, not the kind's name, so that each kind mounted as ext4
    // counts.
    if (support::file_system_kind(kind).type == std::string("ext4"))
        return {"lost+found"};
    return {};
}

BootPlan::BootPlan(DriversBoot &boot_, const fs::path &dir_, const fs::path &run_, const fs::path &root_,
                   const fs::path &guest_, const std::vector<std::string> &machine_, int seconds_)
    : boot(boot_), dir(dir_), run(run_), root(root_), guest(guest_), machine(machine_), seconds(seconds_)
{
}

guest::Step exec_step(int bound, const std::string &command, int &seconds)
{
    // Raises the caller's total even if the step is kept for later, as the block stacks do with
    // their closing steps; the boot's bound then already covers it.
    seconds += bound;
    return guest::Exec{bound, guest::words_of(command)};
}

void BootPlan::exec(int bound, const std::string &command)
{
    steps.push_back(exec_step(bound, command, seconds));
}

std::string BootPlan::virtio_disk(const std::string &id, const fs::path &image, const std::string &format,
                                  const std::string &drive)
{
    // Without event indexes: with them, Debian 12's kernel under qemu's
    // emulation sometimes waits for ever for requests that qemu completed
    // and signalled (its used_event left behind the used ring, no interrupt
    // to come): the dm-thin boot, 5 boots of 8; none of 20 without them.
    qemu.insert(qemu.end(), {"-drive", "file=" + image.string() + ",format=" + format + ",if=none,id=" + id + drive,
                             "-device", "virtio-blk-pci,event_idx=off,drive=" + id});
    // Each call uses up a letter: after /dev/vda comes /dev/vdb. The name is right only if the
    // guest finds its disks in the order of these -device arguments.
    return std::string("/dev/vd") + letter_++;
}

// The disk is blank and is not recorded in boot.host. The caller formats it, on the host as Luks2
// does or in the guest as LvmLinear does.
std::pair<fs::path, std::string> BootPlan::new_disk(const std::string &id, long long bytes)
{
    const fs::path image = dir / (id + ".img");
    write_sparse_file(image, static_cast<std::uintmax_t>(bytes));
    return {image, virtio_disk(id, image)};
}

std::string BootPlan::tag()
{
    // Numbered across the plan, so that cases sharing a boot get different tags, which stay short
    // whatever the case is called.
    return "share" + std::to_string(tags_++);
}

fs::path BootPlan::new_share(const std::string &name)
{
    const fs::path shared = dir / ("share-" + name);
    fs::create_directory(shared);
    boot.host[name].shared = shared;
    return shared;
}

guest::Run &BootPlan::run_on(const std::string &name, int run_seconds, const std::string &source,
                             const std::string &type, const std::string &options)
{
    guest::Run run;
    run.name = name;
    run.source = source;
    run.type = type;
    run.options = options;
    run.seconds = run_seconds;
    seconds += run_seconds;
    steps.emplace_back(run);
    // The reference points into steps, so finish changing the run before adding or removing steps.
    return std::get<guest::Run>(steps.back());
}

// Programs that run in the guest, from the packages that fetch_kernel.sh
// extracts into guest/, with the libraries they load: the packages' own,
// or this machine's, which is Debian 12 as well.
void BootPlan::add_guest_programs(const std::vector<std::string> &programs) const
{
    for (const std::string &sub : {libraries_dir, std::string("lib64")})
        fs::create_directories(root / sub);
    RunOptions own_libraries;
    // The loader searches these directories before the system's, so ldd reports the packages'
    // copies where they exist and this machine's otherwise.
    own_libraries.env = {"LD_LIBRARY_PATH=" + (guest / libraries_dir).string() + ":" +
                         (guest / "usr" / libraries_dir).string()};
    // Programs are named without a leading slash: fs::path's operator/ drops its left side when
    // the right one is absolute, so "/sbin/lvm" would name the host's own file.
    for (const std::string &program : programs) {
        fs::create_directories((root / program).parent_path());
        fs::copy_file(guest / program, root / program, fs::copy_options::overwrite_existing);
        add_libraries(run_checked({"ldd", (guest / program).string()}, "/", own_libraries), root);
    }
}

void BootPlan::start_services()
{
    // A service may still add to the plan here, as Nfsd does with its held runs, so steps and
    // seconds are final only after this loop.
    for (const auto &service : services_)
        service->start(*this);
}

void BootPlan::stop_services()
{
    // Every after() call comes before the first destructor, while all the services still exist.
    for (const auto &service : services_)
        service->after(boot);
    // Popping from the back destroys the last service first; clear() would leave the order
    // unspecified.
    while (!services_.empty())
        services_.pop_back();
    index_.clear();
}

std::string guest_program(const fs::path &guest, const std::string &name)
{
    // The first directory that has the program wins. The result has no leading slash, the form
    // add_guest_programs takes.
    for (const char *dir : {"sbin/", "usr/sbin/", "bin/", "usr/bin/"})
        if (fs::exists(guest / dir / name))
            return dir + name;
    throw std::runtime_error("no " + name + " in " + guest.string() + " (tests/scripts/fetch_kernel.sh amd64)");
}

std::string guest_command(const fs::path &guest, std::vector<std::string> command, const std::string &device)
{
    // {"mkfs.ext4", "-q"} on /dev/vda becomes "/sbin/mkfs.ext4 -q /dev/vda" if the program is in
    // sbin. The command must not be empty, and its words are joined unquoted.
    std::string line = "/" + guest_program(guest, command[0]);
    for (std::size_t i = 1; i < command.size(); ++i)
        line += " " + command[i];
    return line + " " + device;
}

bool listening(int port)
{
    char local[16];
    // The kernel's tables give ports as four upper-case hex digits: 3260 becomes ":0CBC".
    std::snprintf(local, sizeof local, ":%04X", port);
    // A socket bound to an IPv6 address is listed only in tcp6, even when it takes IPv4
    // connections too.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table, 1 << 20));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot;
            std::string address;
            std::string remote;
            std::string state;
            fields >> slot >> address >> remote >> state;
            // State 0A is LISTEN. Only the end of the address is compared, so a listener on any
            // local address counts; the length test keeps the subtraction from wrapping.
            if (state == "0A" && address.size() > 5 && address.substr(address.size() - 5) == local)
                return true;
        }
    }
    return false;
}

void expect_waiting_in(const std::string &call, long number)
{
    // The call's number is the first field. Comparing it whole keeps 23 from matching 230, and a
    // text without a space, such as "running", fails.
    EXPECT_EQ(call.substr(0, call.find(' ')), std::to_string(number))
        << "not waiting in the call that waits (/proc/PID/syscall)";
}

void expect_mounted(const GuestRun &run, const std::vector<std::string> &options)
{
    // A plain substring search: callers put commas around an option, as in ",vers=4.1,", to match
    // it whole. Each missing option is reported.
    for (const std::string &option : options)
        EXPECT_NE(run.mounted.find(option), std::string::npos) << "not mounted with " << option << ": " << run.mounted;
}

} // namespace places
