#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install` and `cpack -G DEB` deliver from a build: the program,
# its manual page, the copyright and the changelog, nothing else; a page that
# renders without warnings; a Debian package with the right name and version
# that Debian's own checks (lintian) find nothing wrong with; and an
# installed program that passes.
#
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=package_support.sh
source "$(dirname "$0")/package_support.sh"
require_tools cpack dpkg-deb dpkg-parsechangelog man lintian hardening-check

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
grep -q "\"v$version\\\\n\"" "$source_dir/test_largefiles.cpp" || fail "the program's version text is not v$version"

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
cmp -s "$work/out" "$source_dir/tests/passing_run.txt" || fail "the installed program's narration differs"
[ ! -s "$work/err" ] || fail "the installed program wrote on standard error"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/deb/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = test-largefiles ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
description=$(dpkg-deb -f "$deb" Description)
[[ "$description" == "check that a file system handles files larger than 4 GiB"$'\n'* ]] ||
  fail "package description: $description"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on the C library"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
[ "$files" = "$(printf './usr/%s\n' "${delivered[@]}" | sort)" ] || fail "package files: $files"
# The packaged program is hardened as Debian asks: PIE, stack protector,
# fortified calls, read-only relocations, immediate binding.  (Control-flow
# protection is the compiler's x86 option that Debian does not ask for.)
dpkg-deb -x "$deb" "$work/root"
hardening-check --nocfprotection "$work/root/usr/bin/test_largefiles" >"$work/hardening.log" ||
  { cat "$work/hardening.log"; fail "the packaged program is not hardened"; }
# Debian's checks, errors and warnings alike, and no hardening tag among the
# informational ones.  lintian warns about running as root on standard
# error; that line is not a finding.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
! grep -E '^[EWI]: [^ ]+: hardening-' "$work/lintian.log" || fail "lintian's hardening tags"
echo "install and package: ok ($(basename "$deb"))"
