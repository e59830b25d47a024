// SPDX-License-Identifier: GPL-2.0-or-later
// The static x86-64 program on the drivers and shares that users really
// have, in Debian 12's own amd64 kernels (6.1, and 6.12 from
// bookworm-backports, the one with ntfs3; tests/scripts/fetch_kernel.sh puts
// them into the build tree), booted under qemu-system-x86_64 with the
// suite's own /init (helpers/guest_init.cpp).  This machine's kernel
// proves everything else; these are the kernel's own drivers for removable
// media and disks, each on a virtio disk backed by a sparse image made
// here, and the network disks, network shares and VM shares whose servers
// run here (or, for the kernel's own NFS server, in the guest).
//
// The cases are grouped into boots, one machine for each (test names
// BOOT_CASE); CTest runs each boot as a test of its own, so that the boots
// run side by side.  Every case compares what the program wrote and how it
// ended, exactly, and what it left (the names, and the test file's size and
// non-zero bytes); and each image is checked clean afterwards by its own
// file system's checker here, where Debian 12 has one.
#include "support/booted_machine.h"
#include "support/expected_run.h"
#include "support/ext4_places.h"
#include "support/files.h"
#include "support/mount_fixture.h"
#include "support/mounts.h"
#include "support/processes.h"
#include "support/qmp.h"
#include "support/readme.h"
#include "support/storage_daemons.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace support;

namespace {

// ---- The amd64 machine and its two kernels: the machine from amd64's row
// of cmake/architectures.txt, as the kernel test's; what the drivers and
// shares need of it beside, in one place.
const char *const amd64_qemu = LARGEFILES_QEMU;
const std::vector<std::string> amd64_machine = {LARGEFILES_QEMU_OPTIONS};
const char *const amd64_console = LARGEFILES_CONSOLE;
const char *const amd64_append = LARGEFILES_KERNEL_APPEND;
const std::string amd64_uname = LARGEFILES_UNAME_MACHINE;
// Where Debian keeps the machine's libraries (the loader's own is in lib64).
const std::string libraries_dir = std::string("lib/") + LARGEFILES_TRIPLE;

struct KernelBuild {
    const char *name;    // in the test names
    const char *fetch;   // fetch_kernel.sh's first argument
    const char *dir;     // in the build tree
    const char *release; // what uname must report, at its start
};

const KernelBuild linux61 = {"linux61", "amd64", "kernel", "6.1."};
const KernelBuild linux612 = {"linux612", "amd64-backports", "kernel-backports", "6.12."};

// virtiofs needs the guest's memory shared with virtiofsd: as much as the
// machine has (its -m, in MiB).
std::vector<std::string> memory_shared(const std::vector<std::string> &machine)
{
    const auto memory = std::find(machine.begin(), machine.end(), "-m");
    if (memory == machine.end() || memory + 1 == machine.end())
        throw std::logic_error("the machine's options give no memory size (-m)");
    return {"-object", "memory-backend-memfd,id=mem,size=" + *(memory + 1) + "M,share=on", "-numa", "node,memdev=mem"};
}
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
// machine's loopback as 10.0.2.2.
const std::vector<std::string> amd64_user_network = {"-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0"};
// ---- End of what is particular to amd64.

const fs::path build_dir = LARGEFILES_BUILD_DIR;
// qemu's own, in qemu-system-common (Debian 12), else the package virtiofsd
// (Debian 13, whose qemu has none).
const char *const virtiofsd =
    fs::exists("/usr/lib/qemu/virtiofsd") ? "/usr/lib/qemu/virtiofsd" : "/usr/libexec/virtiofsd";

// How each file system is made here, mounted there and checked here
// afterwards: the checker must exit 0 and its standard output match
// `clean` (ECMAScript; ^ and $ are the ends of the whole output), which is
// what it says of a sound volume and nothing else where it says nothing
// else then.  Debian 12 has no checker of NTFS (ntfs-3g has none, only
// ntfsfix, which fixes a few known faults) nor of UDF (udftools 2.3 has
// none): their rows say so in `no_checker`, and check what the tools there
// can see.
struct FileSystem {
    const char *type;
    const char *options;
    std::vector<std::string> mkfs; // the image is the last argument
    std::vector<std::string> check;
    const char *clean;
    const char *no_checker = nullptr;
};

const std::map<std::string, FileSystem> file_systems = {
    {"vfat",
     {"vfat",
      "codepage=437,iocharset=ascii",
      {"mkfs.vfat", "-F", "32"},
      {"fsck.vfat", "-n"},
      R"(^fsck\.fat [^\n]*\n[^\n]*: \d+ files, \d+/\d+ clusters\n$)"}},
    {"exfat",
     {"exfat",
      "iocharset=utf8",
      {"mkfs.exfat"},
      {"fsck.exfat", "-n"},
      R"(^exfatprogs version : [^\n]*\n[^\n]*: clean\. directories \d+, files \d+\n$)"}},
    {"ntfs3",
     {"ntfs3",
      "",
      {"mkntfs", "-Q", "-F"},
      {"ntfsfix", "-n"},
      R"(^Mounting volume\.\.\. OK\nProcessing of \$MFT and \$MFTMirr completed successfully\.\n)"
      R"(Checking the alternate boot sector\.\.\. OK\nNTFS volume version is 3\.1\.\n)"
      R"(NTFS partition [^\n]* was processed successfully\.\n$)",
      "no checker in Debian 12: ntfsfix -n sees only that ntfs-3g mounts the volume, that $MFTMirr matches $MFT "
      "and that the backup boot sector is sound"}},
    {"f2fs",
     {"f2fs", "", {"mkfs.f2fs", "-q"}, {"fsck.f2fs", "--dry-run"}, R"(\n\[FSCK\] other corrupted bugs +\[Ok\.\.\]\n)"}},
    {"udf",
     {"udf",
      "iocharset=utf8",
      {"mkudffs", "--blocksize=512"},
      {"udfinfo"},
      R"(\nintegrity=closed\n)",
      "no checker in Debian 12: udfinfo sees only that the driver closed the volume's integrity descriptor"}},
    {"ext4",
     {"ext4",
      "",
      {"mkfs.ext4", "-q", "-F"},
      {"e2fsck", "-fn"},
      // The guest's clock can be ahead of this machine's by seconds, which
      // e2fsck notes but, for less than a day, takes as sound.
      R"(^(Superblock last (mount|write) time is in the future\.\n)"
      R"(\t\(by less than a day, probably due to the hardware clock being incorrectly set\)\n)*)"
      R"(Pass 1: Checking inodes, blocks, and sizes\nPass 2: Checking directory structure\n)"
      R"(Pass 3: Checking directory connectivity\nPass 4: Checking reference counts\n)"
      R"(Pass 5: Checking group summary information\n[^\n]*: \d+/\d+ files \([^)]*\), \d+/\d+ blocks\n$)"}},
    // Shared directories: nothing to make or to check.
    {"9p", {"9p", "", {}, {}, ""}},
    {"virtiofs", {"virtiofs", "", {}, {}, ""}},
    {"nfs", {"nfs", "", {}, {}, ""}},
    {"cifs", {"cifs", "", {}, {}, ""}},
};

constexpr long long mib = 1 << 20;
constexpr long long gib = 1LL << 30;

// The bounds of a boot's waits, by the rule of booted_machine.h: on a free
// core, a boot to its init and back, modules loaded, takes 6-11 s; a run
// that writes little, under 2 s (300 s is far above 16 times that); writing
// under TCG, 30-62 s for 5 GiB (the exFAT and ntfs3 runs, 6.1's zero-fill
// of a 2 GiB filler in proportion), so 15 s for each GiB.
constexpr int boot_seconds = 12 * core_sharing;
constexpr int quick_run = 300;
constexpr int writing(long long bytes)
{
    return static_cast<int>((bytes + gib - 1) / gib) * 15 * core_sharing;
}
// What a drivers test does here besides its boot: start its servers (each
// waited for 30 or 60 s at most, 120 s in all in a boot), give the machine
// 10 s to power off, check its images and remove them (under 2 s on 2
// cores).  A boot's bound leaves that much of CTest's timeout (given by
// tests/portable_tests.cmake), so that CTest never has to stop a test.
constexpr int host_seconds = 300;
// The guest's bound on the wait for a share's disk to be filled here
// (helpers/guest_init.cpp): filling 64 MiB takes under a second.
constexpr int host_answer = 60;

// How the guest reaches the disk: a virtio disk backed by the image, or
// the image served here over NBD (nbd-server) or iSCSI (tgt); or the
// share: a directory here that qemu shares with the guest, by its own 9p
// server or through virtiofsd, or that nfs-ganesha or Samba serves; or a
// tmpfs of the guest's own that the kernel's nfsd serves there; or a
// virtio disk backed by a qcow2 image on a small file system here.
enum class Transport { virtio, nbd, iscsi, ninep, virtiofs, nfs, smb, nfsd, qcow2 };

// The block stack between a case's virtio disks and its file system, made
// in the guest, with the file system made there on top (and checked there
// afterwards): LUKS2 (formatted here), an LVM linear volume over two
// disks, a dm-thin volume, RAID1 over two disks (md).
enum class Stack { none, luks2, lvm, thin, raid1 };

// How a thin volume's pool stands at its run: with room; or full before
// the run (another thin volume of the pool took the rest), while the file
// system still has room, and set to fail a write at once
// (error_if_no_space), or to queue it for `queue_seconds` (dm_thin_pool's
// no_space_timeout), or to queue it until the run is looked at and the
// pool is extended onto a second disk meanwhile.  A degraded RAID1 is
// assembled from one of its two members.
enum class Pool { room, full_error, full_queue, full_extended, degraded };

// One case: a file system on a disk of `size` bytes, in boot `boot` on
// `kernel`; with `filler` bytes taken by a file before the program runs,
// and `others` the names that its file system has of its own.
struct DriverCase {
    const KernelBuild *kernel;
    std::string boot;
    std::string name;
    std::string file_system;
    long long size;
    Outcome expected;
    long long filler = 0;
    Transport transport = Transport::virtio;
    std::vector<std::string> others = {};
    int seconds = quick_run;  // that the run may take in the guest
    std::string options = ""; // the mount's, where not the file system's own
    std::string server = "";  // virtiofsd's options
    std::string source = "";  // the share's, where not TAG: SHARE is its directory here, TAG its name
    bool waits = false;       // the run is still waiting at its end
    long waits_in = -1;       // in this system call (its number)
    // What the mount's options must show, as /proc/mounts has them: that the
    // kernel took the version and cache mode that the case names.
    std::vector<std::string> mounted = {};
    Stack stack = Stack::none;
    Pool pool = Pool::room;
    long long device = 0;                // the size of the stack's device, where not `size`
    double looks_at = -1;                // the run is looked at then, in the call `waits_in`
    std::vector<std::string> state = {}; // what the stack's state must show after the run
    std::string readme = "";             // its row in README.md, by the row's first cell
    // A server's share on a disk of its own here: an ext4 image of
    // `server_disk` bytes loop-mounted on the share's directory (0: a
    // directory of the test's), filled up (fill_up) before the run when
    // `server_full`, or when the run enters system call `fill_at` for the
    // `fill_entry`th time, held there until it is.
    long long server_disk = 0;
    bool server_full = false;
    long fill_at = -1;
    int fill_entry = 1;
    // A VM's disk whose host storage fills up (Transport::qcow2): the
    // disk's qcow2 image alone on a host file system of the test's own,
    // with `room` bytes left free beside it, and the drive's `werror`, or
    // qemu's default (enospc) where none is given: the VM pauses then,
    // until the test frees room and resumes it.
    long long room = 0;
    std::string werror = "";
};

// A qcow2 disk of 8 GiB holding ext4, on 6.1, with `room` left on its host
// file system; shown in README's row `readme`.
DriverCase qcow2_disk(const std::string &boot, const std::string &name, long long room, const std::string &werror,
                      const Outcome &expected, const std::string &readme)
{
    DriverCase c = {&linux61, boot, name, "ext4", 8 * gib, expected, 0, Transport::qcow2, {"lost+found"}};
    c.room = room;
    c.werror = werror;
    c.readme = readme;
    return c;
}

// A case on a block stack, on 6.1.
DriverCase stacked(const std::string &boot, const std::string &name, Stack stack, const std::string &file_system,
                   long long size, const Outcome &expected, Pool pool = Pool::room)
{
    DriverCase c = {&linux61, boot, name, file_system, size, expected};
    c.stack = stack;
    c.pool = pool;
    c.device = size;
    if (file_system == "ext4")
        c.others = {"lost+found"};
    return c;
}

// A shared directory of this machine, on 6.1.
DriverCase share(const std::string &boot, const std::string &name, Transport transport, const std::string &options,
                 const Outcome &expected, const std::string &source = "TAG")
{
    const std::map<Transport, const char *> types = {{Transport::ninep, "9p"},
                                                     {Transport::virtiofs, "virtiofs"},
                                                     {Transport::nfs, "nfs"},
                                                     {Transport::nfsd, "nfs"},
                                                     {Transport::smb, "cifs"}};
    DriverCase c = {&linux61, boot, name, types.at(transport), 0, expected};
    c.transport = transport;
    if (transport == Transport::virtiofs)
        c.server = options;
    else
        c.options = options;
    c.source = source;
    return c;
}

// The source of a share's mount: `source` with its directory here for
// SHARE, or its name for TAG.
std::string share_source(std::string source, const fs::path &shared, const std::string &tag)
{
    const std::size_t at_share = source.find("SHARE");
    if (at_share != std::string::npos)
        return source.replace(at_share, 5, shared.string());
    const std::size_t at_tag = source.find("TAG");
    return at_tag == std::string::npos ? source : source.replace(at_tag, 3, tag);
}

// The password of the SMB user, root, in the test's own Samba.
const char *const smb_password = "largefiles";

// A boot's name, KERNEL_BOOT, and a case's, KERNEL_BOOT_CASE, as the test
// program lists them, and tests/drivers_boots.cmake reads them.
std::string boot_id(const DriverCase &c)
{
    return std::string(c.kernel->name) + "_" + c.boot;
}
std::string case_id(const DriverCase &c)
{
    return boot_id(c) + "_" + c.name;
}

// As the test program lists the case: its name, and its run's bound, from
// which tests/drivers_boots.cmake makes the CTest test of each boot.
std::ostream &operator<<(std::ostream &out, const DriverCase &c)
{
    return out << case_id(c) << " (its run within " << c.seconds << " s)";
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

// A full thin pool that queues holds the run for queue_seconds; it is
// looked at pool_look seconds into the run, when it waits (it gets there in
// 0.04 s on a free core) and its pool has not given up yet.
constexpr int queue_seconds = 8;
constexpr double pool_look = 2;
const std::string no_space = "ftruncate64() failed: No space left on device\n";

// The removable media, on both kernels.  FAT32 refuses the size at once,
// whatever the volume; exFAT refuses it on a volume of less than 5 GiB
// capacity with the same errno, and passes on a larger one.  A large
// exFAT volume without 5 GiB free fails the sizing with ENOSPC: on 6.1,
// whose ftruncate zero-fills, after filling the volume with the test file;
// on 6.12 at once.  ntfs3 is in 6.12 only.
std::vector<DriverCase> driver_cases()
{
    std::vector<DriverCase> cases;
    for (const KernelBuild *kernel : {&linux61, &linux612}) {
        const bool newer = kernel == &linux612;
        const std::string fat32 = "FAT32, 8 GiB or 64 MiB";
        const std::string small_exfat = "exFAT of less than 5 GiB (64 MiB, or a 5 GiB volume, whose cluster heap "
                                        "is smaller)";
        cases.push_back({kernel, "media", "vfat_8GiB", "vfat", 8 * gib, refused_at_sizing(too_large)});
        cases.back().readme = fat32;
        cases.push_back({kernel, "media", "vfat_64MiB", "vfat", 64 * mib, refused_at_sizing(too_large)});
        cases.back().readme = fat32;
        cases.push_back({kernel, "media", "exfat_64MiB", "exfat", 64 * mib, refused_at_sizing(too_large)});
        cases.back().readme = small_exfat;
        cases.push_back({kernel, "media", "exfat_5GiB", "exfat", 5 * gib, refused_at_sizing(too_large)});
        cases.back().readme = small_exfat;
        cases.push_back({kernel, "media", "f2fs_1GiB", "f2fs", gib, passes()});
        cases.back().readme = "f2fs, 1 GiB";
        cases.push_back({kernel, "media", "udf_1GiB", "udf", gib, passes()});
        cases.back().readme = "UDF (`mkudffs`), 1 GiB";
        // Each slow case boots alone, so that the boots run side by side;
        // each writes 5 GiB, or on 6.1 with 2 GiB taken, what is free.
        cases.push_back({kernel, "exfat", "exfat_6GiB", "exfat", 6 * gib, passes()});
        cases.back().seconds = writing(five_gib);
        cases.back().readme = "exFAT, 6 GiB";
        DriverCase full = {kernel,
                           newer ? "media" : "exfatfull",
                           "exfat_6GiB_2GiB_taken",
                           "exfat",
                           6 * gib,
                           newer ? refused_at_sizing(no_space)
                                 : refused_at_sizing(no_space, 4292771840).contents_unread(),
                           2 * gib};
        if (!newer)
            full.seconds = writing(full.size - full.filler);
        full.readme = "exFAT, 6 GiB holding a 2 GiB file";
        cases.push_back(full);
        if (newer) {
            cases.push_back({kernel, "media", "ntfs3_1GiB", "ntfs3", gib, refused_at_sizing(too_large)});
            cases.back().readme = "NTFS (ntfs3, 6.12 only: Debian's 6.1 has no kernel NTFS driver), 1 GiB";
            cases.push_back({kernel, "ntfs3", "ntfs3_6GiB", "ntfs3", 6 * gib, passes()});
            cases.back().seconds = writing(five_gib);
            cases.back().readme = "NTFS (ntfs3), 6 GiB";
        }
    }
    // The network disks, on 6.1: ext4 served from an image here.
    cases.push_back({&linux61, "network", "nbd_ext4", "ext4", gib, passes(), 0, Transport::nbd, {"lost+found"}});
    cases.back().readme = "NBD (`nbd-server` on the host)";
    cases.push_back({&linux61, "network", "iscsi_ext4", "ext4", gib, passes(), 0, Transport::iscsi, {"lost+found"}});
    cases.back().readme = "iSCSI (`tgt` on the host, open-iscsi's `iscsistart` in the guest)";
    // A VM's disk whose host storage fills up, on 6.1: with werror=report
    // the guest gets the write error as EIO, in the flush after the
    // positioned write, and ext4 aborts its journal.  The word stays in the
    // guest's page cache only: the disk holds nothing of it.  A pass grows
    // the image by 7 clusters of 64 KiB; with one cluster of room, the
    // first chunk's data takes it and the second chunk's flush fails.
    const std::string io_error = "Error pwrite64()ing: Input/output error\n";
    cases.push_back(qcow2_disk("qcow2", "report_1MiB", 1 << 20, "report", passes(),
                               "qcow2, 1 MiB free on the host, `werror=report`"));
    cases.push_back(qcow2_disk("qcow2", "report_64KiB", 64 << 10, "report", fails_at(1, 4, io_error),
                               "qcow2, 64 KiB (one cluster) free on the host, `werror=report`"));
    cases.push_back(qcow2_disk("qcow2", "report_none", 0, "report", fails_at(0, 4, io_error),
                               "qcow2, no room on the host, `werror=report`"));
    // With qemu's default, werror=enospc, the VM pauses at the write that
    // finds no room, until the test makes room on the host and resumes it:
    // the guest sees no error, and the run passes.  Its own boot, since the
    // whole machine pauses.
    cases.push_back(qcow2_disk("qcow2pause", "enospc_64KiB", 64 << 10, "", passes(),
                               "qcow2, 64 KiB free on the host, qemu's default (`werror=enospc`)"));
    // VM shares, on 6.1.  A share mounted without the guest's page cache
    // (9p and virtiofs with cache=none) cannot map a file shared, which
    // the program needs; 9p2000.u waits for ever in its first flush.
    const std::string v9p = "trans=virtio,version=9p2000.";
    // /proc/mounts shows 9p's cache mode by name, none as sync, and its
    // version by the access mode: client for 9p2000.L, user for .u.
    const std::map<std::string, std::string> shown = {{"loose", ",loose,"}, {"mmap", ",mmap,"}, {"none", ",sync,"}};
    cases.push_back(share("9p", "L_loose", Transport::ninep, v9p + "L,cache=loose", passes()));
    cases.back().mounted = {shown.at("loose"), ",access=client,"};
    const std::string cached_9p = "9p (qemu's `-virtfs`), `version=9p2000.L`, `cache=loose` or `cache=mmap`";
    cases.back().readme = cached_9p;
    cases.push_back(share("9p", "L_mmap", Transport::ninep, v9p + "L,cache=mmap", passes()));
    cases.back().mounted = {shown.at("mmap"), ",access=client,"};
    cases.back().readme = cached_9p;
    cases.push_back(share("9p", "L_none", Transport::ninep, v9p + "L,cache=none",
                          fails_at(0, 5, "Error mmap64()ing data file chunk: Invalid argument\n")));
    cases.back().mounted = {shown.at("none"), ",access=client,"};
    cases.back().readme = "9p, `9p2000.L`, `cache=none`";
    for (const char *cache : {"none", "loose", "mmap"}) {
        const Outcome waiting = {7, "", -1, five_gib, -1};
        DriverCase u = share("9pu", std::string("u_") + cache, Transport::ninep, v9p + "u,cache=" + cache, waiting);
        // Its wait is 7 lines in, in the flush of the pwrite64() that line
        // 7 tells (fdatasync(), as /proc/PID/syscall shows): the 9p2000.L
        // runs end within 0.5 s in the guest on 2 cores, 8 boots at a time.
        u.waits = true;
        u.waits_in = SYS_fdatasync;
        u.seconds = 20;
        u.mounted = {shown.at(cache), ",access=user,"};
        u.readme = "9p, `9p2000.u`, any cache mode";
        cases.push_back(u);
    }
    for (const auto &[name, options] : std::vector<std::pair<std::string, std::string>>{
             {"auto", "cache=auto"}, {"always", "cache=always"}, {"auto_writeback", "cache=auto,writeback"}}) {
        cases.push_back(share("virtiofs", name, Transport::virtiofs, options, passes()));
        cases.back().readme = "virtiofs (qemu's `virtiofsd`), `cache=auto`, `cache=always`, `cache=auto` with "
                              "`writeback`";
    }
    cases.push_back(share("virtiofs", "none", Transport::virtiofs, "cache=none",
                          fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n")));
    cases.back().readme = "virtiofs, `cache=none`";
    // Network shares, on 6.1's own clients, each version its own mount:
    // NFS from nfs-ganesha here (v3 without the lock protocol, at fixed
    // ports), and SMB from Samba here, each dialect with each cache mode.
    const auto ganesha = [](const std::string &boot, const std::string &name, const std::string &version,
                            const Outcome &expected) {
        DriverCase c = version == "3" ? share(boot, name, Transport::nfs,
                                              "vers=3,proto=tcp,addr=10.0.2.2,port=2049,mountport=20048,"
                                              "mountproto=tcp,mountaddr=10.0.2.2,nolock",
                                              expected, "10.0.2.2:SHARE")
                                      : share(boot, name, Transport::nfs,
                                              "vers=" + version + ",proto=tcp,addr=10.0.2.2,clientaddr=10.0.2.15",
                                              expected, "10.0.2.2:/TAG");
        c.mounted = {",vers=" + version + ","};
        return c;
    };
    const auto samba = [](const std::string &boot, const std::string &name, const std::string &dialect,
                          const std::string &cache, const Outcome &expected) {
        DriverCase c = share(boot, name, Transport::smb,
                             std::string("ip=10.0.2.2,username=root,password=") + smb_password + ",vers=" + dialect +
                                 ",cache=" + cache,
                             expected, "//10.0.2.2/TAG");
        c.mounted = {",vers=" + dialect + ",", ",cache=" + cache + ","};
        return c;
    };
    for (const char *version : {"3", "4.0", "4.1", "4.2"}) {
        cases.push_back(ganesha("nfs", case_name_of("ganesha_v", version), version, passes()));
        cases.back().readme = "NFS v3 (`nolock`), v4.0, v4.1, v4.2";
    }
    // And from the kernel's own NFS server, in the guest, over loopback:
    // each version its own export, of a tmpfs.
    for (const char *version : {"3", "4.0", "4.1", "4.2"}) {
        cases.push_back(share("nfsd", case_name_of("nfsd_v", version), Transport::nfsd,
                              std::string("vers=") + version + ",proto=tcp,addr=127.0.0.1,clientaddr=127.0.0.1",
                              passes(), "127.0.0.1:/export/TAG"));
        cases.back().mounted = {std::string(",vers=") + version + ","};
        cases.back().readme = "NFS v3, v4.0, v4.1, v4.2";
    }
    // The block stacks, on 6.1: an encrypted USB disk with ext4 or exFAT
    // (whose 1 GiB volume refuses the size as a bare one does)...
    const long long luks2_header = 16 * mib;
    cases.push_back(stacked("luks2", "luks2_ext4", Stack::luks2, "ext4", gib, passes()));
    cases.back().readme = "LUKS2 (`aes-xts-plain64`, dm-crypt), 1 GiB, ext4: an encrypted USB disk";
    cases.back().device = gib - luks2_header;
    cases.push_back(stacked("luks2", "luks2_exfat", Stack::luks2, "exfat", gib, refused_at_sizing(too_large)));
    cases.back().readme = "LUKS2, 1 GiB, exFAT";
    cases.back().device = gib - luks2_header;
    // ... a thin volume of 8 GiB on a pool of 64 MiB, whose status
    // (dmsetup status) must show its mode and what it does when full ...
    // A write that the pool refuses fails in its flush (line 7's
    // fdatasync): what was written stays in the page cache only, and the
    // volume holds nothing of it.
    const Outcome refused_by_pool = fails_at(0, 4, "Error pwrite64()ing: Input/output error\n");
    cases.push_back(stacked("thin", "thin_room", Stack::thin, "ext4", 8 * gib, passes()));
    cases.back().readme = "with room";
    cases.back().state = {" rw ", " queue_if_no_space "};
    cases.push_back(
        stacked("thin", "thin_full_error", Stack::thin, "ext4", 8 * gib, refused_by_pool, Pool::full_error));
    cases.back().readme = "full, set to fail at once (`error_if_no_space`; LVM: `lvcreate --errorwhenfull y`)";
    cases.back().state = {" out_of_data_space ", " error_if_no_space "};
    // ... where a full pool that queues holds the run in the flush of line
    // 7's write (fdatasync) until its timeout, then fails it and stays in
    // error mode; or until it is extended, and the run goes on and passes.
    cases.push_back(
        stacked("thin", "thin_full_queue", Stack::thin, "ext4", 8 * gib, refused_by_pool, Pool::full_queue));
    cases.back().readme = "full, queueing (the default), with a `no_space_timeout` of 8 s";
    cases.back().state = {" out_of_data_space ", " error_if_no_space "};
    cases.back().looks_at = pool_look;
    cases.back().waits_in = SYS_fdatasync;
    cases.push_back(stacked("thin", "thin_full_extended", Stack::thin, "ext4", 8 * gib, passes(), Pool::full_extended));
    cases.back().readme = "full, queueing, extended onto a second disk while the run waits";
    cases.back().state = {" rw ", " queue_if_no_space "};
    cases.back().looks_at = pool_look;
    cases.back().waits_in = SYS_fdatasync;
    // ... RAID1, whole and degraded ...
    // (the arrays 2 MiB smaller than their members: md's superblock and
    // bitmap before the data) ...
    const long long raid1_array = gib - 2 * mib;
    cases.push_back(stacked("raid1", "raid1", Stack::raid1, "ext4", gib, passes()));
    cases.back().readme = "RAID1 (md, metadata 1.2), two members of 1 GiB, ext4";
    cases.back().device = raid1_array;
    cases.back().state = {"Raid Devices : 2\n", "Active Devices : 2\n", "active sync   /dev/vda\n",
                          "active sync   /dev/vdb\n"};
    cases.push_back(stacked("raid1", "raid1_degraded", Stack::raid1, "ext4", gib, passes(), Pool::degraded));
    cases.back().readme = "RAID1 degraded, assembled from one member (`mdadm --assemble --run`), ext4";
    cases.back().device = raid1_array;
    cases.back().state = {"Raid Devices : 2\n", "Active Devices : 1\n", "degraded \n", "active sync   /dev/vdc\n",
                          "removed\n"};
    // ... and an LVM linear volume over two disks.
    cases.push_back(stacked("lvm", "lvm_linear", Stack::lvm, "ext4", gib, passes()));
    cases.back().readme = "LVM linear volume of 1 GiB over two disks of 768 MiB, ext4";
    for (const char *dialect : {"3.1.1", "3.0", "2.1", "2.0", "1.0"})
        for (const char *cache : {"strict", "none", "loose"}) {
            cases.push_back(
                samba("smb", case_name_of("smb", std::string(dialect) + "_" + cache), dialect, cache, passes()));
            cases.back().readme = "SMB 3.1.1, 3.0, 2.1, 2.0 and 1.0, each with `cache=strict`, `cache=none` and "
                                  "`cache=loose`";
        }

    // The same servers with their share on a disk of its own here, 64 MiB
    // of ext4 with 1 KiB blocks and nothing reserved, that is full: before
    // the run, or from its first positioned write on (after the sizing,
    // which takes no block).  The flush after that write fails, and the
    // sparse file is left holding no block.  SMB at times loses that write
    // without a word: its flush succeeds though the server stored nothing,
    // and the check through the mapping then reads 0.
    const Outcome no_room = fails_at(0, 4, "Error pwrite64()ing: No space left on device\n");
    const Outcome no_room_or_lost = no_room.or_else(fails_at(0, 7, "Error, test data was wrong (0)\n").with_bytes(0));
    for (const bool before : {true, false}) {
        const std::string when = before ? "_full" : "_filled";
        std::vector<DriverCase> full = {
            ganesha("serverfull", "ganesha_v3" + when, "3", no_room),
            ganesha("serverfull", "ganesha_v4_2" + when, "4.2", no_room),
            samba("serverfull", "smb3_1_1_strict" + when, "3.1.1", "strict", no_room_or_lost),
            samba("serverfull", "smb3_1_1_loose" + when, "3.1.1", "loose", no_room_or_lost),
        };
        for (DriverCase &c : full) {
            c.server_disk = 64 * mib;
            c.server_full = before;
            c.fill_at = before ? -1 : SYS_pwrite64;
            c.others = {"filler.dat", "lost+found"};
            c.readme = c.transport == Transport::nfs ? "NFS v3 (`nolock`) and v4.2, from nfs-ganesha"
                                                     : "SMB 3.1.1, `cache=strict` and `cache=loose`, from Samba";
            cases.push_back(c);
        }
    }
    return cases;
}

// What QMP told of a VM that paused for its disk's host storage, each a
// line of its: the event of the write error, the machine's stop, its
// status and its disks' then; the write error again after a `cont` while
// the host had no room yet; the answer to `cont` once room was made, and
// the machine's resumption.
struct Pause {
    std::string io_error;
    std::string stop;
    std::string status;
    std::string block;
    std::string again;
    std::string cont;
    std::string resume;
};

// A boot of the drivers tests: what the init reported, and where the
// disks' images and the shares' directories of its cases are here.
struct DriversBoot : Boot {
    std::map<std::string, fs::path> images;     // of each case
    std::map<std::string, fs::path> shares;     // of each case
    std::vector<Mount> mounted;                 // the shares' own disks
    std::set<std::string> filled;               // the cases whose disks were filled during the run
    std::map<std::string, Result> qcow2_checks; // `qemu-img check` of each qcow2 image after the boot
    std::map<std::string, Pause> pauses;        // of the case whose VM paused
};

std::vector<std::string> with_image(std::vector<std::string> command, const fs::path &image)
{
    command.push_back(image.string());
    return command;
}

const fs::path kernel_dir(const KernelBuild &kernel)
{
    return build_dir / kernel.dir;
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

// Whether a server listens on TCP port `port` in this network namespace,
// on IPv4 or IPv6.
bool listening(int port)
{
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table, 1 << 20));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string slot;
            std::string address;
            std::string remote;
            std::string state;
            fields >> slot >> address >> remote >> state;
            if (state == "0A" && address.size() > 5 && address.substr(address.size() - 5) == local)
                return true;
        }
    }
    return false;
}

// A host file system of the test's own for a VM's disk image: a tmpfs of
// 64 MiB on `dir`, in the test process's own mount namespace, unmounted
// with the object.
class HostStore {
public:
    explicit HostStore(const fs::path &dir) : dir_(dir)
    {
        fs::create_directory(dir);
        mounted_.emplace("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m");
    }

    const fs::path &path() const { return dir_; }
    fs::path filler() const { return dir_ / "filler"; }

    // Leaves `room` bytes free, with a filler file taking the rest.
    void leave(long long room) const
    {
        struct statvfs store = {};
        if (statvfs(dir_.c_str(), &store) != 0)
            throw std::system_error(errno, std::generic_category(), "statvfs " + dir_.string());
        const long long free = static_cast<long long>(store.f_bavail) * static_cast<long long>(store.f_frsize);
        const int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool filled = fd >= 0 && fallocate(fd, 0, 0, free - room) == 0;
        const int error = errno;
        if (fd >= 0)
            close(fd);
        if (!filled)
            throw std::system_error(error, std::generic_category(), "fill " + dir_.string());
    }

private:
    fs::path dir_;
    std::optional<Mount> mounted_;
};

const char *const target_iqn = "iqn.2026-12.test.largefiles:lf";

// tgtd, with one target for the image: SIGTERM does not stop it, the
// deletion of its targets and of itself does; and should the test process
// die first, SIGKILL (setpriv gives it that signal for its parent's death).
class IscsiTarget {
public:
    IscsiTarget(const fs::path &dir, const fs::path &image)
        : tgtd_(start_ready(
              "tgtd", {"setpriv", "--pdeathsig", "KILL", "tgtd", "-f", "-C", "1", "--iscsi", "portal=127.0.0.1:3260"},
              dir / "tgtd.log", {[] { return listening(3260); }, 30, "does not listen"}, {}, Ownership{}))
    {
        run_checked(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", "1", "-T", target_iqn});
        run_checked({"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", "1",
                     "--lun", "1", "-b", image.string()});
        run_checked(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
    }
    ~IscsiTarget()
    {
        run_command(
            {"tgtadm", "-C", "1", "--lld", "iscsi", "--op", "delete", "--mode", "target", "--tid", "1", "--force"});
        run_command({"tgtadm", "-C", "1", "--op", "delete", "--mode", "system"});
        wait_until([this] { return !tgtd_.running(); }, 10);
    }
    IscsiTarget(const IscsiTarget &) = delete;
    IscsiTarget &operator=(const IscsiTarget &) = delete;

private:
    BackgroundCommand tgtd_;
};

// The libraries that `ldd` found, where the guest's loader looks for them.
void add_libraries(const Result &libraries, const fs::path &root)
{
    std::istringstream lines(libraries.out.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string path;
        for (std::string word; words >> word;)
            if (word.front() == '/')
                path = word;
        if (path.empty())
            continue;
        const std::string where = path.rfind("/lib64/", 0) == 0 ? "lib64" : libraries_dir;
        fs::copy_file(path, root / where / fs::path(path).filename(), fs::copy_options::overwrite_existing);
    }
}

// Programs that run in the guest, from the packages that fetch_kernel.sh
// extracts into guest/ (`programs` are paths in there, and in the guest),
// with the libraries they load: the packages' own, or this machine's,
// which is Debian 12 as well.
void add_guest_programs(const fs::path &guest, const fs::path &root, const std::vector<std::string> &programs)
{
    for (const std::string &sub : {libraries_dir, std::string("lib64")})
        fs::create_directories(root / sub);
    RunOptions own_libraries;
    own_libraries.env = {"LD_LIBRARY_PATH=" + (guest / libraries_dir).string() + ":" +
                         (guest / "usr" / libraries_dir).string()};
    for (const std::string &program : programs) {
        fs::create_directories((root / program).parent_path());
        fs::copy_file(guest / program, root / program, fs::copy_options::overwrite_existing);
        add_libraries(run_checked({"ldd", (guest / program).string()}, "/", own_libraries), root);
    }
}

// open-iscsi's iscsistart.
void add_iscsistart(const fs::path &guest, const fs::path &root)
{
    add_guest_programs(guest, root, {"sbin/iscsistart"});
    fs::create_directories(root / "etc/iscsi");
    fs::copy_file(guest / "etc/iscsi/iscsid.conf", root / "etc/iscsi/iscsid.conf");
}

// The kernel NFS server's helpers, rpcbind, exportfs and rpc.mountd, with
// the files that each of them needs: rpcbind binds no inet socket without
// /etc/services, and changes to its user _rpc; the kernel registers its
// services through /var/run/rpcbind.sock; exportfs wants /etc/exports and
// the state files.
void add_nfs_server(const fs::path &guest, const fs::path &root)
{
    add_guest_programs(guest, root, {"sbin/rpcbind", "usr/sbin/exportfs", "usr/sbin/rpc.mountd"});
    for (const char *sub : {"etc", "run/rpcbind", "var/lib/nfs/v4recovery", "export"})
        fs::create_directories(root / sub);
    fs::copy_file("/etc/services", root / "etc/services", fs::copy_options::overwrite_existing);
    fs::copy_file("/etc/netconfig", root / "etc/netconfig", fs::copy_options::overwrite_existing);
    write_file(root / "etc/passwd", "root:x:0:0:root:/:/bin/sh\n_rpc:x:100:65534::/run/rpcbind:/bin/false\n");
    write_file(root / "etc/group", "root:x:0:\nnogroup:x:65534:\n");
    for (const char *empty : {"etc/exports", "var/lib/nfs/etab", "var/lib/nfs/rmtab"})
        write_file(root / empty, "");
    if (!fs::exists(root / "var/run"))
        fs::create_symlink("../run", root / "var/run");
}

// nfs-ganesha with the VFS back end, serving `exports`: NFSv3 and v4 at fixed
// ports, without the lock and quota protocols, and without a grace period.
std::vector<std::unique_ptr<BackgroundCommand>> start_ganesha(const fs::path &dir, const std::string &exports)
{
    // Its state under /var/lib/nfs, in a directory of the test's own.
    fs::create_directories(dir / "var-lib-nfs");
    if (mount((dir / "var-lib-nfs").c_str(), "/var/lib/nfs", nullptr, MS_BIND, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "a /var/lib/nfs of the test's own");
    std::vector<std::unique_ptr<BackgroundCommand>> servers;
    // It registers its services with rpcbind, or stops.
    servers.push_back(std::make_unique<BackgroundCommand>(
        start_ready("rpcbind", {"rpcbind", "-f"}, dir / "rpcbind.log",
                    {[] { return listening(111); }, 30, "does not listen"}, {}, Ownership{})));
    const fs::path config = dir / "ganesha.conf";
    fs::create_directories(dir / "recovery");
    // From nfs-ganesha 5 on (Debian 13: 6.5) it stops where it cannot set
    // itself an I/O flusher (PR_SET_IO_FLUSHER, refused here), unless told
    // that it may go on; 4.3 (Debian 12) knows no such option.
    const bool io_flusher_option = std::atoi(installed_version("nfs-ganesha").c_str()) >= 5;
    const std::string core = std::string("NFS_CORE_PARAM { NFS_Port = 2049; MNT_Port = 20048; Enable_NLM = false; "
                                         "Enable_RQUOTA = false; Protocols = 3, 4; ") +
                             (io_flusher_option ? "allow_set_io_flusher_fail = true; " : "") + "}\n";
    write_file(config, core +
                           "NFSV4 { Graceless = true; Lease_Lifetime = 10; Minor_Versions = 0, 1, 2; "
                           "RecoveryBackend = fs; RecoveryRoot = " +
                           (dir / "recovery").string() + "; }\n" + exports);
    const fs::path log = dir / "ganesha.log";
    auto ganesha = std::make_unique<BackgroundCommand>(start_ready(
        "nfs-ganesha",
        {"ganesha.nfsd", "-F", "-f", config.string(), "-L", log.string(), "-p", (dir / "ganesha.pid").string()},
        dir / "ganesha.out",
        {[] { return listening(2049) && listening(20048); }, 60, "does not listen", {log, dir / "ganesha.out"}}, {},
        Ownership{}));
    // Stopped before rpcbind.
    servers.insert(servers.begin(), std::move(ganesha));
    return servers;
}

// smbd with a configuration, state and logs of the test's own, serving
// `shares` to root, from SMB 1.0 (NT1) on: all of it in `run`, since its
// state directories hold its sockets; its output in `dir`.
std::unique_ptr<BackgroundCommand> start_smbd(const fs::path &dir, const fs::path &run, const std::string &shares)
{
    const fs::path samba = run / "samba";
    std::string global = "[global]\n  server role = standalone server\n";
    for (const char *sub : {"lock directory:lock", "state directory:state", "cache directory:cache",
                            "private dir:private", "pid directory:run", "ncalrpc dir:ncalrpc", "log file:log/log.%m"}) {
        const std::string setting = sub;
        const std::string path = (samba / setting.substr(setting.find(':') + 1)).string();
        fs::create_directories(setting.find("log file") == 0 ? samba / "log" : fs::path(path));
        global += "  " + setting.substr(0, setting.find(':')) + " = " + path + "\n";
    }
    global += "  passdb backend = tdbsam:" + (samba / "private/passdb.tdb").string() +
              "\n  interfaces = lo\n  bind interfaces only = yes\n  smb ports = 445\n"
              "  server min protocol = NT1\n  ntlm auth = ntlmv2-only\n  load printers = no\n  printing = bsd\n"
              "  printcap name = /dev/null\n  disable spoolss = yes\n  disable netbios = yes\n"
              "  map to guest = never\n";
    const fs::path config = samba / "smb.conf";
    write_file(config, global + shares);
    run_checked({"sh", "-c", "printf '%s\\n%s\\n' \"$1\" \"$1\" | smbpasswd -c \"$2\" -s -a root", "sh", smb_password,
                 config.string()});
    return std::make_unique<BackgroundCommand>(
        start_ready("smbd", {"smbd", "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", config.string()},
                    dir / "smbd.log", {[] { return listening(445); }, 60, "does not listen"}, {}, Ownership{}));
}

// The port here at which the guest asks for a share's disk to be filled.
constexpr int filler_port = 7070;

// Fills the shares' own disks when the guest asks, while it runs: a
// request is a case's name and a newline, answered "filled\n" once its
// disk is full (fill_up), or with why not.  Each connection is read for
// 10 s at most; the thread ends with the object.
class DiskFiller {
public:
    // The shares' directories by case, each with its disk's size.
    using Disks = std::map<std::string, std::pair<fs::path, long long>>;
    explicit DiskFiller(Disks shares) : shares_(std::move(shares))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(filler_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            bind(listener_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(listener_, 4) != 0)
            throw std::system_error(errno, std::generic_category(), "listen for the guest's requests to fill");
        thread_ = std::thread([this] { serve(); });
    }
    ~DiskFiller() { stop(); }
    DiskFiller(const DiskFiller &) = delete;
    DiskFiller &operator=(const DiskFiller &) = delete;

    // Stops serving; the cases whose disks it filled.
    std::set<std::string> stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return filled_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            pollfd ready = {listener_, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const timeval bound = {10, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            std::string name;
            char c = 0;
            while (name.size() < 256 && read(client, &c, 1) == 1 && c != '\n')
                name += c;
            const std::string answer = fill(name);
            if (write(client, answer.data(), answer.size()) < 0)
                filled_.erase(name);
            close(client);
        }
    }

    std::string fill(const std::string &name)
    {
        const auto share = shares_.find(name);
        if (share == shares_.end())
            return "no such case\n";
        try {
            fill_up(share->second.first / "filler.dat", share->second.second);
        } catch (const std::exception &failure) {
            return std::string(failure.what()) + "\n";
        }
        filled_.insert(name);
        return "filled\n";
    }

    Disks shares_;
    std::set<std::string> filled_;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    std::thread thread_;
};

// A set-up step of the init, a command that must end within `bound`
// (iscsistart, the longest, ends in 1.3 s on a free core), counted into
// the boot's `seconds`.
guest::Step exec_step(int bound, const std::string &command, int &seconds)
{
    seconds += bound;
    return guest::Exec{bound, guest::words_of(command)};
}

// A VM that pauses for its disk's host storage, as the test watches it
// over QMP while the run goes: the write error's event, and the stop; its
// status and its disks' then; a `cont` with no room made, which retries the
// write into the same stop; then room made on the host (the filler
// removed), `cont`, and the resumption.  Each step is bounded, 30 s for
// what takes milliseconds, 300 s in all (pause_seconds); the first, by the
// boot's end as well.  Whether the boot goes on to its end.
constexpr int pause_seconds = 300;

bool watch_pause(BackgroundCommand &qemu, const fs::path &socket, const fs::path &console, int seconds,
                 const HostStore &store, Pause &pause)
{
    Qmp qmp(socket, 30, [&] { return qemu.running(); });
    // A run that does not pause ends the boot, which is then waited for no
    // longer.
    const bool seen = wait_until(
        [&] {
            pause.io_error = qmp.wait_event("BLOCK_IO_ERROR", 0);
            return !pause.io_error.empty() || init_ended(console);
        },
        seconds, [&] { return qemu.running(); });
    if (!seen || pause.io_error.empty())
        return seen;
    pause.stop = qmp.wait_event("STOP", 30);
    pause.status = qmp.execute(R"({"execute": "query-status"})", 30);
    pause.block = qmp.execute(R"({"execute": "query-block"})", 30);
    qmp.execute(R"({"execute": "cont"})", 30);
    pause.again = qmp.wait_event("BLOCK_IO_ERROR", 30);
    qmp.wait_event("STOP", 30);
    fs::remove(store.filler());
    pause.cont = qmp.execute(R"({"execute": "cont"})", 30);
    pause.resume = qmp.wait_event("RESUME", 30);
    return !pause.resume.empty();
}

// A program of the guest's packages by its name: its path in `guest`,
// which is its path in the guest too.
std::string guest_program(const fs::path &guest, const std::string &name)
{
    for (const char *dir : {"sbin/", "usr/sbin/", "bin/", "usr/bin/"})
        if (fs::exists(guest / dir / name))
            return dir + name;
    throw std::runtime_error("no " + name + " in " + guest.string() + " (tests/scripts/fetch_kernel.sh amd64)");
}

// The guest's command line of `command`, a file system's mkfs or checker,
// on `device`.
std::string guest_command(const fs::path &guest, std::vector<std::string> command, const std::string &device)
{
    std::string line = "/" + guest_program(guest, command[0]);
    for (std::size_t i = 1; i < command.size(); ++i)
        line += " " + command[i];
    return line + " " + device;
}

// LVM without udev, dmeventd or lvmpolld, and without its metadata's
// backups in /etc.
const char *const lvm_conf = "activation { udev_sync = 0 udev_rules = 0 monitoring = 0 }\n"
                             "devices { obtain_device_list_from_udev = 0 }\n"
                             "global { use_lvmpolld = 0 }\nbackup { backup = 0 archive = 0 }\n";

// The steps that make the block stack of case `c` on disks of its own,
// made here (added to `disks`, named from `letter` on), make its file
// system there, run the program on it, report its state, check the file
// system there and take the stack down; the tools and tables they need go
// into `root`.
std::vector<guest::Step> stack_steps(const DriverCase &c, const fs::path &guest, const fs::path &dir,
                                     const fs::path &root, std::vector<std::string> &disks, char &letter, int &seconds)
{
    // A sparse image of `bytes` here, the guest's next virtio disk.
    const auto disk = [&](const std::string &part, long long bytes) {
        const std::string id = c.name + "-" + part;
        const fs::path image = dir / (id + ".img");
        write_sparse_file(image, static_cast<std::uintmax_t>(bytes));
        disks.insert(disks.end(), {"-drive", "file=" + image.string() + ",format=raw,if=none,id=" + id, "-device",
                                   "virtio-blk-pci,drive=" + id});
        return std::make_pair(image, std::string("/dev/vd") + letter++);
    };
    // A device-mapper table, for `dmsetup create|reload NAME FILE`.
    const auto table = [&](const std::string &name, const std::string &text) {
        fs::create_directories(root / "tables");
        write_file(root / "tables" / name, text + "\n");
        return " /tables/" + name;
    };
    const FileSystem &fsys = file_systems.at(c.file_system);
    add_guest_programs(guest, root, {guest_program(guest, fsys.mkfs[0]), guest_program(guest, fsys.check[0])});
    if (!fs::exists(root / "etc/mke2fs.conf")) {
        fs::create_directories(root / "etc");
        fs::copy_file(guest / "etc/mke2fs.conf", root / "etc/mke2fs.conf");
    }
    for (const char *sub : {"run/cryptsetup", "run/mdadm", "run/lvm", "run/lock/lvm", "etc/lvm"})
        fs::create_directories(root / sub);
    std::vector<guest::Step> steps;
    std::string device;
    std::string mkfs = guest_command(guest, fsys.mkfs, "");
    std::vector<guest::Step> down;
    std::string report;
    const std::string dmsetup = "/sbin/dmsetup ";
    switch (c.stack) {
    case Stack::luks2: {
        add_guest_programs(guest, root, {"sbin/cryptsetup"});
        const auto [image, member] = disk("luks", c.size);
        const fs::path key = dir / (c.name + ".key");
        write_file(key, "a key of " + c.name + "'s own");
        fs::create_directories(root / "keys");
        fs::copy_file(key, root / "keys" / c.name);
        // Cheap to open under emulation: 4 rounds of argon2id over 64 MiB
        // (cryptsetup opens it in 2.3 s on a free core).
        run_checked({"sh", "-c",
                     "cryptsetup luksFormat -q --type luks2 --cipher aes-xts-plain64 --key-size 512 --pbkdf argon2id "
                     "--pbkdf-memory 65536 --pbkdf-parallel 1 --pbkdf-force-iterations 4 --key-file \"$1\" \"$2\"",
                     "sh", key.string(), image.string()});
        steps.push_back(
            exec_step(60, "/sbin/cryptsetup open --type luks2 --key-file /keys/" + c.name + " " + member + " " + c.name,
                      seconds));
        device = "/dev/mapper/" + c.name;
        down.push_back(exec_step(30, "/sbin/cryptsetup close " + c.name, seconds));
        break;
    }
    case Stack::lvm: {
        add_guest_programs(guest, root, {"sbin/lvm"});
        write_file(root / "etc/lvm/lvm.conf", lvm_conf);
        // Two disks of 768 MiB: the volume of 1 GiB spans both.
        const std::string first = disk("pv0", c.size * 3 / 4).second;
        const std::string second = disk("pv1", c.size * 3 / 4).second;
        for (const std::string &command :
             {"pvcreate -q " + first + " " + second, "vgcreate -q " + c.name + " " + first + " " + second,
              "lvcreate -q -n lv -L " + std::to_string(c.size / mib) + "m " + c.name})
            steps.push_back(exec_step(60, "/sbin/lvm " + command, seconds));
        device = "/dev/mapper/" + c.name + "-lv";
        report = "/sbin/lvm lvs --noheadings -o lv_name,devices " + c.name;
        down.push_back(exec_step(60, "/sbin/lvm vgchange -q -an " + c.name, seconds));
        break;
    }
    case Stack::thin: {
        add_guest_programs(guest, root, {"sbin/dmsetup"});
        // The pool's data on a linear device of its own (as LVM makes it),
        // which can grow onto a second disk; its blocks of 64 KiB; 16 MiB of
        // metadata.
        const std::string meta = disk("meta", 16 * mib).second;
        const std::string data = disk("data", 64 * mib).second;
        const long long data_sectors = 64 * mib / 512;
        const std::string pool = c.name + "-pool";
        const std::string pool_table =
            "0 " + std::to_string(data_sectors) + " thin-pool " + meta + " /dev/mapper/" + c.name + "-data 128 0";
        const std::string mode = c.pool == Pool::full_error ? " 1 error_if_no_space" : " 0";
        // Read when a pool runs out; 60 s unless set.
        if (c.pool == Pool::full_queue || c.pool == Pool::full_extended)
            steps.emplace_back(guest::Write{"/sys/module/dm_thin_pool/parameters/no_space_timeout",
                                            std::to_string(c.pool == Pool::full_queue ? queue_seconds : 60)});
        for (const std::string &command :
             {"create " + c.name + "-data" +
                  table(c.name + "-data", "0 " + std::to_string(data_sectors) + " linear " + data + " 0"),
              "create " + pool + table(pool, pool_table + mode), "message " + pool + " 0 create_thin 0",
              "create " + c.name +
                  table(c.name, "0 " + std::to_string(c.size / 512) + " thin /dev/mapper/" + pool + " 0")})
            steps.push_back(exec_step(30, dmsetup + command, seconds));
        device = "/dev/mapper/" + c.name;
        // A small ext4 fits the pool only without the default journal's
        // size and without lazy inode-table zeroing, which fill it.
        mkfs += "-N 4096 -J size=4 -E lazy_itable_init=0,lazy_journal_init=0 ";
        report = dmsetup + "status " + pool;
        down.push_back(exec_step(30, dmsetup + "remove " + c.name, seconds));
        if (c.pool != Pool::room) {
            steps.push_back(exec_step(30, dmsetup + "message " + pool + " 0 create_thin 1", seconds));
            steps.push_back(exec_step(
                30,
                dmsetup + "create " + c.name + "-filler" +
                    table(c.name + "-filler", "0 " + std::to_string(data_sectors) + " thin /dev/mapper/" + pool + " 1"),
                seconds));
            down.push_back(exec_step(30, dmsetup + "remove " + c.name + "-filler", seconds));
        }
        if (c.pool == Pool::full_extended) {
            const std::string more = disk("more", 64 * mib).second;
            table(c.name + "-data2", "0 " + std::to_string(data_sectors) + " linear " + data + " 0\n" +
                                         std::to_string(data_sectors) + " " + std::to_string(data_sectors) +
                                         " linear " + more + " 0");
            table(pool + "2", "0 " + std::to_string(2 * data_sectors) + " thin-pool " + meta + " /dev/mapper/" +
                                  c.name + "-data 128 0 0");
            // What lvextend does: the data device grown, the pool suspended
            // without flushing what it holds queued, given its new size and
            // resumed.
            int extend_seconds = 0;
            std::vector<guest::Step> extend;
            for (const std::string &command :
                 {"reload " + c.name + "-data /tables/" + c.name + "-data2", "resume " + c.name + "-data",
                  "suspend --noflush " + pool, "reload " + pool + " /tables/" + pool + "2", "resume " + pool})
                extend.push_back(exec_step(30, dmsetup + command, extend_seconds));
            write_file(root / "tables" / (c.name + ".watch"), steps_file(extend));
            seconds += extend_seconds;
        }
        down.push_back(exec_step(30, dmsetup + "remove " + pool, seconds));
        down.push_back(exec_step(30, dmsetup + "remove " + c.name + "-data", seconds));
        break;
    }
    case Stack::raid1: {
        add_guest_programs(guest, root, {"sbin/mdadm"});
        const std::string md = "/dev/md" + std::to_string(letter - 'a');
        const std::string first = disk("member0", c.size).second;
        const std::string second = disk("member1", c.size).second;
        // Both members are zeros, alike already: no resync (6.3 s on a free
        // core).
        steps.push_back(exec_step(60,
                                  "/sbin/mdadm --create " + md +
                                      " --run --level=1 --raid-devices=2 --metadata=1.2 "
                                      "--assume-clean " +
                                      first + " " + second,
                                  seconds));
        if (c.pool == Pool::degraded) {
            steps.push_back(exec_step(30, "/sbin/mdadm --stop " + md, seconds));
            steps.push_back(exec_step(30, "/sbin/mdadm --assemble " + md + " --run " + first, seconds));
        }
        device = md;
        report = "/sbin/mdadm --detail " + md;
        down.push_back(exec_step(30, "/sbin/mdadm --stop " + md, seconds));
        break;
    }
    case Stack::none:
        throw std::logic_error("no stack");
    }
    steps.push_back(exec_step(120, mkfs + device, seconds));
    if (c.pool == Pool::full_error || c.pool == Pool::full_queue || c.pool == Pool::full_extended) {
        steps.emplace_back(guest::FillPool{c.name + "-pool", "/dev/mapper/" + c.name + "-filler"});
        seconds += 30;
    }
    guest::Run run;
    run.name = c.name;
    run.source = device;
    run.type = fsys.type;
    run.options = fsys.options;
    run.seconds = c.seconds;
    run.look_at = c.looks_at;
    if (c.looks_at >= 0 && c.pool == Pool::full_extended)
        run.look_steps = "/tables/" + c.name + ".watch";
    steps.emplace_back(run);
    seconds += c.seconds;
    if (!report.empty())
        steps.emplace_back(guest::Report{30, c.name, guest::words_of(report)});
    steps.push_back(exec_step(120, guest_command(guest, fsys.check, device), seconds));
    steps.insert(steps.end(), down.begin(), down.end());
    return steps;
}

// Boots `kernel` once for the cases of `boot`, with every wait bounded:
// qemu is stopped by its process id when the init is done, when the time
// is up, and when the test process ends.  The images, shares and logs are
// in `dir`; the servers' sockets and run state in `run`, whose path is short.
DriversBoot boot_kernel(const KernelBuild &kernel, const std::string &name, const fs::path &dir, const fs::path &run)
{
    const Initramfs initramfs(dir, LARGEFILES_GUEST_INIT, program_path());
    const fs::path &root = initramfs.root();
    bool network = false;
    bool shares = false;
    bool nfs = false;
    bool smb = false;
    bool nfsd = false;
    bool stacks = false;
    for (const DriverCase &c : driver_cases()) {
        if (c.kernel != &kernel || c.boot != name)
            continue;
        network = network || c.transport == Transport::nbd || c.transport == Transport::iscsi ||
                  c.transport == Transport::nfs || c.transport == Transport::smb;
        shares = shares || c.transport == Transport::ninep || c.transport == Transport::virtiofs;
        nfs = nfs || c.transport == Transport::nfs;
        smb = smb || c.transport == Transport::smb;
        nfsd = nfsd || c.transport == Transport::nfsd;
        stacks = stacks || c.stack != Stack::none;
    }
    std::set<std::string> groups = {"disk", "ntfs3"};
    for (const auto &[wants, group] : {std::pair{network, "network"}, std::pair{shares, "share"}, std::pair{nfs, "nfs"},
                                       std::pair{smb, "smb"}, std::pair{nfsd, "nfsd"}, std::pair{stacks, "stack"}})
        if (wants)
            groups.insert(group);
    const std::set<std::string> wanted = modules_of(groups);
    initramfs.add_modules(kernel_dir(kernel), [&wanted](const std::string &file) {
        return wanted.count(file.substr(file.find('-') + 1, file.size() - file.find('-') - 4)) != 0;
    });

    DriversBoot boot;
    std::vector<guest::Step> steps;
    if (network)
        steps.emplace_back(guest::Net{});
    std::vector<std::string> disks;
    // The servers, which stop after qemu.
    std::vector<std::unique_ptr<BackgroundCommand>> servers;
    std::unique_ptr<IscsiTarget> target;
    // The qcow2 disks' host file systems, and the case whose VM pauses
    // for its disk (one a boot).
    std::map<std::string, std::unique_ptr<HostStore>> stores;
    std::string pausing;
    std::string exports;    // nfs-ganesha's
    std::string smb_shares; // Samba's
    if (network || shares)
        enter_own_run(run);
    if (network)
        enter_own_network();
    int seconds = boot_seconds; // and the bound of each step below
    char letter = 'a';
    int nbd_port = 10809;
    int nfsd_exports = 0;
    int cases_here = 0;
    std::vector<guest::Step> nfsd_runs; // after the server has started
    bool shared_memory = false;
    DiskFiller::Disks to_fill; // during their runs, by the guest's requests
    for (const DriverCase &c : driver_cases()) {
        if (c.kernel != &kernel || c.boot != name)
            continue;
        if (c.stack != Stack::none) {
            const std::vector<guest::Step> stack =
                stack_steps(c, kernel_dir(kernel) / "guest", dir, root, disks, letter, seconds);
            steps.insert(steps.end(), stack.begin(), stack.end());
            continue;
        }
        const FileSystem &fsys = file_systems.at(c.file_system);
        const fs::path image = dir / (c.name + ".img");
        if (!fsys.mkfs.empty()) {
            write_sparse_file(image, static_cast<std::uintmax_t>(c.size));
            std::vector<std::string> mkfs = fsys.mkfs;
            // A qcow2 disk's ext4 gets its inode tables and journal written
            // here, not by the guest's kernel in the background as the run
            // goes, taking room on the host that the case sets.
            if (c.transport == Transport::qcow2)
                mkfs.insert(mkfs.end(), {"-E", "lazy_itable_init=0,lazy_journal_init=0"});
            run_checked(with_image(mkfs, image));
            boot.images[c.name] = image;
        }
        const fs::path shared = dir / ("share-" + c.name);
        // A tag (and qemu id) of its own for each share.
        const std::string tag = "share" + std::to_string(cases_here++);
        std::string device;
        if (c.transport == Transport::nfsd) {
            if (!fs::exists(root / "sbin/rpcbind")) {
                add_nfs_server(kernel_dir(kernel) / "guest", root);
                // Loopback only, and a dummy interface with an address, as
                // a NAS has one.
                steps.insert(steps.end(), {guest::Ifup{"lo", "127.0.0.1"}, guest::Ifup{"dummy0", "192.0.2.1"},
                                           guest::Mount{"nfsd", "/proc/fs/nfsd", "nfsd", ""},
                                           guest::Spawn{{"/sbin/rpcbind", "-f", "-w"}}, guest::Sleep{1}});
                seconds += 1;
            }
            device = share_source(c.source, shared, tag);
            steps.emplace_back(guest::Mount{"tmpfs", "/export/" + tag, "tmpfs", "size=6g"});
            steps.push_back(exec_step(30,
                                      "/usr/sbin/exportfs -o rw,sync,no_root_squash,no_subtree_check,insecure,fsid=" +
                                          std::to_string(++nfsd_exports) + " 127.0.0.1:/export/" + tag,
                                      seconds));
            guest::Run run;
            run.name = c.name;
            run.source = device;
            run.type = "nfs";
            run.options = c.options;
            run.seconds = c.seconds;
            nfsd_runs.emplace_back(run);
            seconds += c.seconds;
            continue;
        }
        if (c.transport == Transport::nfs || c.transport == Transport::smb) {
            fs::create_directory(shared);
            boot.shares[c.name] = shared;
            device = share_source(c.source, shared, tag);
            if (c.server_disk > 0) {
                const fs::path disk = dir / (c.name + ".server.img");
                write_sparse_file(disk, static_cast<std::uintmax_t>(c.server_disk));
                std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
                mkfs.insert(mkfs.end(), ext4_small_blocks().begin(), ext4_small_blocks().end());
                run_checked(with_image(mkfs, disk));
                boot.mounted.push_back(Mount::loop(disk, shared));
                if (c.server_full)
                    fill_up(shared / "filler.dat", c.server_disk);
                if (c.fill_at >= 0)
                    to_fill[c.name] = {shared, c.server_disk};
            }
            if (c.transport == Transport::nfs)
                exports += "EXPORT { Export_Id = " + std::to_string(boot.shares.size()) +
                           "; Path = " + shared.string() + "; Pseudo = /" + tag +
                           "; Access_Type = RW; Squash = No_Root_Squash; Protocols = 3, 4; Transports = TCP; "
                           "SecType = sys; FSAL { Name = VFS; } }\n";
            else
                smb_shares +=
                    "[" + tag + "]\n  path = " + shared.string() + "\n  read only = no\n  force user = root\n";
        } else if (c.transport == Transport::ninep) {
            fs::create_directory(shared);
            boot.shares[c.name] = shared;
            device = tag;
            disks.insert(disks.end(), {"-virtfs", "local,path=" + shared.string() + ",mount_tag=" + tag +
                                                      ",security_model=passthrough,id=" + tag});
        } else if (c.transport == Transport::virtiofs) {
            fs::create_directory(shared);
            boot.shares[c.name] = shared;
            device = tag;
            const fs::path socket = run / (tag + ".sock");
            const fs::path log = dir / (tag + ".virtiofsd.log");
            servers.push_back(std::make_unique<BackgroundCommand>(
                std::vector<std::string>{virtiofsd, "--socket-path=" + socket.string(), "-o",
                                         "source=" + shared.string() + "," + c.server},
                log));
            BackgroundCommand &server = *servers.back();
            if (!wait_until([&] { return fs::exists(socket); }, 30, [&] { return server.running(); }))
                throw std::runtime_error("virtiofsd made no socket: " + read_file(log, 1 << 16));
            if (!shared_memory) {
                shared_memory = true;
                const std::vector<std::string> memory = memory_shared(amd64_machine);
                disks.insert(disks.end(), memory.begin(), memory.end());
            }
            disks.insert(disks.end(), {"-chardev", "socket,id=" + tag + ",path=" + socket.string(), "-device",
                                       "vhost-user-fs-pci,chardev=" + tag + ",tag=" + tag});
        } else if (c.transport == Transport::qcow2) {
            auto &store = stores[c.name];
            store = std::make_unique<HostStore>(dir / ("host-" + c.name));
            const fs::path disk = store->path() / "disk.qcow2";
            run_checked({"qemu-img", "convert", "-O", "qcow2", image.string(), disk.string()});
            // Made again from the qcow2 image after the boot, to be checked.
            fs::remove(image);
            store->leave(c.room);
            device = std::string("/dev/vd") + letter++;
            std::string drive = "file=" + disk.string() + ",format=qcow2,if=none,id=" + c.name;
            if (!c.werror.empty())
                drive += ",werror=" + c.werror;
            disks.insert(disks.end(), {"-drive", drive, "-device", "virtio-blk-pci,drive=" + c.name});
            if (c.werror.empty())
                pausing = c.name;
        } else if (c.transport == Transport::virtio) {
            device = std::string("/dev/vd") + letter++;
            disks.insert(disks.end(), {"-drive", "file=" + image.string() + ",format=raw,if=none,id=" + c.name,
                                       "-device", "virtio-blk-pci,drive=" + c.name});
        } else if (c.transport == Transport::nbd) {
            // With -d, nbd-server serves one client, then ends.
            const int port = nbd_port++;
            const fs::path config = dir / (c.name + ".nbd-server.conf");
            const fs::path log = dir / (c.name + ".nbd-server.log");
            write_file(config, "[generic]\n  listenaddr = 127.0.0.1\n  port = " + std::to_string(port) +
                                   "\n[lf]\n  exportname = " + image.string() + "\n");
            servers.push_back(std::make_unique<BackgroundCommand>(
                std::vector<std::string>{"nbd-server", "-C", config.string(), "-d"}, log));
            BackgroundCommand &server = *servers.back();
            if (!wait_until([port] { return listening(port); }, 30, [&] { return server.running(); }))
                throw std::runtime_error("nbd-server does not listen: " + read_file(log, 1 << 16));
            device = "/dev/nbd" + std::to_string(port - 10809);
            steps.emplace_back(guest::Nbd{device, "10.0.2.2", port, "lf"});
        } else {
            target = std::make_unique<IscsiTarget>(dir, image);
            add_iscsistart(kernel_dir(kernel) / "guest", root);
            // LUN 0 is the target's controller; LUN 1, the image, is the
            // guest's first disk.
            device = "/dev/sda";
            steps.push_back(exec_step(60,
                                      std::string("/sbin/iscsistart -i iqn.2026-12.test.largefiles:guest -t ") +
                                          target_iqn + " -g 1 -a 10.0.2.2 -p 3260",
                                      seconds));
        }
        const std::string options = !c.options.empty() ? c.options : fsys.options;
        // The fill has no bound of its own in the guest: the boot's holds it.
        if (c.filler > 0) {
            steps.emplace_back(guest::Fill{device, fsys.type, options, "filler.dat", c.filler});
            seconds += writing(c.filler);
        }
        guest::Run run;
        run.name = c.name;
        run.source = device;
        run.type = fsys.type;
        run.options = options;
        run.seconds = c.seconds;
        if (c.fill_at >= 0) {
            run.hold_call = c.fill_at;
            run.hold_entry = c.fill_entry;
            run.hold_port = filler_port;
            seconds += host_answer;
        }
        steps.emplace_back(run);
        seconds += c.seconds;
    }
    // nfsd serves once its versions and threads are set, and v4 once its
    // grace period, shortened to 10 s, has passed.
    if (!nfsd_runs.empty()) {
        steps.push_back(exec_step(30, "/usr/sbin/rpc.mountd -V 3 -p 20048", seconds));
        for (const auto &[setting, value] :
             {std::pair{"nfsv4leasetime", "10"}, std::pair{"nfsv4gracetime", "10"}, std::pair{"versions", "+3"},
              std::pair{"versions", "+4"}, std::pair{"versions", "+4.1"}, std::pair{"versions", "+4.2"},
              std::pair{"threads", "8"}})
            steps.emplace_back(guest::Write{std::string("/proc/fs/nfsd/") + setting, value});
        steps.emplace_back(guest::Sleep{11});
        steps.insert(steps.end(), nfsd_runs.begin(), nfsd_runs.end());
        seconds += 11;
    }
    if (!exports.empty())
        for (auto &server : start_ganesha(dir, exports))
            servers.push_back(std::move(server));
    if (!smb_shares.empty())
        servers.push_back(start_smbd(dir, run, smb_shares));
    std::unique_ptr<DiskFiller> filler;
    if (!to_fill.empty())
        filler = std::make_unique<DiskFiller>(to_fill);
    QemuBoot machine =
        qemu_boot(amd64_qemu, kernel_dir(kernel), initramfs.pack(steps), amd64_console, amd64_append, amd64_machine);
    if (network)
        machine.options.insert(machine.options.end(), amd64_user_network.begin(), amd64_user_network.end());
    else
        machine.options.insert(machine.options.end(), {"-nic", "none"});
    machine.options.insert(machine.options.end(), disks.begin(), disks.end());

    std::function<bool(BackgroundCommand &)> watch;
    if (!pausing.empty()) {
        const fs::path socket = run / "qmp.sock";
        machine.options.insert(machine.options.end(), {"-qmp", "unix:" + socket.string() + ",server=on,wait=off"});
        seconds += pause_seconds;
    }
    // Within CTest's timeout, so that a boot that does not end still
    // reports how far it got.
    const int bound = std::min(seconds, LARGEFILES_TEST_TIMEOUT - host_seconds);
    if (!pausing.empty())
        watch = [&](BackgroundCommand &qemu) {
            return watch_pause(qemu, run / "qmp.sock", dir / "console.log", bound, *stores.at(pausing),
                               boot.pauses[pausing]);
        };
    boot_machine(boot, machine, dir, bound, 10, watch);
    if (filler)
        boot.filled = filler->stop();

    // What the qcow2 disks left, seen from their own side: qemu's check of
    // each image, and the ext4 in it as a raw image again, for its checker.
    for (const auto &[name, store] : stores) {
        const std::string disk = (store->path() / "disk.qcow2").string();
        boot.qcow2_checks[name] = run_command({"qemu-img", "check", disk});
        run_checked({"qemu-img", "convert", "-O", "raw", disk, boot.images.at(name).string()});
    }
    return boot;
}

// The one boot of each name in this test process, made when a case of it
// first runs (boot_once).  The images take gigabytes: where large files go.
const DriversBoot &boot_of(const DriverCase &c)
{
    return boot_once<DriversBoot>(
        boot_id(c), kernel_package(kernel_dir(*c.kernel)) + " for " + c.boot, large_files_dir(),
        [&c](const fs::path &dir, const fs::path &run) { return boot_kernel(*c.kernel, c.boot, dir, run); });
}

// A line of QMP's that holds each of `parts`.
testing::AssertionResult holds_each(const std::string &line, const std::vector<std::string> &parts)
{
    for (const std::string &part : parts)
        if (line.find(part) == std::string::npos)
            return testing::AssertionFailure() << "no " << part << " in: " << line;
    return testing::AssertionSuccess();
}

// What a qcow2 disk's host side saw: the image sound as qemu-img checks
// it, without a leaked cluster (status 3) or worse, however full its host
// storage was: qemu allocates no cluster that it cannot write, on this
// tmpfs.  And, where the VM was to pause, what QMP told of the pause, and
// that it was resumed.
void expect_host_side(const DriverCase &c, const DriversBoot &boot)
{
    const Result &check = boot.qcow2_checks.at(c.name);
    const std::string said = check.out.value_or("");
    EXPECT_EQ(check.exit_code, 0) << said << check.err.value_or("");
    EXPECT_EQ(said.find("No errors were found on the image.\n"), 0U) << said;
    std::printf("%s: qemu-img check: %s", c.name.c_str(), said.substr(said.find('\n') + 1).c_str());
    const auto paused = boot.pauses.find(c.name);
    if (!c.werror.empty()) {
        EXPECT_EQ(paused, boot.pauses.end()) << "a pause, although werror=" << c.werror;
        return;
    }
    ASSERT_NE(paused, boot.pauses.end()) << "no QMP watched";
    const Pause &pause = paused->second;
    std::printf("%s: paused: %s\n%s: %s\n", c.name.c_str(), pause.io_error.c_str(), c.name.c_str(),
                pause.status.c_str());
    // The first failure alone, where the VM did not pause at all.
    ASSERT_TRUE(holds_each(pause.io_error, {"\"event\": \"BLOCK_IO_ERROR\"", "\"device\": \"" + c.name + "\"",
                                            "\"operation\": \"write\"", "\"action\": \"stop\"", "\"nospace\": true"}));
    EXPECT_TRUE(holds_each(pause.stop, {"\"event\": \"STOP\""}));
    EXPECT_TRUE(holds_each(pause.status, {"\"status\": \"io-error\"", "\"running\": false"}));
    EXPECT_TRUE(holds_each(pause.block, {"\"device\": \"" + c.name + "\"", "\"io-status\": \"nospace\""}));
    EXPECT_TRUE(
        holds_each(pause.again, {"\"device\": \"" + c.name + "\"", "\"nospace\": true", "\"action\": \"stop\""}))
        << "a cont without room did not stop the VM again";
    EXPECT_EQ(pause.cont, R"({"return": {}})");
    EXPECT_TRUE(holds_each(pause.resume, {"\"event\": \"RESUME\""}));
}

class DriverRun : public testing::TestWithParam<DriverCase> {
protected:
    void SetUp() override
    {
        const KernelBuild &kernel = *GetParam().kernel;
        SKIP_UNLESS(fs::exists(kernel_dir(kernel) / "kernel"), "no kernel in " + kernel_dir(kernel).string() +
                                                                   " (tests/scripts/fetch_kernel.sh " + kernel.fetch +
                                                                   " " + kernel_dir(kernel).string() + ")");
        SKIP_UNLESS_ROOT();
        SKIP_UNLESS_COMMAND(amd64_qemu);
        SKIP_UNLESS_COMMAND("cpio");
        const FileSystem &fsys = file_systems.at(GetParam().file_system);
        if (!fsys.mkfs.empty()) {
            SKIP_UNLESS_COMMAND(fsys.mkfs[0]);
            SKIP_UNLESS_COMMAND(fsys.check[0]);
        }
        if (GetParam().transport == Transport::virtiofs)
            SKIP_UNLESS_COMMAND(virtiofsd);
        if (GetParam().transport == Transport::nfsd)
            SKIP_UNLESS(fs::exists(kernel_dir(kernel) / "guest/usr/sbin/rpc.mountd"),
                        "no NFS server in " + kernel_dir(kernel).string() + "/guest (tests/scripts/fetch_kernel.sh " +
                            kernel.fetch + " " + kernel_dir(kernel).string() + ")");
        if (GetParam().transport == Transport::nfs) {
            SKIP_UNLESS_COMMAND("ganesha.nfsd");
            SKIP_UNLESS_COMMAND("rpcbind");
        }
        if (GetParam().transport == Transport::smb) {
            SKIP_UNLESS_COMMAND("smbd");
            SKIP_UNLESS_COMMAND("smbpasswd");
        }
        if (GetParam().stack != Stack::none)
            SKIP_UNLESS(fs::exists(kernel_dir(kernel) / "guest/sbin/mdadm"),
                        "no block stack tools in " + kernel_dir(kernel).string() +
                            "/guest (tests/scripts/fetch_kernel.sh " + kernel.fetch + " " +
                            kernel_dir(kernel).string() + ")");
        if (GetParam().stack == Stack::luks2)
            SKIP_UNLESS_COMMAND("cryptsetup");
        if (GetParam().server_disk > 0) {
            SKIP_UNLESS_COMMAND("mkfs.ext4");
            SKIP_UNLESS_COMMAND("mount");
        }
        if (GetParam().transport != Transport::virtio && GetParam().transport != Transport::qcow2)
            SKIP_UNLESS_COMMAND("ip");
        if (GetParam().transport == Transport::qcow2)
            SKIP_UNLESS_COMMAND("qemu-img");
        if (GetParam().transport == Transport::nbd)
            SKIP_UNLESS_COMMAND("nbd-server");
        if (GetParam().transport == Transport::iscsi) {
            SKIP_UNLESS_COMMAND("tgtd");
            SKIP_UNLESS_COMMAND("tgtadm");
            SKIP_UNLESS(fs::exists(kernel_dir(kernel) / "guest/sbin/iscsistart"),
                        "no iscsistart in " + kernel_dir(kernel).string() + "/guest (tests/scripts/fetch_kernel.sh " +
                            kernel.fetch + " " + kernel_dir(kernel).string() + ")");
        }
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
    // A call as /proc/PID/syscall gives it, NUMBER ARGUMENTS..., must be
    // the case's.
    const auto expect_waiting_in = [&c](const std::string &call) {
        EXPECT_EQ(call.substr(0, call.find(' ')), std::to_string(c.waits_in))
            << "not waiting in the call that waits (/proc/PID/syscall)";
    };
    // Which of the endings allowed it had.
    if (!c.expected.instead.empty())
        std::printf("%s: ended with %s after %zu lines, reporting %s", c.name.c_str(), run.status.c_str(),
                    static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), run.err.c_str());
    if (c.waits) {
        EXPECT_EQ(run.status, "running");
        // Waiting in the very call that waits for ever, not anywhere short
        // of it: a program that stopped after its 7 lines would be running
        // too.
        std::printf("%s: still waiting at %d s, in %s\n", c.name.c_str(), c.seconds, run.syscall.c_str());
        expect_waiting_in(run.syscall);
    }
    if (c.looks_at >= 0) {
        // Where the run waited while it was looked at.
        std::printf("%s: waiting at %.0f s, in %s\n", c.name.c_str(), c.looks_at, run.waited.c_str());
        expect_waiting_in(run.waited);
    }
    // The disk that the guest mounted for the case is the case's own.
    if (boot.images.count(c.name) != 0) {
        EXPECT_EQ(run.device, std::optional<std::uintmax_t>(c.size)) << "the size of the disk of " << c.name;
    }
    if (c.stack != Stack::none) {
        EXPECT_EQ(run.device, std::optional<std::uintmax_t>(c.device)) << "the size of the stack of " << c.name;
        if (!run.state.empty())
            std::printf("%s: afterwards:\n%s", c.name.c_str(), run.state.c_str());
    }
    for (const std::string &shown : c.state)
        EXPECT_NE(run.state.find(shown), std::string::npos) << "the state does not show \"" << shown << "\"";
    for (const std::string &option : c.mounted)
        EXPECT_NE(run.mounted.find(option), std::string::npos) << "not mounted with " << option << ": " << run.mounted;
    std::vector<std::string> others = c.others;
    if (c.filler > 0)
        others.emplace_back("filler.dat");

    // A shared directory is looked at here, where the share's server
    // wrote what the guest stored; anything else as the init found it.
    const auto shared = boot.shares.find(c.name);
    const bool is_shared = shared != boot.shares.end();
    expect_run(
        c.expected, [&] { return as_result(run); },
        [&] { return is_shared ? left_in(shared->second) : left_by(run, c.name + " in the guest"); }, others);
    if (c.fill_at >= 0) {
        EXPECT_EQ(boot.filled.count(c.name), 1U)
            << "the disk of " << c.name << " was not filled at system call " << c.fill_at << " of the run";
    }
    if (c.server_disk > 0) {
        // On the server's full disk the test file holds no block at all,
        // whatever the client says of it.
        struct stat left = {};
        const fs::path file = shared->second / "large_file_test.dat";
        if (stat(file.c_str(), &left) == 0) {
            EXPECT_EQ(left.st_blocks, 0) << file << " holds blocks on the server's full disk";
        }
    }
    // The guest checked a stack's file system (its checker's status is
    // among the init's errors).
    if (is_shared || c.stack != Stack::none)
        return;
    if (c.transport == Transport::qcow2)
        expect_host_side(c, boot);

    // The driver left the volume consistent, as its own checker sees it.
    const FileSystem &fsys = file_systems.at(c.file_system);
    if (fsys.check.empty())
        return;
    if (fsys.no_checker != nullptr)
        std::printf("%s: %s\n", c.file_system.c_str(), fsys.no_checker);
    const Result check = run_command(with_image(fsys.check, boot.images.at(c.name)));
    EXPECT_EQ(check.exit_code, 0) << check.out.value_or("") << check.err.value_or("");
    EXPECT_TRUE(std::regex_search(check.out.value_or(""), std::regex(fsys.clean)))
        << fsys.check[0] << " does not say the volume is sound (" << fsys.clean << "):\n"
        << check.out.value_or("") << check.err.value_or("");
}

// Each README row of the drivers and shares shows its cases' verdict, and
// each case has its row.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    for (const DriverCase &c : driver_cases())
        cases.push_back({case_id(c), c.readme, c.expected});
    EXPECT_TRUE(readme_rows_match("tests/drivers_test.cpp", cases));
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverRun, testing::ValuesIn(driver_cases()),
                         [](const testing::TestParamInfo<DriverCase> &info) { return case_id(info.param); });

} // namespace
