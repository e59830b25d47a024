#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What `cpack` delivers from a static or cross build: an archive
# (cpack -G TGZ) named for the architecture that holds the program, its
# manual page, copyright and changelog, and a Debian and an RPM package
# (cpack -G DEB, -G RPM) of the static program's own name for that
# architecture that depend on nothing and that lintian and rpmlint find
# nothing wrong with; all carry the very program that the suite tested,
# static and for the architecture's machine.
#
# Usage: portable_package_test.sh BUILD_DIR VERSION ARCHITECTURE PROGRAM
set -euo pipefail
build=$1
version=$2
architecture=$3
program=$4

# shellcheck source=script_support.sh
source "$(dirname "$0")/script_support.sh"
# shellcheck source=package_checks.sh
source "$(dirname "$0")/package_checks.sh"
require_tools cpack dpkg-deb readelf lintian rpm rpmbuild rpmlint rpm2cpio cpio
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# What readelf says of the machine, word size and byte order of the
# architecture's programs, and of the float ABI where two architectures
# share a machine; where the C library it was linked with lies, and whether
# that library starts a static PIE: from its row of cmake/architectures.txt.
read_architecture "$architecture" || fail "unknown architecture $architecture"
machine=${arch_elf_machine//|/ } class=ELF$arch_bits data="$arch_order endian" libc=$arch_libc abi=
[ -z "$arch_float" ] || abi="$arch_float-float ABI"
header=$(readelf -h "$program")
field() { sed -n "s/^ *$1: *//p" <<<"$header"; }
[ "$(field Machine)" = "$machine" ] || fail "$program is not for $machine: $(field Machine)"
[ "$(field Class)" = "$class" ] || fail "$program is not $class: $(field Class)"
[ "$(field Data)" = "2's complement, $data" ] || fail "$program is not $data: $(field Data)"
[ -z "$abi" ] || [[ "$(field Flags)" == *", $abi"* ]] || fail "$program is not for the $abi: $(field Flags)"
! readelf -lW "$program" | grep -q 'program interpreter' || fail "$program is not static"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
package=test-largefiles-static
contents=(bin/test_largefiles share/doc/$package/changelog.gz share/doc/$package/copyright
  share/man/man1/test_largefiles.1.gz)
# Hardened as far as a stripped static program shows it: relocations made
# read-only, and in a static PIE all bound at start.  A static PIE (an ELF
# object of type DYN) is what lintian takes for a shared library: the
# Debian package, and it alone, holds the override that says it is not
# one.  The program is a static PIE exactly where its C library has the
# start file of one (rcrt1.o), as the architecture's row says; where it
# has none, rpmlint's suggestion of one stays, with its own reason.
readelf -lW "$program" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
deb_contents=("${contents[@]}")
rpmlintrc=$source_dir/packaging/$package.rpmlintrc
if [ "$(readelf -h "$program" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" = DYN ]; then
  [ -e "$libc/rcrt1.o" ] || fail "$program is a static PIE, but $libc has no rcrt1.o"
  [ "$arch_static_pie" = yes ] || fail "$program is a static PIE, but the table says $architecture has none"
  readelf -d "$program" | grep -q BIND_NOW || fail "$program does not bind its relocations at start"
  deb_contents+=(share/lintian/overrides/$package)
else
  [ ! -e "$libc/rcrt1.o" ] || fail "$program is not a static PIE, though $libc/rcrt1.o can start one"
  [ "$arch_static_pie" = no ] || fail "$program is not a static PIE, but the table says $architecture has one"
  rpmlintrc=$source_dir/packaging/$package-fixed-address.rpmlintrc
fi

# The archive: one directory named like the archive, with the contents.
name=$package-$version-$architecture
(cd "$build" && cpack -G TGZ -B "$work/tgz" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G TGZ failed"; }
[ "$(cd "$work/tgz" && ls ./*.tar.gz)" = "./$name.tar.gz" ] || fail "archives: $(ls "$work/tgz")"
files=$(tar -tzf "$work/tgz/$name.tar.gz" | grep -v '/$' | sort)
[ "$files" = "$(printf '%s\n' "${contents[@]/#/$name/}" | sort)" ] || fail "archive files: $files"
tar -xzf "$work/tgz/$name.tar.gz" -C "$work"
cmp -s "$work/$name/bin/test_largefiles" "$program" || fail "the archive's program is not the one tested"
[ -x "$work/$name/bin/test_largefiles" ] || fail "the archive's program is not executable"

# The Debian package: it takes the place of the dynamic program's package.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/deb/*.deb)
check_deb "$deb" "$package" "$version" "$architecture" "${deb_contents[@]}"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static program depends on: $(dpkg-deb -f "$deb" Depends)"
for field in Provides Conflicts Replaces; do
  [ "$(dpkg-deb -f "$deb" "$field")" = test-largefiles ] || fail "$field: $(dpkg-deb -f "$deb" "$field")"
done
cmp -s "$(deb_program "$deb" "$work/root")" "$program" || fail "the package's program is not the one tested"

# The RPM package.
(cd "$build" && cpack -G RPM -B "$work/rpm" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G RPM failed"; }
rpm=$(ls "$work"/rpm/*.rpm)
check_rpm "$rpm" "$package" "$version" "$architecture" "$rpmlintrc" "${contents[@]}"
[ -z "$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(\|^rtld(GNU_HASH)$')" ] ||
  fail "a static program's RPM requires: $(rpm -qp --requires "$rpm")"
[ "$(rpm -qp --conflicts "$rpm")" = test-largefiles ] || fail "RPM conflicts: $(rpm -qp --conflicts "$rpm")"
mkdir "$work/rpm-root"
cmp -s "$(rpm_program "$rpm" "$work/rpm-root")" "$program" || fail "the RPM package's program is not the one tested"
echo "archive and packages: ok ($name.tar.gz, $(basename "$deb"), $(basename "$rpm"))"
