#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fetches Debian 12's own kernel for an architecture, for the kernel tests
# (kernel_test.cpp) to boot under qemu-system with the program:
#
#     tests/scripts/fetch_kernel.sh ARCHITECTURE DIR     # e.g. armhf build-armhf/kernel
#
# The package is found and downloaded with apt, which is told of the
# architecture only on its command line, and keeps its package lists and
# cache in DIR: no `dpkg --add-architecture`, and nothing of this machine's
# own apt state changes.  DIR then holds:
#   kernel         the kernel image
#   *.dtb          the device tree of the machine, where qemu needs one
#   modules/       the modules that ext4 on a loop device needs, named
#                  NN-NAME.ko in the order to load them
#   package        the name and version of the kernel package
# Runs as root (apt-get update needs it); takes a few seconds and 25 to
# 60 MB of download per architecture.
set -euo pipefail
architecture=$1
dir=$2

# The flavour of the architecture's kernel, its image and device tree,
# from its row of cmake/architectures.txt (where kernel_test.cpp's machine
# comes from too).
# shellcheck source=architectures.sh
source "$(dirname "$0")/architectures.sh"
if ! read_architecture "$architecture" || [ -z "$arch_flavour" ]; then
  echo "fetch_kernel.sh: no kernel known for $architecture" >&2
  exit 2
fi
flavour=$arch_flavour
image=$arch_image

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
apt_state=$dir/apt
rm -rf "$apt_state"
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
apt=(-q -o "APT::Architecture=$architecture" -o "APT::Architectures=$architecture"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Dir::State::Status=/dev/null
  -o APT::Sandbox::User=root)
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
number=10
for module in crc16 mbcache jbd2 crc32c_generic libcrc32c ext4 loop; do
  file=$(find "$tree/lib/modules" -name "$module.ko")
  [ -n "$file" ] || {
    echo "fetch_kernel.sh: $package has no module $module" >&2
    exit 1
  }
  cp "$file" "$dir/modules/$number-$module.ko"
  number=$((number + 1))
done
dpkg-deb -W --showformat='${Package} ${Version}\n' "$deb" >"$dir/package"
rm -rf "$apt_state"
echo "fetch_kernel.sh: $(cat "$dir/package") in $dir"
