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

# The Debian package that tests/requirements.txt names for command $1,
# or nothing when it names none.
package_of() {
  local line words word
  while IFS= read -r line; do
    line=${line%%#*}
    read -r -a words <<<"$line"
    [[ "${#words[@]}" -gt 1 && ${words[0]} != '['* ]] || continue
    for word in "${words[@]:1}"; do
      # shellcheck disable=SC2053 # the commands may be patterns
      if [[ $1 == $word ]]; then
        echo "${words[0]}"
        return
      fi
    done
  done <"$(dirname "${BASH_SOURCE[0]}")/../requirements.txt"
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
