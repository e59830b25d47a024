#!/usr/bin/env bash
# What `cmake --install` and `cpack -G DEB` deliver from a build: the program
# and its manual page, nothing else; a page that renders without warnings;
# a Debian package with the right name and version; and an installed
# program that passes.
#
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=package_support.sh
source "$(dirname "$0")/package_support.sh"
require_tools cpack dpkg-deb man

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Install: exactly the program and the page.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = $'./bin/test_largefiles\n./share/man/man1/test_largefiles.1' ] ||
  fail "installed files: $installed"
[ -x "$work/prefix/bin/test_largefiles" ] || fail "the installed program is not executable"

# The page renders without a warning and carries the version.
page=$work/prefix/share/man/man1/test_largefiles.1
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warnings: $warnings"
grep -q "^\.TH TEST_LARGEFILES 1 .*\"test_largefiles $version\"" "$page" || fail "the page does not say version $version"
grep -q "\"v$version\\\\n\"" "$source_dir/test_largefiles.cpp" || fail "the program's version text is not v$version"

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
[ "$files" = $'./usr/bin/test_largefiles\n./usr/share/man/man1/test_largefiles.1' ] || fail "package files: $files"
echo "install and package: ok ($(basename "$deb"))"
