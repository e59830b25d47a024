#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Run by ctest after the tests (CTestCustom.cmake): lists the tests that
# skipped, grouped by the reason each one gave, so that a green run says
# what it left out.  A Google Test case gives its reason on the line after
# "...: Skipped"; a shell test on a line "skipped: REASON".  Prints nothing
# when nothing was skipped, and never fails the run.
#
# Usage: skipped_tests.sh LAST_TEST_LOG
# While ctest runs this, it is still writing the log of this run under a
# temporary name; the log by its own name is the previous run's.
log=$1.tmp
[ -r "$log" ] || exit 0
awk '
  / Testing: / && !in_output { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0; sub(/  #.*/, "", name); next }
  /^Output:$/ { in_output = 1; next }
  /^<end of output>$/ { in_output = 0; next }
  !in_output { next }
  after_skipped { reason[name] = $0; after_skipped = 0; next }
  /: Skipped$/ { after_skipped = 1; next }
  /^skipped: / { line = $0; sub(/^skipped: /, "", line); reason[name] = line }
  END {
    for (test in reason) {
      why = reason[test]
      skipped++
      count[why]++
      if (count[why] <= 3) examples[why] = examples[why] (count[why] > 1 ? ", " : "") test
    }
    if (skipped == 0) exit
    print "Skipped tests, by reason (ctest -V or Testing/Temporary/LastTest.log shows each one):"
    for (why in count)
      printf "  %s: %d test%s (%s%s)\n", why, count[why], (count[why] > 1 ? "s" : ""), examples[why], (count[why] > 3 ? ", ..." : "")
  }
' "$log" | { read -r heading && { echo "$heading"; sort; }; }
exit 0
