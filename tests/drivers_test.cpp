// SPDX-License-Identifier: GPL-2.0-or-later
// The static x86-64 program on the drivers and shares that users really
// have, in Debian 12's own amd64 kernels (6.1, and 6.12 from
// bookworm-backports, the one with ntfs3; tests/scripts/fetch_kernel.sh puts
// them into the build tree), booted under qemu-system-x86_64 with the
// suite's own /init (guest/guest_init.cpp).  This machine's kernel
// proves everything else; these are the kernel's own drivers for removable
// media and disks, each on a virtio disk backed by a sparse image made
// here, and the network disks, network shares and VM shares whose servers
// run here (or, for the kernel's own NFS server, in the guest).
//
// Each case runs the program in a place (tests/places/: a medium, a
// network disk, a share, a block stack, each kind in a file of its own),
// which says what it needs, makes itself for the boot and checks its own
// side afterwards; this file holds the table of cases and the run that is
// the same for all.  The cases are grouped into boots, one machine for
// each (test names BOOT_CASE); CTest runs each boot as a test of its own,
// so that the boots run side by side.  Every case compares what the
// program wrote and how it ended, exactly, and what it left (the names,
// and the test file's size and non-zero bytes); and each image is checked
// clean afterwards by its own file system's checker here, where Debian 12
// has one.
#include "places/iscsi.h"
#include "places/lvm.h"
#include "places/luks2.h"
#include "places/media.h"
#include "places/nbd.h"
#include "places/nfs.h"
#include "places/nfsd.h"
#include "places/ninep.h"
#include "places/qcow2.h"
#include "places/raid1.h"
#include "places/samba.h"
#include "places/striped.h"
#include "places/thin.h"
#include "places/virtiofs.h"
#include "support/booted_machine.h"
#include "support/expected_run.h"
#include "support/files.h"
#include "support/needs.h"
#include "support/readme.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/syscall.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

using namespace support;
using namespace places;

namespace {

// ---- The amd64 machine and its two kernels: the machine from amd64's row
// of cmake/architectures.txt, as the kernel test's; what the drivers and
// shares need of it beside, in one place.
const char *const amd64_qemu = LARGEFILES_QEMU;
const std::vector<std::string> amd64_machine = {LARGEFILES_QEMU_OPTIONS};
const char *const amd64_console = LARGEFILES_CONSOLE;
const char *const amd64_append = LARGEFILES_KERNEL_APPEND;
const std::string amd64_uname = LARGEFILES_UNAME_MACHINE;

struct KernelBuild {
    const char *name;    // in the test names
    const char *fetch;   // fetch_kernel.sh's first argument
    const char *dir;     // in the build tree
    const char *release; // what uname must report, at its start
};

const KernelBuild linux61 = {"linux61", "amd64", "kernel", "6.1."};
const KernelBuild linux612 = {"linux612", "amd64-backports", "kernel-backports", "6.12."};

// The kernel modules of `groups`, as tests/scripts/kernel_modules.txt
// lists them (fetch_kernel.sh fetched them from it): a line that starts
// with a blank goes on with the group above.
std::set<std::string> modules_of(const std::set<std::string> &groups)
{
    std::set<std::string> modules;
    std::istringstream lines(read_file(LARGEFILES_KERNEL_MODULES, 1 << 16));
    bool in_group = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        if (line[0] != ' ' && line[0] != '\t') {
            in_group = groups.count(word) != 0;
            words >> word; // its kernels: a boot loads what was fetched of them
            word.clear();
        }
        if (!in_group)
            continue;
        if (!word.empty())
            modules.insert(word);
        while (words >> word)
            modules.insert(word);
    }
    return modules;
}

// qemu's user network, with the guest's NIC: the guest reaches this
// machine's loopback as 10.0.2.2.  Its rings without event indexes, as the
// disks' (places/place.cpp): an SMB boot has stalled so, 1 of 8.
const std::vector<std::string> amd64_user_network = {"-netdev", "user,id=n0", "-device",
                                                     "virtio-net-pci,event_idx=off,netdev=n0"};
// ---- End of what is particular to amd64.

const fs::path build_dir = LARGEFILES_BUILD_DIR;

const fs::path kernel_dir(const KernelBuild &kernel)
{
    return build_dir / kernel.dir;
}

// The bounds of a boot's waits, by the rule of booted_machine.h (the runs'
// own are the places', place.h): on a free core, a boot to its init and
// back, modules loaded, takes 6-11 s.
constexpr int boot_seconds = 12 * core_sharing;
// What a drivers test does here besides its boot: start its servers (each
// waited for 30 or 60 s at most, 120 s in all in a boot), give the machine
// 10 s to power off, check its images and remove them (under 2 s on 2
// cores).  A boot's bound leaves that much of CTest's timeout (given by
// tests/portable_tests.cmake), so that CTest never has to stop a test.
constexpr int host_seconds = 300;

// One case: the program run in `place`, in boot `boot` on `kernel`, within
// `seconds`, ending as `expected`; `readme` is its row in README.md, by
// the row's first cell.
struct DriverCase {
    const KernelBuild *kernel;
    std::string boot;
    std::string name;
    std::string readme;
    Outcome expected;
    int seconds;
    std::shared_ptr<const Place> place;

    // A boot's name, KERNEL_BOOT, and a case's, KERNEL_BOOT_CASE, as the
    // test program lists them, and tests/drivers_boots.cmake reads them.
    std::string boot_id() const { return std::string(kernel->name) + "_" + boot; }
    std::string id() const { return boot_id() + "_" + name; }
    // As the test program lists the case: its name, and its run's bound,
    // from which tests/drivers_boots.cmake makes the CTest test of each
    // boot.
    std::string label() const { return id() + " (its run within " + std::to_string(seconds) + " s)"; }
};
using support::cases::operator<<;

// A place of type P made of `arguments`.
template <typename P, typename... Arguments> std::shared_ptr<const Place> in(Arguments &&...arguments)
{
    return std::make_shared<const P>(std::forward<Arguments>(arguments)...);
}

// A case's name from a protocol version's ("4.1" gives 4_1): a name of
// letters, digits and underscores.
std::string case_name_of(const std::string &prefix, const std::string &version)
{
    std::string name = prefix + version;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

const std::string too_large = "ftruncate64() failed: File too large\n";
const std::string no_space = "ftruncate64() failed: No space left on device\n";

// The table of cases, one boot after the other.
std::vector<DriverCase> driver_cases()
{
    std::vector<DriverCase> cases;
    // The removable media, on both kernels.  FAT32 refuses the size at
    // once, whatever the volume; exFAT refuses it on a volume of less than
    // 5 GiB capacity with the same errno, and passes on a larger one.  A
    // large exFAT volume without 5 GiB free fails the sizing with ENOSPC:
    // on 6.1, whose ftruncate zero-fills, after filling the volume with the
    // test file; on 6.12 at once.  ntfs3 is in 6.12 only.
    for (const KernelBuild *kernel : {&linux61, &linux612}) {
        const bool newer = kernel == &linux612;
        const std::string fat32 = "FAT32, 8 GiB or 64 MiB";
        const std::string small_exfat = "exFAT of less than 5 GiB (64 MiB, or a 5 GiB volume, whose cluster heap "
                                        "is smaller)";
        const auto medium = [&](const std::string &boot, const std::string &name, const std::string &readme,
                                const Outcome &expected, Volume volume, int seconds = quick_run) {
            cases.push_back({kernel, boot, name, readme, expected, seconds, in<Medium>(std::move(volume))});
        };
        medium("media", "vfat_8GiB", fat32, refused_at_sizing(too_large), {"vfat", 8 * gib});
        medium("media", "vfat_64MiB", fat32, refused_at_sizing(too_large), {"vfat", 64 * mib});
        medium("media", "exfat_64MiB", small_exfat, refused_at_sizing(too_large), {"exfat", 64 * mib});
        medium("media", "exfat_5GiB", small_exfat, refused_at_sizing(too_large), {"exfat", 5 * gib});
        medium("media", "f2fs_1GiB", "f2fs, 1 GiB", passes(), {"f2fs", gib});
        medium("media", "udf_1GiB", "UDF (`mkudffs`), 1 GiB", passes(), {"udf", gib});
        medium("media", "ext4_1GiB", "ext4, 1 GiB: a disk formatted on Linux", passes(), {"ext4", gib});
        // Each slow case boots alone, so that the boots run side by side;
        // each writes 5 GiB, or on 6.1 with 2 GiB taken, what is free.
        medium("exfat", "exfat_6GiB", "exFAT, 6 GiB", passes(), {"exfat", 6 * gib}, writing(five_gib));
        medium(newer ? "media" : "exfatfull", "exfat_6GiB_2GiB_taken", "exFAT, 6 GiB holding a 2 GiB file",
               newer ? refused_at_sizing(no_space) : refused_at_sizing(no_space, 4292771840).contents_unread(),
               {"exfat", 6 * gib, 2 * gib}, newer ? quick_run : writing(6 * gib - 2 * gib));
        if (newer) {
            medium("media", "ntfs3_1GiB", "NTFS (ntfs3, 6.12 only: Debian's 6.1 has no kernel NTFS driver), 1 GiB",
                   refused_at_sizing(too_large), {"ntfs3", gib});
            medium("ntfs3", "ntfs3_6GiB", "NTFS (ntfs3), 6 GiB", passes(), {"ntfs3", 6 * gib}, writing(five_gib));
        }
    }
    const auto on61 = [&cases](const std::string &boot, const std::string &name, const std::string &readme,
                               const Outcome &expected, std::shared_ptr<const Place> place, int seconds = quick_run) {
        cases.push_back({&linux61, boot, name, readme, expected, seconds, std::move(place)});
    };
    // The network disks, on 6.1: ext4 served from an image here.
    on61("network", "nbd_ext4", "NBD (`nbd-server` on the host)", passes(), in<Nbd>(Volume{"ext4", gib}));
    on61("network", "iscsi_ext4", "iSCSI (`tgt` on the host, open-iscsi's `iscsistart` in the guest)", passes(),
         in<Iscsi>(Volume{"ext4", gib}));
    // A VM's disk whose host storage fills up, on 6.1, a qcow2 disk of
    // 8 GiB holding ext4: with werror=report the guest gets the write error
    // as EIO, in the flush after the positioned write, and ext4 aborts its
    // journal.  The word stays in the guest's page cache only: the disk
    // holds nothing of it.  A pass grows the image by 7 clusters of 64 KiB;
    // with one cluster of room, the first chunk's data takes it and the
    // second chunk's flush fails.
    const std::string io_error = "Error pwrite64()ing: Input/output error\n";
    const Volume qcow2_ext4 = {"ext4", 8 * gib};
    on61("qcow2", "report_1MiB", "qcow2, 1 MiB free on the host, `werror=report`", passes(),
         in<Qcow2>(qcow2_ext4, 1 << 20, "report"));
    on61("qcow2", "report_64KiB", "qcow2, 64 KiB (one cluster) free on the host, `werror=report`",
         fails_at(1, 4, io_error), in<Qcow2>(qcow2_ext4, 64 << 10, "report"));
    on61("qcow2", "report_none", "qcow2, no room on the host, `werror=report`", fails_at(0, 4, io_error),
         in<Qcow2>(qcow2_ext4, 0, "report"));
    // With qemu's default, werror=enospc, the VM pauses at the write that
    // finds no room, until the test makes room on the host and resumes it:
    // the guest sees no error, and the run passes.  Its own boot, since the
    // whole machine pauses.
    on61("qcow2pause", "enospc_64KiB", "qcow2, 64 KiB free on the host, qemu's default (`werror=enospc`)", passes(),
         in<Qcow2>(qcow2_ext4, 64 << 10, ""));
    // VM shares, on 6.1.  A share mounted without the guest's page cache
    // (9p and virtiofs with cache=none) cannot map a file shared, which
    // the program needs; 9p2000.u waits for ever in its first flush.
    const std::string v9p = "trans=virtio,version=9p2000.";
    // /proc/mounts shows 9p's cache mode by name, none as sync, and its
    // version by the access mode: client for 9p2000.L, user for .u.
    const std::map<std::string, std::string> shown = {{"loose", ",loose,"}, {"mmap", ",mmap,"}, {"none", ",sync,"}};
    const std::string cached_9p = "9p (qemu's `-virtfs`), `version=9p2000.L`, `cache=loose` or `cache=mmap`";
    on61("9p", "L_loose", cached_9p, passes(),
         in<NinePShare>(v9p + "L,cache=loose", std::vector<std::string>{shown.at("loose"), ",access=client,"}));
    on61("9p", "L_mmap", cached_9p, passes(),
         in<NinePShare>(v9p + "L,cache=mmap", std::vector<std::string>{shown.at("mmap"), ",access=client,"}));
    on61("9p", "L_none", "9p, `9p2000.L`, `cache=none`",
         fails_at(0, 5, "Error mmap64()ing data file chunk: Invalid argument\n"),
         in<NinePShare>(v9p + "L,cache=none", std::vector<std::string>{shown.at("none"), ",access=client,"}));
    for (const char *cache : {"none", "loose", "mmap"}) {
        // Its wait is 7 lines in, in the flush of the pwrite64() that line
        // 7 tells (fdatasync(), as /proc/PID/syscall shows): the 9p2000.L
        // runs end within 0.5 s in the guest on 2 cores, 8 boots at a time.
        on61("9pu", std::string("u_") + cache, "9p, `9p2000.u`, any cache mode", {7, "", -1, five_gib, -1},
             in<NinePShare>(v9p + "u,cache=" + cache, std::vector<std::string>{shown.at(cache), ",access=user,"},
                            SYS_fdatasync),
             20);
    }
    for (const auto &[name, options] : std::vector<std::pair<std::string, std::string>>{
             {"auto", "cache=auto"}, {"always", "cache=always"}, {"auto_writeback", "cache=auto,writeback"}})
        on61("virtiofs", name,
             "virtiofs (qemu's `virtiofsd`), `cache=auto`, `cache=always`, `cache=auto` with `writeback`", passes(),
             in<VirtiofsShare>(options));
    on61("virtiofs", "none", "virtiofs, `cache=none`",
         fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n"), in<VirtiofsShare>("cache=none"));
    // Network shares, on 6.1's own clients, each version its own mount:
    // NFS from nfs-ganesha here (v3 without the lock protocol, at fixed
    // ports), and SMB from Samba here, each dialect with each cache mode.
    for (const char *version : {"3", "4.0", "4.1", "4.2"})
        on61("nfs", case_name_of("ganesha_v", version), "NFS v3 (`nolock`), v4.0, v4.1, v4.2", passes(),
             in<GaneshaExport>(version));
    // And from the kernel's own NFS server, in the guest, over loopback:
    // each version its own export, of a tmpfs.
    for (const char *version : {"3", "4.0", "4.1", "4.2"})
        on61("nfsd", case_name_of("nfsd_v", version), "NFS v3, v4.0, v4.1, v4.2", passes(), in<NfsdExport>(version));
    // The block stacks, on 6.1: an encrypted USB disk with ext4 or exFAT
    // (whose 1 GiB volume refuses the size as a bare one does)...
    on61("luks2", "luks2_ext4", "LUKS2 (`aes-xts-plain64`, dm-crypt), 1 GiB, ext4: an encrypted USB disk", passes(),
         in<Luks2>("ext4", gib));
    on61("luks2", "luks2_exfat", "LUKS2, 1 GiB, exFAT", refused_at_sizing(too_large), in<Luks2>("exfat", gib));
    // ... a thin volume of 8 GiB on a pool of 64 MiB ...  A write that the
    // pool refuses fails in its flush (line 7's fdatasync): what was
    // written stays in the page cache only, and the volume holds nothing
    // of it.
    const Outcome refused_by_pool = fails_at(0, 4, "Error pwrite64()ing: Input/output error\n");
    const std::vector<std::string> pool_room = {" rw ", " queue_if_no_space "};
    const std::vector<std::string> pool_out = {" out_of_data_space ", " error_if_no_space "};
    on61("thin", "thin_room", "with room", passes(), in<Thin>("ext4", 8 * gib, Pool::room, pool_room));
    on61("thin", "thin_full_error",
         "full, set to fail at once (`error_if_no_space`; LVM: `lvcreate --errorwhenfull y`)", refused_by_pool,
         in<Thin>("ext4", 8 * gib, Pool::full_error, pool_out));
    // ... where a full pool that queues holds the run in the flush of line
    // 7's write (fdatasync) until its timeout, then fails it and stays in
    // error mode; or until it is extended, and the run goes on and passes.
    on61("thin", "thin_full_queue", "full, queueing (the default), with a `no_space_timeout` of 8 s", refused_by_pool,
         in<Thin>("ext4", 8 * gib, Pool::full_queue, pool_out));
    on61("thin", "thin_full_extended", "full, queueing, extended onto a second disk while the run waits", passes(),
         in<Thin>("ext4", 8 * gib, Pool::full_extended, pool_room));
    // ... RAID1, whole and degraded ...
    on61("raid1", "raid1", "RAID1 (md, metadata 1.2), two members of 1 GiB, ext4", passes(),
         in<Raid1>("ext4", gib, false,
                   std::vector<std::string>{"Raid Devices : 2\n", "Active Devices : 2\n", "active sync   /dev/vda\n",
                                            "active sync   /dev/vdb\n"}));
    on61("raid1", "raid1_degraded", "RAID1 degraded, assembled from one member (`mdadm --assemble --run`), ext4",
         passes(),
         in<Raid1>("ext4", gib, true,
                   std::vector<std::string>{"Raid Devices : 2\n", "Active Devices : 1\n", "degraded \n",
                                            "active sync   /dev/vdc\n", "removed\n"}));
    // ... an LVM linear volume over two disks ...
    on61("lvm", "lvm_linear", "LVM linear volume of 1 GiB over two disks of 768 MiB, ext4", passes(),
         in<LvmLinear>("ext4", gib));
    // ... and a striped volume over two disks.
    on61("striped", "striped_ext4",
         "Striped volume (dm-stripe, RAID0) of 1 GiB over two disks of 512 MiB, 64 KiB chunks, ext4", passes(),
         in<Striped>("ext4", gib));
    for (const char *dialect : {"3.1.1", "3.0", "2.1", "2.0", "1.0"})
        for (const char *cache : {"strict", "none", "loose"})
            on61("smb", case_name_of("smb", std::string(dialect) + "_" + cache),
                 "SMB 3.1.1, 3.0, 2.1, 2.0 and 1.0, each with `cache=strict`, `cache=none` and `cache=loose`", passes(),
                 in<SambaShare>(dialect, cache));
    // Encrypted, as the client asks with `seal` (and must, where the
    // server requires it).
    on61("smb", "smb3_1_1_seal", "SMB 3.1.1 encrypted (`seal`), `cache=strict`", passes(),
         in<SambaShare>("3.1.1", "strict", ServerDisk{}, true));

    // The same servers with their share on a disk of its own here, 64 MiB
    // of ext4 with 1 KiB blocks and nothing reserved, that is full: before
    // the run, or from its first positioned write on (after the sizing,
    // which takes no block).  The flush after that write fails, and the
    // sparse file is left holding no block.  SMB at times loses that write
    // without a word: its flush succeeds though the server stored nothing,
    // and the check through the mapping then reads 0.
    const Outcome no_room = fails_at(0, 4, "Error pwrite64()ing: No space left on device\n");
    const Outcome no_room_or_lost = no_room.or_else(fails_at(0, 7, "Error, test data was wrong (0)\n").with_bytes(0));
    const std::string nfs_full = "NFS v3 (`nolock`) and v4.2, from nfs-ganesha";
    const std::string smb_full = "SMB 3.1.1, `cache=strict` and `cache=loose`, from Samba";
    for (const bool before : {true, false}) {
        const std::string when = before ? "_full" : "_filled";
        const ServerDisk disk = {64 * mib, before, before ? -1 : SYS_pwrite64};
        on61("serverfull", "ganesha_v3" + when, nfs_full, no_room, in<GaneshaExport>("3", disk));
        on61("serverfull", "ganesha_v4_2" + when, nfs_full, no_room, in<GaneshaExport>("4.2", disk));
        on61("serverfull", "smb3_1_1_strict" + when, smb_full, no_room_or_lost,
             in<SambaShare>("3.1.1", "strict", disk));
        on61("serverfull", "smb3_1_1_loose" + when, smb_full, no_room_or_lost, in<SambaShare>("3.1.1", "loose", disk));
    }
    return cases;
}

// The cases, made once: a boot's places are its cases'.
const std::vector<DriverCase> &all_cases()
{
    static const std::vector<DriverCase> cases = driver_cases();
    return cases;
}

// A /run of the test process's own (it has its own mount namespace), where
// the servers keep their sockets and pid files: `run`, bound there.
void enter_own_run(const fs::path &run)
{
    if (mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "a /run of the test's own");
}

// The test process's own network namespace, with only its loopback, where
// the servers here and qemu's user network meet and nothing else can reach
// them.
void enter_own_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        throw std::system_error(errno, std::generic_category(), "a network namespace of the test's own");
    run_checked({"ip", "link", "set", "lo", "up"});
}

// What every case needs beside its place's: the kernel, and qemu with
// cpio to boot it.
Needs boot_needs()
{
    Needs needs = root() + commands({amd64_qemu, "cpio"});
    needs.guest = {{"kernel", "kernel"}};
    needs.module_groups = {"disk"}; // the machine's virtio devices
    return needs;
}

// Boots `kernel` once for the cases of `boot`, with every wait bounded:
// qemu is stopped by its process id when the init is done, when the time
// is up, and when the test process ends.  Each case's place makes itself
// (its images, shares and logs in `dir`; its servers' sockets and run
// state in `run`, whose path is short), then the servers that the places
// registered with start; they stop after qemu.
DriversBoot boot_kernel(const KernelBuild &kernel, const std::string &name, const fs::path &dir, const fs::path &run)
{
    std::vector<const DriverCase *> here;
    Needs needs = boot_needs();
    for (const DriverCase &c : all_cases())
        if (c.kernel == &kernel && c.boot == name) {
            here.push_back(&c);
            needs += c.place->needs();
        }
    const std::set<std::string> groups(needs.module_groups.begin(), needs.module_groups.end());
    const bool network = groups.count("network") != 0;
    const Initramfs initramfs(dir, LARGEFILES_GUEST_INIT, program_path());
    const std::set<std::string> wanted = modules_of(groups);
    initramfs.add_modules(kernel_dir(kernel), [&wanted](const std::string &file) {
        return wanted.count(file.substr(file.find('-') + 1, file.size() - file.find('-') - 4)) != 0;
    });
    if (network || groups.count("share") != 0)
        enter_own_run(run);
    if (network)
        enter_own_network();

    DriversBoot boot;
    BootPlan plan(boot, dir, run, initramfs.root(), kernel_dir(kernel) / "guest", amd64_machine, boot_seconds);
    if (network)
        plan.steps.emplace_back(guest::Net{});
    for (const DriverCase *c : here)
        c->place->prepare(c->name, c->seconds, plan);
    plan.start_services();
    QemuBoot machine = qemu_boot(amd64_qemu, kernel_dir(kernel), initramfs.pack(plan.steps), amd64_console,
                                 amd64_append, amd64_machine);
    if (network)
        machine.options.insert(machine.options.end(), amd64_user_network.begin(), amd64_user_network.end());
    else
        machine.options.insert(machine.options.end(), {"-nic", "none"});
    machine.options.insert(machine.options.end(), plan.qemu.begin(), plan.qemu.end());
    // Within CTest's timeout, so that a boot that does not end still
    // reports how far it got.
    const int bound = std::min(plan.seconds, LARGEFILES_TEST_TIMEOUT - host_seconds);
    std::function<bool(BackgroundCommand &)> watch;
    if (plan.watch)
        watch = [&](BackgroundCommand &qemu) { return plan.watch(qemu, bound); };
    boot_machine(boot, machine, dir, bound, 10, watch);
    plan.stop_services();
    return boot;
}

// The one boot of each name in this test process, made when a case of it
// first runs (boot_once).  The images take gigabytes: where large files go.
const DriversBoot &boot_of(const DriverCase &c)
{
    return boot_once<DriversBoot>(
        c.boot_id(), kernel_package(kernel_dir(*c.kernel)) + " for " + c.boot, large_files_dir(),
        [&c](const fs::path &dir, const fs::path &run) { return boot_kernel(*c.kernel, c.boot, dir, run); });
}

class DriverRun : public testing::TestWithParam<DriverCase> {
protected:
    void SetUp() override
    {
        const DriverCase &c = GetParam();
        SKIP_UNLESS_NEEDS(boot_needs() + c.place->needs(), FetchedTree{kernel_dir(*c.kernel), c.kernel->fetch});
    }
};

TEST_P(DriverRun, EndsAsExpected)
{
    const DriverCase &c = GetParam();
    const DriversBoot &boot = boot_of(c);
    ASSERT_TRUE(boot.ended) << boot.errors << boot.console;
    EXPECT_EQ(boot.errors, "") << boot.console;
    EXPECT_EQ(boot.uname.rfind(amd64_uname + " " + c.kernel->release, 0), 0U) << boot.uname;
    EXPECT_EQ(boot.uname, amd64_uname + " " + kernel_release(kernel_dir(*c.kernel))) << "not the kernel fetched";
    const auto found = boot.runs.find(c.name);
    ASSERT_NE(found, boot.runs.end()) << boot.console;
    const GuestRun &run = found->second;
    std::printf("%s: the program ran for %.2f s in the guest, on %s", c.name.c_str(), run.seconds,
                run.mounted.empty() ? "no mount\n" : run.mounted.c_str());
    // Which of the endings allowed it had.
    if (!c.expected.instead.empty())
        std::printf("%s: ended with %s after %zu lines, reporting %s", c.name.c_str(), run.status.c_str(),
                    static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), run.err.c_str());
    c.place->check_run(c.name, run);
    // A shared directory is looked at here, where the share's server
    // wrote what the guest stored; anything else as the init found it.
    const auto host = boot.host.find(c.name);
    const HostSide none;
    const HostSide &side = host == boot.host.end() ? none : host->second;
    expect_run(
        c.expected, [&] { return as_result(run); },
        [&] { return !side.shared.empty() ? left_in(side.shared) : left_by(run, c.name + " in the guest"); },
        c.place->others());
    c.place->check_host(c.name, side);
}

// Each README row of the drivers and shares shows its cases' verdict, and
// each case has its row.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    for (const DriverCase &c : all_cases())
        cases.push_back({c.id(), c.readme, c.expected});
    EXPECT_TRUE(readme_rows_match("tests/drivers_test.cpp", cases));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverRun, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<DriverCase> &info) { return info.param.id(); });

} // namespace
