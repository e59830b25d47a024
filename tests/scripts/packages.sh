# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian packages that the suite and the portable presets need, each
# listed once, in groups.  Sourced by tests/scripts/suite.sh (the suite of
# build/, README.md's test command) and .ci/run (the presets beside it):
#
#   missing_packages SCOPE...   the packages of those scopes that are not
#                               installed, one a line
#   install_packages SCOPE...   installs them as root, each group as it
#                               says; does nothing (no apt-get update
#                               either) when all are there
#   install_command SCOPE...    the one command line that installs them by
#                               hand, for a user who is not root (empty
#                               when none is missing)
#
# The scopes: suite, what the suite of build/ needs (the build, the 32-bit
# and sanitized variants, the file systems, the clusters, the packages'
# checks); presets, what the portable programs' presets need beyond it
# (cross toolchains, emulators, the kernel tests, the drivers tests, the
# container image).
#
# A group is its scope, how apt installs it, and its packages:
# recommends (with what they recommend), lean (--no-install-recommends), or
# no-services (lean, and no service of the machine's is started: a
# policy-rc.d refuses them, on a machine without one for the installation
# only).
# shellcheck source=architectures.sh
source "$(dirname "${BASH_SOURCE[0]}")/architectures.sh"

package_groups=()
package_group() {
  package_groups+=("$*")
}

# The build and the file-system tests: the compilers and the 32-bit and
# sanitized variants' libraries, GoogleTest, the analysers, the package
# tools; the tools that make and mount each file system, and sshd and ssh
# for the SSH share.  fuse3 takes the place of the package fuse (it
# provides it), and fusefat works with it; libfuse3-dev builds the suite's
# own faulty FUSE file system.
package_group suite recommends g++ g++-multilib lib32asan8 lib32ubsan1 cmake make libgtest-dev clang-format \
  clang-tidy dpkg-dev man-db lintian strace e2fsprogs xfsprogs btrfs-progs dosfstools fusefat util-linux pkg-config \
  libfuse3-dev fuse3 exfat-fuse exfatprogs ntfs-3g bindfs sshfs openssh-server openssh-client squashfs-tools erofs-utils
# The cluster tests: GlusterFS servers and client, and ip for the test hosts'
# network namespaces.
package_group suite recommends glusterfs-server glusterfs-client iproute2
# The packages' checks: hardening-check (devscripts) and lintian for the
# Debian packages, rpm (rpmbuild, rpm2cpio), cpio and rpmlint for the RPM
# ones (cpio also makes the kernel tests' initramfs).  Without what they
# recommend: devscripts recommends dozens of packages that only its other
# scripts use.
package_group suite lean devscripts rpm rpmlint cpio
# The CephFS and S3 tests: Ceph's monitor, OSD and metadata server, its FUSE
# client, its S3 gateway and its tools, without what they recommend (the
# tests need no manager).  Installing them starts nothing.
package_group suite lean ceph-mon ceph-osd ceph-mds ceph-fuse radosgw ceph-common
# The cloud, sync and encrypted mounts: MooseFS's master, metalogger,
# chunkserver, client and tools; rclone; davfs2 and Apache for its WebDAV
# server; s3fs, and curl to ask the S3 gateway what its bucket holds;
# gocryptfs.  Without what they recommend.  The tests start every server
# from files of their own and use none of the packages' services.
package_group suite lean moosefs-master moosefs-metalogger moosefs-chunkserver moosefs-client moosefs-cli rclone \
  davfs2 apache2 s3fs curl gocryptfs

# The portable programs: clang, lld and GNU ld on Debian's cross C libraries
# and binutils for each architecture (never a gcc cross compiler: each one
# removes g++-multilib), and the emulators that run their programs and
# 32-bit x86 ones here; for each architecture that is cross-built (its
# row names a linker).
cross_packages=(clang lld qemu-user-static)
for architecture in $(architectures linker); do
  read_architecture "$architecture"
  cross_packages+=("libc6-dev-$architecture-cross" "libstdc++-12-dev-$architecture-cross"
    "libgcc-12-dev-$architecture-cross" "binutils-$arch_triple")
done
package_group presets recommends "${cross_packages[@]}"
# The container image: podman builds and runs it, with runc (crun cannot
# run it on a machine that mounts cgroup v1 controllers beside the v2 tree).
package_group presets recommends podman runc
# The kernel tests: the machines that boot each architecture's own kernel
# (the qemu-system package of each architecture with a kernel flavour), and
# xz-utils, with which tests/scripts/fetch_kernel.sh uncompresses the
# modules of newer kernels (a minimal Debian has no xz).  Without what they
# recommend: qemu firmware and display packages the machines do not use.
kernel_packages=(xz-utils)
for architecture in $(architectures flavour); do
  read_architecture "$architecture"
  [[ " ${kernel_packages[*]} " == *" $arch_qemu_package "* ]] || kernel_packages+=("$arch_qemu_package")
done
package_group presets lean "${kernel_packages[@]}"
# The drivers tests (tests/drivers_test.cpp) boot Debian 12's amd64 kernel
# and its backports kernel with the static program, on disks made here and
# checked here afterwards, and on network disks and shares served from here:
# the tools for f2fs and UDF (the others are above), and the NBD, iSCSI,
# NFS (nfs-ganesha, which registers with rpcbind) and SMB servers, which the
# tests run in a network namespace of their own, all installed without what
# they recommend, and without starting the machine's own services;
# qemu-img, which makes the qcow2 disks and checks them afterwards; and
# cryptsetup-bin, which formats the encrypted disks' LUKS2 here (the guest
# opens them with its own, which fetch_kernel.sh fetches).
package_group presets no-services f2fs-tools udftools nbd-server tgt nfs-ganesha nfs-ganesha-vfs rpcbind samba \
  qemu-utils cryptsetup-bin

# The packages of SCOPES (a word list such as "suite presets") installed
# HOW, not installed yet, one a line; dpkg is asked once.
missing_of() {
  local scopes=" $1 " how=$2 group scope group_how words packages=() installed package
  for group in "${package_groups[@]}"; do
    read -r scope group_how _ <<<"$group"
    [[ "$scopes" == *" $scope "* && "$group_how" == "$how" ]] || continue
    read -r -a words <<<"${group#* * }"
    packages+=("${words[@]}")
  done
  [ "${#packages[@]}" -gt 0 ] || return 0
  # dpkg-query fails for a package that it has never heard of: such a
  # package is missing too.
  installed=" $(dpkg-query -W -f='${Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
    awk '$1 " " $2 " " $3 == "install ok installed" { printf "%s ", $4 }' || true) "
  for package in "${packages[@]}"; do
    [[ "$installed" == *" $package "* ]] || echo "$package"
  done
}

missing_packages() {
  local how
  for how in recommends lean no-services; do
    missing_of "$*" "$how"
  done
}

install_packages() {
  local recommends lean no_services own_policy=
  mapfile -t recommends < <(missing_of "$*" recommends)
  mapfile -t lean < <(missing_of "$*" lean)
  mapfile -t no_services < <(missing_of "$*" no-services)
  [ $((${#recommends[@]} + ${#lean[@]} + ${#no_services[@]})) -gt 0 ] || return 0
  apt-get update
  if [ "${#recommends[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${recommends[@]}"
  fi
  if [ "${#lean[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${lean[@]}"
  fi
  if [ "${#no_services[@]}" -gt 0 ]; then
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      own_policy=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$own_policy"
      chmod 755 "$own_policy"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${no_services[@]}"
    [ -z "$own_policy" ] || rm -f "$own_policy"
  fi
}

# Empty when nothing is missing.  It installs the recommends and lean
# groups of the scopes (the suite has no other: its packages start no
# service).
install_command() {
  local recommends lean command="apt-get update"
  mapfile -t recommends < <(missing_of "$*" recommends)
  mapfile -t lean < <(missing_of "$*" lean)
  [ $((${#recommends[@]} + ${#lean[@]})) -gt 0 ] || return 0
  [ "${#recommends[@]}" -eq 0 ] || command+=" && apt-get install -y ${recommends[*]}"
  [ "${#lean[@]}" -eq 0 ] || command+=" && apt-get install -y --no-install-recommends ${lean[*]}"
  echo "$command"
}
