#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The build never breaks for want of something optional.  Configures the
# project in a fresh build directory and builds it:
#
#   without_googletest      as if GoogleTest were not installed (and CI
#                           unset): configure says in one line that the tests
#                           are off and which package brings them, and the
#                           README's first command builds and runs the
#                           program, after which `cmake --install` installs
#                           it with its documents; with CI=true the same
#                           configure fails.
#   without_32_bit_variant  with a compiler that has lost its 32-bit kernel
#                           headers (what installing a Debian cross compiler
#                           does to gcc-multilib): a small 32-bit program
#                           still builds, the real source does not.
#                           Configure leaves the variant out with a message,
#                           and the whole default build succeeds.
#
# Usage: build_test.sh CASE SOURCE_DIR CXX_COMPILER
set -euo pipefail
case=$1
source_dir=$2
cxx=$3
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

# shellcheck source=script_support.sh
source "$(dirname "$0")/script_support.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $case in
without_googletest)
  configure=(cmake -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
  env -u CI "${configure[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
  off=$(grep -i 'tests are off' "$work/configure.log" || true)
  [ "$off" = "-- Tests are off: GoogleTest is not installed (Debian package libgtest-dev)" ] ||
    { cat "$work/configure.log"; fail "configure did not say in one line that the tests are off: '$off'"; }
  env -u CI cmake --build "$work/build" -j"$jobs" --target test_largefiles >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the program did not build"; }
  mkdir "$work/run"
  (cd "$work/run" && "$work/build/test_largefiles" >"$work/out" 2>"$work/err") || fail "the program failed"
  cmp -s "$work/out" "$source_dir/tests/data/passing_run.txt" || fail "the program's narration differs"
  [ ! -s "$work/err" ] || fail "the program wrote on standard error"

  # What that build made is enough to install: the program, and the page
  # and the changelog, which the program's target gzips too.
  DESTDIR=$work/stage cmake --install "$work/build" --prefix /usr/local >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed after the program's build"; }
  installed=$(cd "$work/stage/usr/local" && find . -type f | sort)
  expected=$(printf './%s\n' bin/test_largefiles share/doc/test-largefiles/changelog.gz \
    share/doc/test-largefiles/copyright share/man/man1/test_largefiles.1.gz | sort)
  [ "$installed" = "$expected" ] || fail "installed after the program's build: $installed"

  # Continuous integration runs every test: there a missing GoogleTest
  # stays an error.
  configure[4]=$work/build-ci
  if CI=true "${configure[@]}" >"$work/configure-ci.log" 2>&1; then
    cat "$work/configure-ci.log"
    fail "configure succeeded without GoogleTest under CI=true"
  fi
  grep -q GTest "$work/configure-ci.log" || { cat "$work/configure-ci.log"; fail "the error does not name GTest"; }
  echo "without GoogleTest: ok"
  ;;

without_32_bit_variant)
  headers=/usr/include/x86_64-linux-gnu/asm
  [ -d "$headers" ] || skip "no x86-64 kernel headers in $headers to hide"
  # The wrapper hides every 32-bit <asm/...> header behind one that fails,
  # as a missing header does; 64-bit compiles are left alone.
  mkdir -p "$work/hidden/asm"
  for header in "$headers"/*.h; do
    echo "#error \"asm/${header##*/}: No such file or directory\"" >"$work/hidden/asm/${header##*/}"
  done
  cat >"$work/c++" <<EOF
#!/bin/sh
for arg; do
  [ "\$arg" = -m32 ] && exec "$cxx" -isystem "$work/hidden" "\$@"
done
exec "$cxx" "\$@"
EOF
  chmod +x "$work/c++"

  # Where the compiler builds 32-bit programs at all, the wrapper must make
  # the difference that matters: a snippet builds, the real source fails.
  printf '#include <sys/mman.h>\n#include <cstdio>\nint main() { return std::printf(""); }\n' >"$work/snippet.cpp"
  if "$cxx" -m32 -o "$work/real" "$source_dir/test_largefiles.cpp" 2>/dev/null; then
    "$work/c++" -m32 -o "$work/snippet" "$work/snippet.cpp" || fail "the wrapper broke even a small 32-bit program"
    if "$work/c++" -m32 -o "$work/real" "$source_dir/test_largefiles.cpp" 2>/dev/null; then
      fail "the wrapper did not hide the 32-bit headers"
    fi
  fi

  cmake -S "$source_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$work/c++" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure failed"; }
  grep -q '^-- 32-bit variant left out: ' "$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure did not say that the 32-bit variant is left out"; }
  cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "the build failed"; }
  [ -x "$work/build/test_largefiles" ] || fail "no program built"
  [ ! -e "$work/build/tests/test_largefiles_i386" ] && [ ! -e "$work/build/test_largefiles_i386" ] ||
    fail "a 32-bit variant was built"
  echo "without the 32-bit variant: ok"
  ;;

*) fail "unknown case $case" ;;
esac
