#!/usr/bin/env bash
# Runs calculation N of an output folder that the runner or tools/slurm/submit.sh laid out, as every
# task of the job array does (see docs/running-many.md): the per-run step of ppbdose.run_many of
# this tree. It leaves the results, the run's output.log and its row in OUT/runs/N.
#
#   bash tools/run_many/run_one.sh [--scratch DIR] OUT N
#
# Exit code: 0 once the row is in OUT/runs/N (whatever the run's own exit code), 2 when the
# results or the row could not be put there, or OUT cannot be used.
case ${BASH_SOURCE[0]} in
  */*) here=${BASH_SOURCE[0]%/*} ;;
  *) here=. ;;
esac
scratch=()
if [ "${1:-}" = --scratch ] && [ $# -ge 2 ]; then
  scratch=(--scratch "$2")
  shift 2
fi
if [ $# -ne 2 ]; then
  echo "usage: bash run_one.sh [--scratch DIR] OUT N" >&2
  exit 2
fi
. "$here/python.sh"
ppb_python "$here/../../python" ppbdose.run_many --run "$2" "${scratch[@]}" -- "$1"
