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

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}
