#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# test_largefiles on every node of a Slurm job, each node in a directory of
# its own under DIR (DIR/NODE): the program's test file has one fixed name,
# so two nodes must never run in one directory at once.  DIR must exist on
# every node (shared storage mounted there); DIR/NODE is made for the run
# and removed again after a pass.  PROGRAM is the static program, at the
# same path on every node.
#
#   sbatch --nodes=N largefiles.sbatch DIR PROGRAM
#
# The job's output is one verdict line per node, in the order of the job's
# node list, after whatever srun says of a node that failed or died:
#
#   NODE passed (0), 65 lines
#   NODE failed (STATUS), LINES lines: REPORT
#   NODE has no directory DIR
#   NODE has no program PROGRAM
#   NODE gave no verdict
#
# The job fails unless every node passed.  A node that fails while the job
# runs is that node's verdict: the job goes on without it (--no-kill), to
# give the others', and is not run again (--no-requeue).
#SBATCH --job-name=largefiles
#SBATCH --ntasks-per-node=1
#SBATCH --no-requeue
#SBATCH --no-kill
dir=${1:?usage: sbatch --nodes=N largefiles.sbatch DIR PROGRAM}
program=${2:?usage: sbatch --nodes=N largefiles.sbatch DIR PROGRAM}
verdicts=$(mktemp)
srun --ntasks-per-node=1 sh -c '
  node=$SLURMD_NODENAME dir=$1 program=$2
  [ -d "$dir" ] || { echo "$node has no directory $dir"; exit 2; }
  [ -x "$program" ] || { echo "$node has no program $program"; exit 2; }
  mkdir -p "$dir/$node" || { echo "$node failed (2), 0 lines: cannot make $dir/$node"; exit 2; }
  out=$(mktemp) err=$(mktemp)
  (cd "$dir/$node" && exec "$program") >"$out" 2>"$err"
  status=$?
  lines=$(wc -l <"$out")
  if [ "$status" = 0 ]; then
    echo "$node passed (0), $lines lines"
    rmdir "$dir/$node" 2>/dev/null
  else
    echo "$node failed ($status), $lines lines: $(cat "$err")"
  fi
  rm -f "$out" "$err"
  exit "$status"' sh "$dir" "$program" >"$verdicts"
result=0
for node in $(scontrol show hostnames "$SLURM_JOB_NODELIST"); do
  verdict=$(grep "^$node " "$verdicts")
  echo "${verdict:-$node gave no verdict}"
  case $verdict in "$node passed "*) ;; *) result=1 ;; esac
done
rm -f "$verdicts"
exit $result
