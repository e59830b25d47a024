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
#   modules/       the modules of its groups in kernel_modules.txt (ext4
#                  on a loop device; amd64: what the drivers tests need),
#                  named NNN-NAME.ko in the order to load them,
#                  uncompressed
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
# The modules of the groups of this kernel, each once, in the order of
# tests/scripts/kernel_modules.txt (a line that starts with a blank goes on
# with the group above).
modules=()
in_group=false
while IFS= read -r line; do
  read -r -a words <<<"$line"
  if [ "${#words[@]}" -eq 0 ] || [ "${words[0]:0:1}" = "#" ]; then
    continue
  fi
  case $line in
    [[:blank:]]*) ;;
    *)
      case ",${words[1]}," in
        *",$architecture,"* | *",*,"*) in_group=true ;;
        *) in_group=false ;;
      esac
      words=("${words[@]:2}")
      ;;
  esac
  $in_group || continue
  for module in "${words[@]}"; do
    case " ${modules[*]} " in
      *" $module "*) ;;
      *) modules+=("$module") ;;
    esac
  done
done <"$(dirname "$0")/kernel_modules.txt"
case $architecture in
  # The packages whose programs the drivers tests run in the guest.
  # Their libraries too, as a Debian 13 machine has not all of Debian 12's
  # (libnsl2, which rpc.mountd needs).
  amd64)
    guest_packages=(open-iscsi libopeniscsiusr nfs-kernel-server rpcbind libtirpc3 libnsl2 libnfsidmap1 libevent-core-2.1-7
      libwrap0 libsqlite3-0 cryptsetup-bin libcryptsetup12 libargon2-1 libjson-c5 libpopt0 dmsetup
      libdevmapper1.02.1 lvm2 libdevmapper-event1.02.1 libaio1 libedit2 mdadm e2fsprogs libext2fs2 libcom-err2
      libss2 exfatprogs)
    ;;
  amd64-backports)
    suite=bookworm-backports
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
# Debian 12's kernel and guest packages whatever release this machine runs:
# from this machine's own sources where they include Debian 12 (bookworm),
# else from the mirror that this machine's apt takes its release from (a
# Debian mirror has every release), bookworm and its updates, from a list of
# its own.  The backports kernel: that suite alone, from a list of its own.
bookworm_mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
  awk '$2 == "bookworm" { print $1; exit }')
if [ -z "$bookworm_mirror" ] && [ -z "$suite" ]; then
  suite="bookworm bookworm-updates"
fi
if [ -n "$suite" ]; then
  mkdir "$apt_state/sources.list.d"
  mirror=$bookworm_mirror
  [ -n "$mirror" ] || mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
    awk '$2 !~ /-security$/ { print $1; exit }')
  [ -n "$mirror" ] || {
    echo "fetch_kernel.sh: this machine's apt has no Debian mirror to take $suite from" >&2
    exit 1
  }
  for release in $suite; do
    echo "deb $mirror $release main"
  done >"$apt_state/sources.list"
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
builtin=$(cat "$tree"/lib/modules/*/modules.builtin)
for module in "${modules[@]}"; do
  file=$(find "$tree/lib/modules" -name "$module.ko" -o -name "$module.ko.xz")
  if [ -z "$file" ] && grep -q "/$module\.ko\$" <<<"$builtin"; then
    continue
  fi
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
