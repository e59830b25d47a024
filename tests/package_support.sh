# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the package tests: a failure ends the test with its reason; a
# missing tool skips it (status 77), except in continuous integration
# (CI=true), where everything is installed and nothing may skip.
fail() { echo "FAIL: $*" >&2; exit 1; }

require_tools() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed"
      [ "${CI:-}" = true ] && exit 1
      exit 77
    fi
  done
}
