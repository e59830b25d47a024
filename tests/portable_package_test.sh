#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What `cpack` delivers from a static or cross build: an archive
# (cpack -G TGZ) named for the architecture that holds the program, its
# manual page, copyright and changelog, and a Debian package (cpack -G DEB)
# for that architecture that depends on nothing; both carry the very program that the suite
# tested, static and for the architecture's machine.
#
# Usage: portable_package_test.sh BUILD_DIR VERSION ARCHITECTURE PROGRAM
set -euo pipefail
build=$1
version=$2
architecture=$3
program=$4

# shellcheck source=package_support.sh
source "$(dirname "$0")/package_support.sh"
require_tools cpack dpkg-deb readelf

# What readelf says of the machine, word size and byte order of each
# architecture's programs, and of the float ABI where two architectures
# share a machine.
abi=
case $architecture in
  amd64) machine='Advanced Micro Devices X86-64' class=ELF64 data='little endian' ;;
  i386) machine='Intel 80386' class=ELF32 data='little endian' ;;
  arm64) machine=AArch64 class=ELF64 data='little endian' ;;
  armhf) machine=ARM class=ELF32 data='little endian' abi='hard-float ABI' ;;
  armel) machine=ARM class=ELF32 data='little endian' abi='soft-float ABI' ;;
  riscv64) machine=RISC-V class=ELF64 data='little endian' ;;
  s390x) machine='IBM S/390' class=ELF64 data='big endian' ;;
  ppc64el) machine=PowerPC64 class=ELF64 data='little endian' ;;
  mips64el) machine='MIPS R3000' class=ELF64 data='little endian' ;;
  mipsel) machine='MIPS R3000' class=ELF32 data='little endian' ;;
  *) fail "unknown architecture $architecture" ;;
esac
header=$(readelf -h "$program")
field() { sed -n "s/^ *$1: *//p" <<<"$header"; }
[ "$(field Machine)" = "$machine" ] || fail "$program is not for $machine: $(field Machine)"
[ "$(field Class)" = "$class" ] || fail "$program is not $class: $(field Class)"
[ "$(field Data)" = "2's complement, $data" ] || fail "$program is not $data: $(field Data)"
[ -z "$abi" ] || [[ "$(field Flags)" == *", $abi"* ]] || fail "$program is not for the $abi: $(field Flags)"
! readelf -lW "$program" | grep -q 'program interpreter' || fail "$program is not static"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
contents=(bin/test_largefiles share/doc/test-largefiles/changelog.gz share/doc/test-largefiles/copyright
  share/man/man1/test_largefiles.1.gz)

# The archive: one directory named like the archive, with the contents.
name=test-largefiles-$version-$architecture
(cd "$build" && cpack -G TGZ -B "$work/tgz" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G TGZ failed"; }
[ "$(cd "$work/tgz" && ls ./*.tar.gz)" = "./$name.tar.gz" ] || fail "archives: $(ls "$work/tgz")"
files=$(tar -tzf "$work/tgz/$name.tar.gz" | grep -v '/$' | sort)
[ "$files" = "$(printf '%s\n' "${contents[@]/#/$name/}")" ] || fail "archive files: $files"
tar -xzf "$work/tgz/$name.tar.gz" -C "$work"
cmp -s "$work/$name/bin/test_largefiles" "$program" || fail "the archive's program is not the one tested"
[ -x "$work/$name/bin/test_largefiles" ] || fail "the archive's program is not executable"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/deb/*.deb)
[ "$(basename "$deb")" = "test-largefiles_${version}_$architecture.deb" ] || fail "package file: $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static program depends on: $(dpkg-deb -f "$deb" Depends)"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
[ "$files" = "$(printf '%s\n' "${contents[@]/#/./usr/}")" ] || fail "package files: $files"
dpkg-deb -x "$deb" "$work/root"
cmp -s "$work/root/usr/bin/test_largefiles" "$program" || fail "the package's program is not the one tested"
echo "archive and package: ok ($name.tar.gz, $(basename "$deb"))"
