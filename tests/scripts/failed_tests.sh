#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Prints what each test that failed in a build's last ctest run printed,
# its last lines, from the run's log: .ci/run calls it at its very end,
# since a CI log is often read from its end only, where a run of many
# tests side by side leaves just their names.  Prints nothing when no
# test failed; never fails.
#
# Usage: failed_tests.sh BUILD_DIR [LINES]
temporary=$1/Testing/Temporary
lines=${2:-40}
[ -s "$temporary/LastTestsFailed.log" ] || exit 0
# The names, "N:NAME" a line.
cut -d: -f2- "$temporary/LastTestsFailed.log" | sed 's/  #.*//' | while read -r name; do
  echo "---- $name failed; its last $lines lines ($temporary/LastTest.log has all):"
  awk -v name="$name" '
    / Testing: / && !in_output { line = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", line); sub(/  #.*/, "", line); this = (line == name); next }
    /^Output:$/ { in_output = 1; getline; next }
    /^<end of output>$/ { in_output = 0; next }
    # Not Google Test'"'"'s closing summary, which says only that it failed.
    /^\[ *(=+|-+|PASSED|FAILED|SKIPPED|RUN|OK) *\]/ || /^ *[0-9]+ FAILED TESTS?$/ { next }
    in_output && this { print }
  ' "$temporary/LastTest.log" | tail -n "$lines"
done
exit 0
