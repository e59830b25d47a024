// SPDX-License-Identifier: GPL-2.0-or-later
#include "file_system_kinds.h"

#include <algorithm>
#include <stdexcept>

namespace support {

namespace {

// What e2fsck -fn says of a sound ext2 or ext4.  A guest's clock can be
// ahead of this machine's by seconds, which e2fsck notes but, for less
// than a day, takes as sound.
const char *const e2fsck_clean =
    R"(^(Superblock last (mount|write) time is in the future\.\n)"
    R"(\t\(by less than a day, probably due to the hardware clock being incorrectly set\)\n)*)"
    R"(Pass 1: Checking inodes, blocks, and sizes\nPass 2: Checking directory structure\n)"
    R"(Pass 3: Checking directory connectivity\nPass 4: Checking reference counts\n)"
    R"(Pass 5: Checking group summary information\n[^\n]*: \d+/\d+ files \([^)]*\), \d+/\d+ blocks\n$)";

// The table, made on its first use: the tables of the test programs are
// made of it as they are initialized.
const std::vector<FileSystemKind> &table()
{
    static const std::vector<FileSystemKind> kinds = {
        {"ext4", "ext4", {"mkfs.ext4", "-q", "-F"}, {"e2fsck", "-fn"}, e2fsck_clean, nullptr, "", "disk"},
        // A small disk that fills to its last block: 1 KiB blocks, none of
        // them reserved for root.
        {"ext4_1k_blocks",
         "ext4",
         {"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0"},
         {"e2fsck", "-fn"},
         e2fsck_clean,
         nullptr,
         "",
         "disk"},
        // Room for 16 inodes only, most of them the file system's own.
        {"ext4_16_inodes", "ext4", {"mkfs.ext4", "-q", "-F", "-N", "16"}, {"e2fsck", "-fn"}, e2fsck_clean},
        {"ext2_1k_blocks", "ext2", {"mkfs.ext2", "-q", "-F", "-b", "1024"}, {"e2fsck", "-fn"}, e2fsck_clean},
        {"xfs", "xfs", {"mkfs.xfs", "-q", "-f"}},
        {"btrfs", "btrfs", {"mkfs.btrfs", "-q", "-f"}},
        {"vfat",
         "vfat",
         {"mkfs.vfat", "-F", "32"},
         {"fsck.vfat", "-n"},
         R"(^fsck\.fat [^\n]*\n[^\n]*: \d+ files, \d+/\d+ clusters\n$)",
         nullptr,
         "codepage=437,iocharset=ascii",
         "disk"},
        {"exfat",
         "exfat",
         {"mkfs.exfat"},
         {"fsck.exfat", "-n"},
         R"(^exfatprogs version : [^\n]*\n[^\n]*: clean\. directories \d+, files \d+\n$)",
         nullptr,
         "iocharset=utf8",
         "disk"},
        // NTFS, which ntfs-3g mounts through FUSE too.
        {"ntfs3",
         "ntfs3",
         {"mkntfs", "-Q", "-F"},
         {"ntfsfix", "-n"},
         R"(^Mounting volume\.\.\. OK\nProcessing of \$MFT and \$MFTMirr completed successfully\.\n)"
         R"(Checking the alternate boot sector\.\.\. OK\nNTFS volume version is 3\.1\.\n)"
         R"(NTFS partition [^\n]* was processed successfully\.\n$)",
         "no checker in Debian 12: ntfsfix -n sees only that ntfs-3g mounts the volume, that $MFTMirr matches $MFT "
         "and that the backup boot sector is sound",
         "",
         "ntfs3"},
        {"f2fs",
         "f2fs",
         {"mkfs.f2fs", "-q"},
         {"fsck.f2fs", "--dry-run"},
         R"(\n\[FSCK\] other corrupted bugs +\[Ok\.\.\]\n)",
         nullptr,
         "",
         "disk"},
        {"udf",
         "udf",
         {"mkudffs", "--blocksize=512"},
         {"udfinfo"},
         R"(\nintegrity=closed\n)",
         "no checker in Debian 12: udfinfo sees only that the driver closed the volume's integrity descriptor",
         "iocharset=utf8",
         "disk"},
        // Read-only images, made of a directory.
        {"squashfs", "squashfs", {"mksquashfs", "STORE", "IMAGE", "-quiet"}},
        {"erofs", "erofs", {"mkfs.erofs", "--quiet", "IMAGE", "STORE"}},
        // Shared directories: nothing to make or to check.
        {"9p", "9p", {}, {}, "", nullptr, "", "share"},
        {"virtiofs", "virtiofs", {}, {}, "", nullptr, "", "share"},
        {"nfs", "nfs", {}, {}, "", nullptr, "", "nfs"},
        {"cifs", "cifs", {}, {}, "", nullptr, "", "smb"},
    };
    return kinds;
}

} // namespace

std::vector<std::string> FileSystemKind::mkfs_command(const std::string &image,
                                                      const std::vector<std::string> &more) const
{
    std::vector<std::string> command = mkfs;
    if (command.empty())
        throw std::logic_error(std::string("nothing makes a file system of kind ") + name);
    const auto at = std::find(command.begin(), command.end(), "IMAGE");
    if (at == command.end()) {
        command.insert(command.end(), more.begin(), more.end());
        command.push_back(image);
    } else {
        *at = image;
        command.insert(command.begin() + 1, more.begin(), more.end());
    }
    return command;
}

Needs FileSystemKind::to_make() const
{
    return mkfs.empty() ? Needs{} : commands({mkfs.front()});
}

Needs FileSystemKind::to_check() const
{
    return check.empty() ? Needs{} : commands({check.front()});
}

Needs FileSystemKind::to_mount() const
{
    Needs needs = root();
    needs.file_system_types = {type};
    return needs;
}

const FileSystemKind &file_system_kind(std::string_view name)
{
    for (const FileSystemKind &kind : table())
        if (kind.name == name)
            return kind;
    throw std::out_of_range("no file-system kind " + std::string(name) + " in tests/support/file_system_kinds.cpp");
}

const std::vector<FileSystemKind> &file_system_kinds()
{
    return table();
}

} // namespace support
