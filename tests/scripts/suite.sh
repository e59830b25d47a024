#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The test command of README.md: sets up and runs the whole suite of this
# machine's build, in build/ of the checkout:
#
#     tests/scripts/suite.sh
#
# As root it first installs the Debian packages that the suite needs and
# that are missing (tests/requirements.txt, scope suite).  As another
# user it says in one line which are missing and how to install them, and
# runs what it can without them and without root; at the end it says what
# it left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=packages.sh
source tests/scripts/packages.sh

left_out=()
if [ "$(id -u)" -eq 0 ]; then
  install_packages suite
else
  command=$(install_command suite)
  if [ -n "$command" ]; then
    echo "suite.sh: missing packages: run as root: $command"
    left_out+=("what needs the missing packages (its first line names them)")
  fi
  left_out+=("every case that needs root (mounting file systems)")
fi

# --no-tests=error: a build without its tests (GoogleTest missing) fails
# rather than passing with none.
status=0
cmake -S . -B build && cmake --build build -j"$(nproc)" &&
  ctest --test-dir build -j"$(nproc)" --output-on-failure --no-tests=error || status=$?
if [ "${#left_out[@]}" -gt 0 ]; then
  echo "suite.sh: left out, as $(id -un) is not root: $(printf '%s; ' "${left_out[@]}" | sed 's/; $//')"
fi
exit "$status"
