# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the shell tests: a failure ends the test with its reason; a
# test that cannot run here skips (status 77) and says why, except in
# continuous integration (CI=true), where everything is installed and
# nothing may skip.
fail() { echo "FAIL: $*" >&2; exit 1; }

skip() {
  echo "skipped: $*"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

# shellcheck source=packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# The Debian package that tests/requirements.txt names for command $1 (the
# first, where several bring it), or nothing when it names none.
package_of() {
  local packages
  packages=$(packages_bringing "$1")
  echo "${packages%%$'\n'*}"
}

# Every command a shell test runs beyond the base system's, named in
# tests/requirements.txt (or the test fails: a fresh machine would lack
# it), and installed (or the test skips).
require_tools() {
  local tool package
  for tool in "$@"; do
    package=$(package_of "$tool")
    [ -n "$package" ] || fail "the test runs $tool, but tests/requirements.txt names no package that brings it"
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian package $package)"
  done
}
