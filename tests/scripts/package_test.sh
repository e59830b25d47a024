#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install`, `cpack -G DEB` and `cpack -G RPM` deliver from a
# build: the program, its manual page, the copyright and the changelog,
# nothing else; a page that renders without warnings; a Debian and an RPM
# package with the right name and version that Debian's checks (lintian)
# and rpmlint find nothing wrong with, holding a hardened program; and an
# installed program that passes.
#
# Usage: package_test.sh BUILD_DIR VERSION ARCHITECTURE
set -euo pipefail
build=$1
version=$2
architecture=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=script_support.sh
source "$(dirname "$0")/script_support.sh"
# shellcheck source=package_checks.sh
source "$(dirname "$0")/package_checks.sh"
require_tools cpack dpkg-deb dpkg-parsechangelog man lintian hardening-check rpm rpmbuild rpmlint rpm2cpio cpio

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Install: exactly the program, the page and the two documents, which the
# package holds under /usr.
delivered=(bin/test_largefiles share/doc/test-largefiles/changelog.gz share/doc/test-largefiles/copyright
  share/man/man1/test_largefiles.1.gz)
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "$(printf './%s\n' "${delivered[@]}" | sort)" ] || fail "installed files: $installed"
[ -x "$work/prefix/bin/test_largefiles" ] || fail "the installed program is not executable"

# The page renders without a warning and carries the version.  It and the
# changelog are gzipped at best compression without a name or a time: the
# header is the magic, deflate, no flags, a zero time, XFL 2.
page=$work/prefix/share/man/man1/test_largefiles.1.gz
changelog=$work/prefix/share/doc/test-largefiles/changelog.gz
for gzipped in "$page" "$changelog"; do
  [ "$(od -An -tx1 -N9 "$gzipped" | tr -d ' \n')" = 1f8b08000000000002 ] || fail "$gzipped carries a name or a time"
done
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warnings: $warnings"
zcat "$page" | grep -q "^\.TH TEST_LARGEFILES 1 .*\"test_largefiles $version\"" || fail "the page does not say version $version"

# The changelog's latest entry is this version; the copyright names the
# licence and where Debian keeps its text.
zcat "$changelog" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] || fail "the changelog's latest entry is not $version"
copyright=$work/prefix/share/doc/test-largefiles/copyright
grep -qx 'License: GPL-2+' "$copyright" && grep -q '/usr/share/common-licenses/GPL-2' "$copyright" ||
  fail "the copyright file does not name GPL-2+"

# The installed program does its job.
mkdir "$work/run"
(cd "$work/run" && "$work/prefix/bin/test_largefiles" >"$work/out" 2>"$work/err") || fail "the installed program failed"
cmp -s "$work/out" "$source_dir/tests/data/passing_run.txt" || fail "the installed program's narration differs"
[ ! -s "$work/err" ] || fail "the installed program wrote on standard error"

# The Debian package, and the RPM package, each checked as every package
# of the program is (package_checks.sh), and depending on the C library.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/deb/*.deb)
check_deb "$deb" test-largefiles "$version" "$architecture" "${delivered[@]}"
description=$(dpkg-deb -f "$deb" Description)
[[ "$description" == "check that a file system handles files larger than 4 GiB"$'\n'* ]] ||
  fail "package description: $description"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on the C library"
# The packaged program is hardened as Debian asks: PIE, stack protector,
# fortified calls, read-only relocations, immediate binding.
#
# Control-flow protection (cmake/control_flow.cmake) is checked in the
# program's own code, its object file: the linker marks a program only when
# every object in it is marked, and the C library's start files (Scrt1.o)
# are not, on Debian 12 and 13 alike, so hardening-check finds no marking
# on x86 however the program is built (--nocfprotection).  Debian 13's
# hardening-check also asks every program for 64-bit ARM's branch
# protection, which no other architecture has (--nobranchprotection where
# it knows the option; Debian 12's does not).
object=$build/CMakeFiles/test_largefiles.dir/test_largefiles.cpp.o
case "$architecture" in
amd64 | i386)
  require_tools readelf
  readelf -n "$object" | grep -Eq 'Properties: x86 feature: IBT, SHSTK' ||
    fail "$object is built without control-flow protection (-fcf-protection)"
  ;;
esac
hardening_options=(--nocfprotection)
hardening_help=$(hardening-check --help 2>&1 || true) # read whole: grep -q would leave a pipe that fails
if [[ $hardening_help == *--nobranchprotection* && $architecture != arm64 ]]; then
  hardening_options+=(--nobranchprotection)
fi
for program in "$(deb_program "$deb" "$work/root")" "$build/test_largefiles"; do
  hardening-check "${hardening_options[@]}" "$program" >"$work/hardening.log" ||
    { cat "$work/hardening.log"; fail "$program is not hardened"; }
done

(cd "$build" && cpack -G RPM -B "$work/rpm" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G RPM failed"; }
rpm=$(ls "$work"/rpm/*.rpm)
check_rpm "$rpm" test-largefiles "$version" "$architecture" "$source_dir/packaging/test-largefiles.rpmlintrc" "${delivered[@]}"
rpm -qp --requires "$rpm" | grep -q '^libc\.so\.6' || fail "the RPM package does not depend on the C library"
mkdir "$work/rpm-root"
cmp -s "$(rpm_program "$rpm" "$work/rpm-root")" "$work/root/usr/bin/test_largefiles" ||
  fail "the RPM and the Debian package hold different programs"
echo "install and packages: ok ($(basename "$deb"), $(basename "$rpm"))"
