// SPDX-License-Identifier: GPL-2.0-or-later
// The program on real file systems, each made fresh (on an image file
// through a loop device, through FUSE, as an overlay, in memory, or served
// over SSH by a server of the test's own), and the real calls it makes,
// read from strace.
//
// Mounting needs root; those cases skip without it.
#include "support/calls.h"
#include "support/expected_run.h"
#include "support/file_system_kinds.h"
#include "support/files.h"
#include "support/mount_fixture.h"
#include "support/needs.h"
#include "support/processes.h"
#include "support/ext4_places.h"
#include "support/readme.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

// The suite's own faulty FUSE file system, when libfuse 3 was there to
// build it.
#ifndef LARGEFILES_FAULTY_FS
#define LARGEFILES_FAULTY_FS ""
#endif

// The fixture as these cases use it.
using FileSystemTest = MountFixture;

// How a case puts its file system on the mount point: what that needs of
// this machine, which the test decides on first, and the steps.
struct Recipe {
    Needs needs;
    std::function<void(FileSystemTest &)> make;
};

// --- How each file system is made ------------------------------------------------
// The fixture has the means (images, loop devices, FUSE daemons, mounts);
// which kind of file system each row makes (support/file_system_kinds.h,
// with its mkfs and options), and how it mounts it, is said here.

// A file system of `kind` on an image of `size` bytes, loop-mounted;
// `more`: mkfs's arguments for what the row makes it holding.
Recipe image_file_system(const char *kind, off_t size, std::string options = "loop", std::vector<std::string> more = {})
{
    const FileSystemKind &made = file_system_kind(kind);
    const std::vector<std::string> mkfs = made.mkfs_command("IMAGE", more);
    return {made.to_make() + made.to_mount(), [=](FileSystemTest &test) {
                test.make_file_system(mkfs, size);
                test.mount_image(options);
            }};
}

// The same, mounted by a FUSE daemon (kept in the foreground) that takes
// the image file.
Recipe fuse_image_file_system(const char *kind, off_t size, std::vector<std::string> daemon)
{
    const FileSystemKind &made = file_system_kind(kind);
    const std::vector<std::string> mkfs = made.mkfs_command("IMAGE");
    return {made.to_make() + root() + commands({daemon.front()}), [=](FileSystemTest &test) {
                test.make_file_system(mkfs, size);
                test.mount_fuse(daemon);
            }};
}

// A file system without a device, in memory.
Needs in_memory(const char *type)
{
    Needs needs = root();
    needs.file_system_types = {type};
    return needs;
}
Recipe memory_file_system(const char *type, std::string options)
{
    return {in_memory(type), [=](FileSystemTest &test) { test.mount_virtual(type, options, test.mount_point()); }};
}

// A read-only image of `kind` that its mkfs makes of the empty store.
Recipe read_only_image(const char *kind)
{
    const FileSystemKind &made = file_system_kind(kind);
    const std::vector<std::string> mkfs = made.mkfs_command("IMAGE");
    return {made.to_make() + made.to_mount(), [=](FileSystemTest &test) {
                test.run_tool(mkfs);
                test.mount_image("loop,ro");
            }};
}

// The store as a tmpfs, for a file system that passes its calls through to
// it: small, since the test file stays sparse there.
void store_in_memory(FileSystemTest &test)
{
    test.mount_virtual("tmpfs", "size=1m", test.store());
}

// exFAT through exfat-fuse, which wants a block device, not an image file.
Needs exfat_fuse()
{
    return file_system_kind("exfat").to_make() + root() + commands({"mount.exfat-fuse"});
}

// An exFAT of `size` bytes in `dir`.
void make_exfat(FileSystemTest &test, off_t size, const fs::path &dir)
{
    test.attach_loop_device(size, dir);
    test.run_tool(file_system_kind("exfat").mkfs_command("DEVICE"));
    test.mount_fuse({"mount.exfat-fuse", "-d", "DEVICE", "MNT"}); // -d: in the foreground
}

// exFAT on a small image beside the mount point.
Recipe exfat(off_t size)
{
    return {exfat_fuse(), [=](FileSystemTest &test) { make_exfat(test, size, test.image().parent_path()); }};
}

// exFAT keeps no sparse files: sizing the test file writes 5 GiB into the
// image, so it must lie on a disk with the space for all of it.
Recipe exfat_on_disk(off_t size)
{
    return {exfat_fuse(), [=](FileSystemTest &test) {
                make_exfat(test, size, test.find_disk_space(static_cast<std::uintmax_t>(size)));
            }};
}

// An overlay whose upper layer, like its lower one, lies on the store: on
// ext4 or on tmpfs.
Recipe overlay(bool on_ext4)
{
    const FileSystemKind &ext4 = file_system_kind("ext4");
    const std::vector<std::string> mkfs = ext4.mkfs_command("IMAGE");
    const Needs store = on_ext4 ? ext4.to_make() + ext4.to_mount() : in_memory("tmpfs");
    return {store + in_memory("overlay"), [=](FileSystemTest &test) {
                if (on_ext4) {
                    test.make_file_system(mkfs, 64 << 20);
                    test.mount_image("loop", "STORE");
                } else {
                    store_in_memory(test);
                }
                const fs::path layers = test.store();
                for (const char *layer : {"lower", "upper", "work"})
                    fs::create_directory(layers / layer);
                test.mount_virtual("overlay",
                                   "lowerdir=" + (layers / "lower").string() + ",upperdir=" +
                                       (layers / "upper").string() + ",workdir=" + (layers / "work").string(),
                                   test.mount_point());
            }};
}

// FUSE passing every call through to a tmpfs directory.
Recipe bindfs(std::vector<std::string> options)
{
    return {in_memory("tmpfs") + commands({"bindfs"}), [=](FileSystemTest &test) {
                store_in_memory(test);
                std::vector<std::string> command = {"bindfs", "-f"};
                command.insert(command.end(), options.begin(), options.end());
                command.insert(command.end(), {"STORE", "MNT"});
                test.mount_fuse(command);
            }};
}

// A network share: a tmpfs directory served over SSH (SFTP) on 127.0.0.1
// by a server of the test's own.
Recipe sshfs(std::vector<std::string> options)
{
    return {in_memory("tmpfs") + commands({"sshfs", "ssh-keygen", "sshd"}), [=](FileSystemTest &test) {
                store_in_memory(test);
                // -F /dev/null: no SSH configuration but the options given here.
                std::vector<std::string> command = {"sshfs", "-f", "-F", "/dev/null", "-o", test.start_ssh_server()};
                command.insert(command.end(), options.begin(), options.end());
                command.insert(command.end(), {"root@127.0.0.1:" + test.store().string(), "MNT"});
                test.mount_fuse(command);
            }};
}

// faulty_fs, the suite's own FUSE file system, with one large-file fault
// (see faulty_fs.cpp), passing everything else through to a tmpfs store;
// a stall is seen and released through the directory `control`.
Recipe faulty_fs(std::string fault, fs::path control = {})
{
    Needs needs = in_memory("tmpfs");
    needs.built = {{LARGEFILES_FAULTY_FS, "faulty_fs was not built: libfuse 3 is missing (libfuse3-dev)"}};
    return {needs, [=](FileSystemTest &test) {
                store_in_memory(test);
                std::vector<std::string> command = {LARGEFILES_FAULTY_FS, "--fault=" + fault};
                if (!control.empty())
                    command.push_back("--control=" + control.string());
                command.insert(command.end(), {"STORE", "MNT"});
                test.mount_fuse(command);
            }};
}

// A test's start on a row's file system: it goes on only where this
// machine meets the recipe's needs, and once the file system is made.
#define MAKE_FILE_SYSTEM(recipe)                                                                                       \
    do {                                                                                                               \
        SKIP_UNLESS_NEEDS((recipe).needs);                                                                             \
        SKIP_UNLESS_SET_UP((recipe).make(*this));                                                                      \
    } while (false)

// --- File systems that handle large files ----------------------------------------

struct PassingCase {
    const char *name;
    const char *readme; // its row in README.md
    Recipe recipe;
    bool dense = false; // no sparse files: the 5 GiB are written into the loop device's image
};

class PassingFileSystem : public FileSystemTest, public testing::WithParamInterface<PassingCase> {};

TEST_P(PassingFileSystem, PassesAndLeavesNothing)
{
    const PassingCase &c = GetParam();
    MAKE_FILE_SYSTEM(c.recipe);

    // What an emulated run leaves is the fault table's to read.  Besides,
    // the mount point keeps only what the file system came with.
    // A dense file system writes the 5 GiB for real: 20 s on a free
    // machine, minutes on a loaded one.
    const RunOptions options = within(c.dense ? 300 : default_deadline);
    if (!expect_run(
            passes().contents_unread(), mount_point(), [&] { return run_program(mount_point(), options); },
            entries(mount_point())))
        return;
    if (c.dense) {
        EXPECT_GE(image_disk_usage(), static_cast<std::uintmax_t>(five_gib));
    }
}

const PassingCase passing_cases[] = {
    {"ext4", "ext4", image_file_system("ext4", 64 << 20)},
    {"ext2_1k_blocks", "ext2 with 1 KiB blocks", image_file_system("ext2_1k_blocks", 64 << 20)},
    {"xfs", "xfs", image_file_system("xfs", 300 << 20)},
    {"btrfs", "btrfs", image_file_system("btrfs", 128 << 20)},
    // What is written goes through zstd: the test data and the zeros
    // around it, which compression must not lose.
    {"btrfs_zstd", "btrfs, compressed (`compress=zstd`)", image_file_system("btrfs", 128 << 20, "loop,compress=zstd")},
    {"tmpfs", "tmpfs", memory_file_system("tmpfs", "size=1m")},
    {"ramfs", "ramfs", memory_file_system("ramfs", "")},
    {"ntfs_3g", "NTFS through FUSE (`ntfs-3g`)",
     fuse_image_file_system("ntfs3", 64 << 20, {"ntfs-3g", "-o", "no_detach", "IMAGE", "MNT"})},
    {"overlay_on_ext4", "overlayfs, upper layer on ext4", overlay(true)},
    {"overlay_on_tmpfs", "overlayfs, upper layer on tmpfs", overlay(false)},
    {"bindfs", "FUSE passthrough (`bindfs`) over tmpfs", bindfs({})},
    {"sshfs", "SSH share (`sshfs`, SFTP)", sshfs({})}};
INSTANTIATE_TEST_SUITE_P(FileSystems, PassingFileSystem, testing::ValuesIn(passing_cases), case_name<PassingCase>);

// exFAT really writes the 5 GiB (about 20 s): CTest labels the Slow/ cases
// `slow`, so that `ctest -LE slow` leaves them out.
const PassingCase slow_passing_cases[] = {{"exfat_6_gib",
                                           "exFAT, 6 GiB, through FUSE (`mount.exfat-fuse` on a loop device)",
                                           exfat_on_disk(off_t{6} << 30), true}};
INSTANTIATE_TEST_SUITE_P(Slow, PassingFileSystem, testing::ValuesIn(slow_passing_cases), case_name<PassingCase>);

// --- File systems that refuse ------------------------------------------------------

// A version of the Debian package that serves a file system, and how the
// run ends on what that version serves.
struct PackageVersion {
    const char *version; // as dpkg-query shows it
    const char *release; // the Debian release that has it, for the messages
    Outcome outcome;
};

struct RefusingCase {
    const char *name;
    const char *readme; // its row in README.md
    Recipe recipe;
    Outcome outcome;
    // The test file is looked at beneath the mount, where a FUSE file
    // system that passes calls through stored it, not through the mount.
    bool in_store = false;
    // Where versions of the file system's package end the run differently:
    // the package, and the outcome of each version it is known in (the
    // outcome above is then unused).  The installed version is read at
    // test time; a version that the row does not know fails the case.
    const char *package = nullptr;
    std::vector<PackageVersion> versions = {};

    // The outcome on the installed package, or why there is none.
    Outcome expected(std::string &problem) const;
    // Every outcome that the row allows, for README's row, which shows
    // them all.
    Outcome any_version() const;
};

Outcome RefusingCase::expected(std::string &problem) const
{
    if (package == nullptr)
        return outcome;
    const std::string installed = installed_version(package);
    for (const PackageVersion &known : versions)
        if (installed == known.version) {
            std::printf("[ version  ] %s %s (%s)\n", package, known.version, known.release);
            testing::Test::RecordProperty("package_version", std::string(package) + " " + known.version);
            return known.outcome;
        }
    std::string known_versions;
    for (const PackageVersion &known : versions)
        known_versions += std::string(known_versions.empty() ? "" : ", ") + known.version + " (" + known.release + ")";
    problem = std::string(package) + " " + (installed.empty() ? "(no version: dpkg-query found none)" : installed) +
              " is installed; the row states the outcome of " + known_versions + " only";
    return outcome;
}

Outcome RefusingCase::any_version() const
{
    if (versions.empty())
        return outcome;
    Outcome all = versions.front().outcome;
    for (auto known = versions.begin() + 1; known != versions.end(); ++known)
        all = all.or_else(known->outcome);
    return all;
}

class RefusingFileSystem : public FileSystemTest, public testing::WithParamInterface<RefusingCase> {};

// Where the test file is looked at in the store, the mount point must show
// just what the store holds.
void expect_mount_shows_store(const FileSystemTest &test)
{
    EXPECT_EQ(entries(test.mount_point()), entries(test.store())) << "in " << test.mount_point();
}

TEST_P(RefusingFileSystem, EndsWithItsReport)
{
    const RefusingCase &c = GetParam();
    MAKE_FILE_SYSTEM(c.recipe);
    std::string unknown_version;
    const Outcome outcome = c.expected(unknown_version);
    if (!unknown_version.empty()) {
        // What this version does, for the row to state.
        const Result result = run_program(mount_point());
        ADD_FAILURE() << unknown_version << "; here the run ended with status " << result.exit_code << ", signal "
                      << result.signal << ", standard output\n"
                      << result.out.value_or("(none)") << "[end]\nstandard error\n"
                      << result.err.value_or("(none)") << "[end]\nleaving "
                      << testing::PrintToString(entries(mount_point()));
        return;
    }

    // Nothing is left but the test file, where the refusal leaves one (or
    // keeps the one that the set-up left), and what the set-up put there
    // (lost+found, the files that fill it).
    const fs::path dir = c.in_store ? store() : mount_point();
    std::vector<std::string> others = entries(dir);
    others.erase(std::remove(others.begin(), others.end(), "large_file_test.dat"), others.end());
    const auto run = [&] { return run_program(mount_point()); };
    if (expect_run(outcome, dir, run, others) && c.in_store)
        expect_mount_shows_store(*this);
}

// A file system of `kind` on a small image, mounted, then filled.
Recipe full_file_system(const char *kind, off_t size, std::function<void(FileSystemTest &)> fill)
{
    const Recipe mount = image_file_system(kind, size);
    return {mount.needs, [=](FileSystemTest &test) {
                mount.make(test);
                fill(test);
            }};
}

// A place that the booted kernels prove too (support/ext4_places.h), made
// here on a loop device, as a case of this table.
RefusingCase ext4_case(const Ext4Place &place, const char *readme)
{
    const Recipe mount = image_file_system(place.kind, place.size, place.read_only ? "loop,ro" : "loop");
    const off_t leaving = place.leaving;
    return {place.name, readme,
            Recipe{mount.needs,
                   [mount, leaving](FileSystemTest &test) {
                       mount.make(test);
                       if (leaving >= 0)
                           test.fill_leaving(leaving);
                   }},
            place.outcome};
}

// ext4 made holding the test file that an earlier run ending as `earlier`
// left (mkfs.ext4 -d copies the store into the image), mounted read-only:
// the leftover cannot be removed, so the exclusive creation finds it there.
Recipe read_only_ext4_holding(Outcome earlier)
{
    const Recipe mount = image_file_system("ext4", 8 << 20, "loop,ro", {"-d", "STORE"});
    return {mount.needs, [=](FileSystemTest &test) {
                write_left_file(test.store() / "large_file_test.dat", earlier);
                mount.make(test);
            }};
}

// ext4 whose root directory is append-only (chattr +a): files can be made
// there and written, not removed.
Recipe append_only_directory()
{
    const Recipe mount = image_file_system("ext4", 8 << 20);
    return {mount.needs + commands({"chattr"}), [=](FileSystemTest &test) {
                mount.make(test);
                test.run_tool({"chattr", "+a", "MNT"});
            }};
}

// What a run that failed at its third chunk's check leaves, for a later run
// to find.
const Outcome earlier_failure = fails_at(2, 7, "Error, test data was wrong (0)\n");

// A FUSE file system in direct-I/O mode cannot be mapped shared: the kernel
// refuses the mapping with ENODEV after the positioned write went through.
const RefusingCase refusing_cases[] = {
    // FAT holds files below 4 GiB.  fusefat 0.1a refuses the size with
    // EPERM.  0.3 answers it as set, though the 64 MiB volume cannot hold
    // it: the file stays 66,058,752 bytes long, and the flush of the
    // mapping at offset 0 fails with EACCES.
    RefusingCase{
        "fat32_fusefat",
        "FAT32 through FUSE (`fusefat`)",
        fuse_image_file_system("vfat", 64 << 20, {"fusefat", "-f", "-o", "rw+", "IMAGE", "MNT"}),
        {},
        false,
        "fusefat",
        {{"0.1a-3", "Debian 12", refused_at_sizing("ftruncate64() failed: Operation not permitted\n")},
         {"0.3+dfsg-1+b2", "Debian 13",
          fails_at(0, 9, "Error msync()ing memory area: Permission denied\n").with_bytes(4).cut_to(66058752)}}},
    // No sparse files: the 5 GiB do not fit.
    RefusingCase{"exfat_64_mib", "exFAT, 64 MiB, through FUSE (`mount.exfat-fuse`)", exfat(64 << 20),
                 refused_at_sizing("ftruncate64() failed: No space left on device\n")},
    ext4_case(read_only_ext4(), "ext4 mounted read-only"),
    RefusingCase{"read_only_ext4_holding_a_test_file", "ext4 mounted read-only, holding an earlier run's test file",
                 read_only_ext4_holding(earlier_failure),
                 refused_at_open("open() failed: File exists\n").keeping(earlier_failure)},
    // Every probe passes; the test file cannot be removed at the end.
    RefusingCase{"append_only_directory", "ext4, the directory append-only (`chattr +a`)", append_only_directory(),
                 fails_at_removal("Error unlink()ing memory area: Operation not permitted\n")},
    RefusingCase{"squashfs", "squashfs image", read_only_image("squashfs"),
                 refused_at_open("open() failed: Read-only file system\n")},
    RefusingCase{"erofs", "erofs image", read_only_image("erofs"),
                 refused_at_open("open() failed: Read-only file system\n")},
    // It takes no write(): files there are only for mapping, and not
    // read here either.
    RefusingCase{"hugetlbfs", "hugetlbfs", memory_file_system("hugetlbfs", ""),
                 fails_at(0, 4, "Error pwrite64()ing, -1 bytes written (!= 4)\n").contents_unread()},
    RefusingCase{"bindfs_direct_io", "`bindfs -o direct_io`", bindfs({"-o", "direct_io"}),
                 fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n"), true},
    RefusingCase{"sshfs_direct_io", "`sshfs -o direct_io`", sshfs({"-o", "direct_io"}),
                 fails_at(0, 5, "Error mmap64()ing data file chunk: No such device\n"), true},
    // No inode left for the test file.
    RefusingCase{"ext4_no_inode_left", "ext4 with no inode left",
                 full_file_system("ext4_16_inodes", 16 << 20, [](FileSystemTest &test) { test.fill_inodes(); }),
                 refused_at_open("open() failed: No space left on device\n")},
    // A full ext4 with 1 KiB blocks.
    ext4_case(ext4_no_block_left(), "ext4 (1 KiB blocks), full"),
    ext4_case(ext4_one_block_left(), "ext4 (1 KiB blocks), one block left")};
INSTANTIATE_TEST_SUITE_P(FileSystems, RefusingFileSystem, testing::ValuesIn(refusing_cases), case_name<RefusingCase>);

// --- File systems that get large files wrong -------------------------------------

// Each fault must be caught at the first chunk whose offset reaches its
// boundary, never passed: in particular writes answered as done and stored
// nowhere, which a check that reads the kernel's page cache instead of the
// file system would pass.  What is left is read from the store beneath the
// mount, where the file system really put it.
struct FaultyCase {
    const char *name;
    const char *readme; // its row in README.md
    const char *fault;  // faulty_fs --fault=...
    Outcome outcome;    // chunks, bytes: of the test data, what was stored before the failure
    // What the case looks at besides, once the run is checked, or nothing.
    std::function<void(const FileSystemTest &)> then = {};

    // As Google Test prints it.
    std::string label() const { return std::string(name) + " (" + fault + ")"; }
};

class FaultyFileSystem : public FileSystemTest, public testing::WithParamInterface<FaultyCase> {};

TEST_P(FaultyFileSystem, FaultIsCaughtAtItsBoundary)
{
    const FaultyCase &c = GetParam();
    MAKE_FILE_SYSTEM(faulty_fs(c.fault));

    if (expect_run(c.outcome, store(), [&] { return run_program(mount_point()); })) {
        expect_mount_shows_store(*this);
        if (c.then)
            c.then(*this);
    }
}

// What a later reader of the mount finds at the start of the test file
// that a refused positioned write left, through the kernel's page cache as
// any program reads it.  The program read that page just before its
// write, and faulty_fs keeps the cache across opens (as ceph-fuse does):
// the kernel either drops what the file system refused, and the reader
// sees the zeros that the store holds, or keeps it in the cached page,
// and the reader sees the refused word there, though the store holds
// nothing.  Kernels differ: 7.3 keeps it.  Either is allowed, and which
// one this kernel gives is stated in the test's output; any third is a
// fault.
void later_reader_of_refused_write(const FileSystemTest &test)
{
    const OpenFile file(test.mount_point() / "large_file_test.dat");
    ASSERT_TRUE(file.is_open()) << std::strerror(errno);
    const std::string found = read_start(file.fd(), 4);
    std::string refused;
    for (const auto &[offset, byte] : probed_layout(0, 4))
        refused += static_cast<char>(byte);
    const bool cached = found == refused;
    ASSERT_TRUE(cached || found == std::string(4, '\0'))
        << "a later reader of the mount finds " << testing::PrintToString(found) << " at offset 0";
    utsname system = {};
    uname(&system);
    const std::string seen =
        std::string("on kernel ") + system.release + ", a later reader of the mount finds " +
        (cached ? "the refused word (be ba fe ca), from the page cache" : "zeros, what the store holds");
    testing::Test::RecordProperty("later_reader", seen);
    std::printf("[ kernel   ] %s\n", seen.c_str());
}

const FaultyCase faulty_cases[] = {
    FaultyCase{"no_fault", "none (the control)", "none", passes()},
    // Offsets kept in too few bits: the chunk at the boundary reads the
    // first chunk's test value.
    FaultyCase{"offsets_modulo_2_gib", "offsets taken modulo 2 GiB", "wrap:0x80000000",
               fails_at(2, 2, "Error read()ing, data was not null (was cafebabe)\n")},
    FaultyCase{"offsets_modulo_4_gib", "offsets taken modulo 4 GiB", "wrap:0x100000000",
               fails_at(4, 2, "Error read()ing, data was not null (was cafebabe)\n")},
    // Offsets past a limit refused.
    FaultyCase{"offsets_from_2_gib_refused", "offsets at or past 2 GiB refused (`EFBIG`)", "refuse:0x80000000",
               fails_at(2, 2, "Error read()ing, -1 byte(s) read (!= 4)\n")},
    FaultyCase{"offsets_from_4_gib_refused", "offsets at or past 4 GiB refused (`EFBIG`)", "refuse:0x100000000",
               fails_at(4, 2, "Error read()ing, -1 byte(s) read (!= 4)\n")},
    // No file of 4 GiB or more.
    FaultyCase{"sizes_past_4_gib_refused", "sizes past 4 GiB - 1 refused (`EFBIG`)", "size-limit:0xffffffff",
               refused_at_sizing("ftruncate64() failed: File too large\n")},
    // Writes answered as done and stored nowhere: the mapping, read from
    // the file system, misses the positioned write, which left nothing.
    FaultyCase{"writes_from_2_gib_dropped", "writes at or past 2 GiB answered as done, stored nowhere",
               "drop-writes:0x80000000", fails_at(2, 7, "Error, test data was wrong (0)\n").with_bytes(0)},
    FaultyCase{"writes_from_4_gib_dropped", "writes at or past 4 GiB answered as done, stored nowhere",
               "drop-writes:0x100000000", fails_at(4, 7, "Error, test data was wrong (0)\n").with_bytes(0)},
    // What the mapping wrote never reaches the file: the read-back,
    // asked of the file system, misses it, and the file holds the
    // positioned write's word alone.
    FaultyCase{"mapping_write_back_dropped", "a shared mapping's write-back answered as done, stored nowhere",
               "drop-writeback", fails_at(0, 11, "Error pread64()ing, data was wrong (was 0)\n").with_bytes(4)},
    // What the mapping wrote cannot be stored, and the flush of the
    // mapping says so: the file holds the positioned write's word
    // alone.  Without the flush the write-back would fail unheard,
    // when the mapping goes or the chunk leaves the page cache.
    FaultyCase{"mapping_write_back_fails", "a shared mapping's write-back fails (`EIO`)", "fail-writeback",
               fails_at(0, 9, "Error msync()ing memory area: Input/output error\n").with_bytes(4)},
    // A write that the file system took but cannot keep, found out
    // when the written word is flushed: a failed write, after which
    // the file holds the word.
    FaultyCase{"flush_fails",
               "every flush of written data fails (`EIO`), as when a network file system finds a write lost",
               "fail-flush", fails_at(0, 4, "Error pwrite64()ing: Input/output error\n").with_bytes(4)},
    // Storage full behind the file system: the first write is refused, and
    // the store holds no data.  What a later reader of the mount sees
    // depends on the kernel (later_reader_of_refused_write).
    FaultyCase{"every_write_refused", "every write refused (`ENOSPC`), as by storage that is full behind it",
               "no-space", fails_at(0, 4, "Error pwrite64()ing, -1 bytes written (!= 4)\n"),
               later_reader_of_refused_write}};
INSTANTIATE_TEST_SUITE_P(Faults, FaultyFileSystem, testing::ValuesIn(faulty_cases), case_name<FaultyCase>);

// --- Storage that stops answering ------------------------------------------------

// faulty_fs stops answering at the fifth chunk's read, at 4 GiB, until the
// test releases it.  While the program waits there, its standard output, a
// file as in `test_largefiles > log`, already holds every line up to the
// one that names the call it waits in; once the file system answers again,
// the run completes.  A program that ends before it gets there fails the
// test as soon as it has ended, with what it showed.
TEST_F(FileSystemTest, StalledRunShowsWhereItWaits)
{
    const fs::path control = mount_point().parent_path() / "control";
    const fs::path narration = mount_point().parent_path() / "narration";
    const fs::path errors = mount_point().parent_path() / "errors";
    fs::create_directory(control);
    MAKE_FILE_SYSTEM(faulty_fs("stall:0x100000000", control));

    // The file system is released however the checks end (faulty_fs lets
    // go by itself after 120 s), and the run then awaited.
    WaitingRun watched;
    watched.dir = mount_point();
    watched.narration = narration;
    watched.errors = errors;
    watched.waits = [&](pid_t program) {
        return fs::exists(control / "stalled") && in_system_call(program, SystemCall::read);
    };
    watched.where = "read() at 4 GiB";
    watched.lines = at(4, 2);
    watched.release = [&] { write_file(control / "released", ""); };
    watched.released = "the file system answered";
    watched.end_seconds = default_deadline;
    const auto run = [&] {
        Result result = watch_waiting_run(watched);
        // What it wrote on its standard output, up to a byte more than a
        // passing run writes: enough for the checks to tell any other apart.
        const OpenFile shown(narration);
        result.out = shown.is_open() ? read_start(shown.fd(), passing_run().size() + 1) : "";
        return result;
    };
    expect_run(passes(), store(), run);
}

// --- README ----------------------------------------------------------------------------

// README's tables of these file systems show each case's outcome, and no
// case that is not one of these.  Needs no root: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    add_readme_cases(cases, passing_cases, passes());
    add_readme_cases(cases, slow_passing_cases, passes());
    for (const RefusingCase &c : refusing_cases)
        cases.push_back({c.name, c.readme, c.any_version()});
    add_readme_cases(cases, faulty_cases);
    EXPECT_TRUE(readme_rows_match("tests/filesystem_test.cpp", cases));
}

// README's table of reports gives each report the exit status and lines of
// the rows that it names as showing it, here and in the other programs'
// tables, so that it says nothing of a report that those rows' cases do not
// end with.  Needs no root either.
TEST(ReadmeRows, ReportsAreThoseOfTheirRows)
{
    EXPECT_TRUE(readme_reports_match_rows());
}

// --- The real calls -------------------------------------------------------------------

// What strace shows of a passing run, from the first removal of the test
// file to the end of the process, call for call as data/passing_calls.txt
// has it: nothing but the narrated calls, each after the write of its own
// line of narration (standard output goes out a line at a time), and the
// flush and cache drops that go with the positioned write and the
// read-back.  The chunk leaves the page cache after the positioned write is
// flushed and before the read-back, so that both checks ask the file
// system.  ADDR stands for each chunk's mapping: nothing else may vary.
// A 32-bit program makes the same calls under their 32-bit names, with the
// seek's result returned through its third argument, and O_LARGEFILE shows:
// data/passing_calls_i386.txt.
TEST(RealCalls, StraceShowsExactlyTheNarratedCalls)
{
    if (emulated())
        GTEST_SKIP() << "under an emulator strace sees the emulator's calls, not the program's";
    SKIP_UNLESS_COMMAND("strace");
    TempDir temp;
    const fs::path work = temp.path() / "work";
    const fs::path log = temp.path() / "strace.log";
    fs::create_directory(work);

    RunOptions options;
    options.wrapper = {find_command("strace"), "-qq", "-s", "256", "-e", "signal=none", "-o", log.string()};
    if (!expect_run(passes(), work, [&] { return run_program(work, options); }))
        return;

    EXPECT_EQ(normalized_calls(read_file(log)),
              read_file(data_path(program_is_32_bit() ? "passing_calls_i386.txt" : "passing_calls.txt")));
}

} // namespace
