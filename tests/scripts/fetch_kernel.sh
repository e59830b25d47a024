#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fetches Debian 12's own kernel for an architecture, for the kernel tests
# (kernel_test.cpp) to boot under qemu-system with the program:
#
#     tests/scripts/fetch_kernel.sh ARCHITECTURE DIR     # e.g. armhf build-armhf/kernel
#
# amd64 is the kernel of the drivers tests (drivers_test.cpp), which prove
# the static x86-64 program on the kernel's own drivers for removable media,
# network disks and shares; amd64-backports is Debian 12's newer kernel
# from bookworm-backports, the one of Debian 12 that has ntfs3.
#
# The package is found and downloaded with apt, which is told of the
# architecture only on its command line, and keeps its package lists and
# cache in DIR: no `dpkg --add-architecture`, and nothing of this machine's
# own apt state changes.  DIR then holds:
#   kernel         the kernel image
#   *.dtb          the device tree of the machine, where qemu needs one
#   modules/       the modules that ext4 on a loop device needs (amd64:
#                  that the drivers tests need), named NNN-NAME.ko in
#                  the order to load them, uncompressed
#   package        the name and version of the kernel package
#   guest/         (amd64) the packages whose programs run in the guest of
#                  the drivers tests, extracted: open-iscsi's iscsistart,
#                  the kernel NFS server's rpcbind, exportfs and
#                  rpc.mountd, the block stacks' cryptsetup, dmsetup, lvm
#                  and mdadm, and mkfs and fsck of ext4 and exFAT, with
#                  their libraries
# Runs as root (apt-get update needs it); takes a few seconds and 25 to
# 60 MB of download per architecture.
set -euo pipefail
architecture=$1
dir=$2

# The flavour of the architecture's kernel, its image and device tree,
# from its row of cmake/architectures.txt (where the kernel tests' machine
# comes from too); amd64-backports is amd64's row with the newer kernel.
# shellcheck source=architectures.sh
source "$(dirname "$0")/architectures.sh"
row=${architecture%-backports}
if ! read_architecture "$row" || [ -z "$arch_flavour" ]; then
  echo "fetch_kernel.sh: no kernel known for $architecture" >&2
  exit 2
fi
flavour=$arch_flavour
image=$arch_image
suite=
guest_packages=()
modules=(crc16 mbcache jbd2 crc32c_generic libcrc32c ext4 loop)
case $architecture in
  # The drivers tests' modules, dependencies first (no modules.dep is
  # shipped, and the guest has no modprobe), and the kernel test's loop; on
  # 6.12 virtio and virtio_pci are built in.  See drivers_test.cpp for which
  # boot loads which.
  amd64)
    modules=(crc32c_generic libcrc32c crc32_generic virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio
      virtio_pci virtio_blk nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 fat vfat exfat zstd_compress lz4_compress
      lz4hc_compress f2fs cdrom crc-itu-t udf crc16 mbcache jbd2 ext4 loop failover net_failover virtio_net nbd
      scsi_common scsi_mod crct10dif_common crc-t10dif crc64 crc64-rocksoft t10-pi sd_mod scsi_transport_iscsi
      libiscsi libiscsi_tcp iscsi_tcp netfs fscache 9pnet 9pnet_virtio 9p fuse virtiofs dummy sunrpc grace lockd nfs_acl
      auth_rpcgss dns_resolver nfs nfsv3 nfsv4 nfsd ecb cmac sha512_generic ctr gf128mul ghash-generic gcm ccm
      libarc4 cifs_arc4 cifs_md4 libdes des_generic cifs dm-mod dm-crypt dm-bio-prison dm-bufio dm-persistent-data
      dm-thin-pool md-mod raid1 xts af_alg algif_skcipher algif_hash)
    guest_packages=(open-iscsi libopeniscsiusr nfs-kernel-server rpcbind libtirpc3 libnfsidmap1 libevent-core-2.1-7
      libwrap0 libsqlite3-0 cryptsetup-bin libcryptsetup12 libargon2-1 libjson-c5 libpopt0 dmsetup
      libdevmapper1.02.1 lvm2 libdevmapper-event1.02.1 libaio1 libedit2 mdadm e2fsprogs libext2fs2 libcom-err2
      libss2 exfatprogs)
    ;;
  amd64-backports)
    suite=bookworm-backports
    modules=(crc32c_generic libcrc32c crc32_generic virtio_blk nls_cp437 nls_ascii nls_iso8859-1 nls_utf8 fat vfat
      exfat ntfs3 lz4hc_compress lz4_compress f2fs cdrom crc-itu-t udf)
    ;;
esac

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
apt_state=$dir/apt
rm -rf "$apt_state"
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
architecture=${architecture%-backports}
apt=(-q -o "APT::Architecture=$architecture" -o "APT::Architectures=$architecture"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Dir::State::Status=/dev/null
  -o APT::Sandbox::User=root)
# The backports kernel: that suite alone, from a list of its own.
if [ -n "$suite" ]; then
  mkdir "$apt_state/sources.list.d"
  # From the mirror that this machine's own apt takes Debian 12 from.
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
    awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$mirror" ] || {
    echo "fetch_kernel.sh: this machine's apt has no source of Debian 12 (bookworm) to take $suite from" >&2
    exit 1
  }
  echo "deb $mirror $suite main" >"$apt_state/sources.list"
  apt+=(-o "Dir::Etc::SourceList=$apt_state/sources.list" -o "Dir::Etc::SourceParts=$apt_state/sources.list.d")
fi
apt-get "${apt[@]}" update >"$apt_state/update.log" || {
  cat "$apt_state/update.log" >&2
  exit 1
}

# The flavour's metapackage depends on the kernel of the newest ABI, which
# differs between architectures: look it up rather than name it here.
package=$(apt-cache "${apt[@]}" depends "linux-image-$flavour" | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p')
[ -n "$package" ] || {
  echo "fetch_kernel.sh: linux-image-$flavour names no kernel package" >&2
  exit 1
}
(cd "$apt_state" && apt-get "${apt[@]}" download "$package" >download.log)
deb=$(ls "$apt_state"/*.deb)
tree=$apt_state/tree
dpkg-deb -x "$deb" "$tree"

rm -rf "$dir/modules" "$dir"/*.dtb
mkdir "$dir/modules"
cp "$tree"/boot/"$image"-* "$dir/kernel"
if [ -n "$arch_dtb" ]; then
  cp "$tree"/usr/lib/linux-image-*/"$arch_dtb" "$dir/"
fi
# Newer kernels compress their modules; the guest loads them as they are.
number=100
for module in "${modules[@]}"; do
  file=$(find "$tree/lib/modules" -name "$module.ko" -o -name "$module.ko.xz")
  [ -n "$file" ] || {
    echo "fetch_kernel.sh: $package has no module $module" >&2
    exit 1
  }
  case $file in
    *.xz) xz -dc "$file" >"$dir/modules/$number-$module.ko" ;;
    *) cp "$file" "$dir/modules/$number-$module.ko" ;;
  esac
  number=$((number + 1))
done
rm -rf "$dir/guest"
if [ "${#guest_packages[@]}" -gt 0 ]; then
  mkdir "$apt_state/guest"
  (cd "$apt_state/guest" && apt-get "${apt[@]}" download "${guest_packages[@]}" >download.log)
  for guest_deb in "$apt_state"/guest/*.deb; do
    dpkg-deb -x "$guest_deb" "$dir/guest"
  done
fi
dpkg-deb -W --showformat='${Package} ${Version}\n' "$deb" >"$dir/package"
rm -rf "$apt_state"
echo "fetch_kernel.sh: $(cat "$dir/package") in $dir"
