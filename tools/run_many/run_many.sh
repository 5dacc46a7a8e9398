#!/usr/bin/env bash
# Runs a list of calculations on this machine, N at a time, each in a work folder of its own, and
# prints a table of how each ended (see docs/running-many.md).
#
#   bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--program PATH] [--scratch DIR] LIST OUT
#   bash tools/run_many/run_many.sh --summary OUT
#
# LIST: one calculation a line, an algorithm name and a request path (relative to the list's
# folder unless absolute); blank lines and lines starting with # are skipped.
# OUT: a new or empty folder; calculation N's results are OUT/runs/N/result.pb (and result.pb.bin),
# its output OUT/runs/N/output.log, the table OUT/summary.tsv.
# --jobs N: runs at once (default: the cores over T); --threads T: OMP_NUM_THREADS of each run
# (default 1); --program: the program (default this tree's build); --scratch DIR: each run's work
# folder lies in DIR and its results are moved to OUT when it ends.
# --summary OUT: only the table of an output folder whose runs have ended (a Slurm job array's).
#
# Exit code: 0 when every calculation ended with 0 and its result (and spot-dose file); 1 when one
# did not; 2 when the command line or the list cannot be used (nothing ran).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/calculations.sh"

usage='usage: bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--program PATH] [--scratch DIR] LIST OUT
       bash tools/run_many/run_many.sh --summary OUT'
jobs= threads=1 program=$here/../../build/ProtonPencilBeam/ProtonPencilBeam scratch= summary=
ppb_parse_options "$usage" "jobs threads program scratch summary" "" "$@"
set -- "${ppb_arguments[@]}"
if [ -n "$summary" ]; then
  [ $# -eq 0 ] && [ -f "$summary/calculations.tsv" ] || { echo "$usage" >&2; exit 2; }
  ppb_summarize "$summary"
  exit
fi
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
list=$1 out=$(ppb_absolute_path "$2")
program=$(ppb_absolute_path "$program")
if [ -z "$jobs" ]; then
  case $threads in '' | *[!0-9]* | 0) ;; *) jobs=$(($(nproc) / threads)) ;; esac
  [ -n "$jobs" ] && [ "$jobs" -ge 1 ] || jobs=1
fi
case $jobs in '' | *[!0-9]* | 0) echo "--jobs takes a whole number from 1 up, not '$jobs'" >&2; exit 2 ;; esac
if [ -n "$scratch" ]; then
  [ -d "$scratch" ] && [ -w "$scratch" ] || { echo "the scratch folder $scratch is not a writable folder" >&2; exit 2; }
  scratch=$(ppb_absolute_path "$scratch")
fi

count=$(ppb_prepare "$list" "$out" "$program" "$threads") || exit 2
echo "$count calculations, $jobs at a time, OMP_NUM_THREADS=$threads each, results in $out/runs"
seq 1 "$count" | xargs -P "$jobs" -n 1 bash "$here/run_one.sh" ${scratch:+--scratch "$scratch"} "$out"
ppb_summarize "$out"
