#!/usr/bin/env bash
# Runs a list of calculations on this machine, N at a time, each in a work folder of its own, prints
# a line as each run ends and a table of how each ended (see docs/running-many.md).
#
#   bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR] LIST OUT
#   bash tools/run_many/run_many.sh --summary OUT
#
# LIST: one calculation a line, an algorithm name and a request path (relative to the list's
# folder unless absolute); blank lines and lines starting with # are skipped.
# OUT: a new or empty folder; calculation N's results are OUT/runs/N/result.pb (and result.pb.bin),
# its output OUT/runs/N/output.log, the table OUT/summary.tsv.
# --jobs N: runs at once (default: the cores over T); --threads T: OMP_NUM_THREADS of each run
# (default 1); --timeout SECONDS: a run still going after it gets SIGTERM, and SIGKILL 5 s later
# (default none); --program: the program (default this tree's build); --scratch DIR: each run's
# work folder lies in DIR and its results are moved to OUT when it ends.
# --summary OUT: only the table of an output folder whose runs have ended (a Slurm job array's).
# SIGTERM, SIGINT or SIGHUP: the runs under way get SIGTERM, no other starts, and the table is
# printed as ever.
#
# Exit code: 0 when every calculation ended with 0 and its result (and spot-dose file); 1 when one
# did not; 2 when the command line or the list cannot be used (nothing ran).
set -uo pipefail
unset CDPATH
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
source "$here/calculations.sh"

usage='usage: bash tools/run_many/run_many.sh [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH] [--scratch DIR] LIST OUT
       bash tools/run_many/run_many.sh --summary OUT'
jobs= threads=1 timeout= program=$here/../../build/ProtonPencilBeam/ProtonPencilBeam scratch= summary=
ppb_parse_options "$usage" "jobs threads timeout program scratch summary" "" "$@"
set -- "${ppb_arguments[@]}"
if [ -n "$summary" ]; then
  [ $# -eq 0 ] && [ -f "$summary/calculations.tsv" ] || { echo "$usage" >&2; exit 2; }
  ppb_summarize "$summary"
  exit
fi
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
list=$1
ppb_absolute_path out "$2"
ppb_absolute_path program "$program"
ppb_whole_number --threads "$threads" || exit 2
[ -z "$timeout" ] || ppb_whole_number --timeout "$timeout" || exit 2
if [ -z "$jobs" ]; then
  jobs=$(($(nproc) / threads))
  [ "$jobs" -ge 1 ] || jobs=1
fi
ppb_whole_number --jobs "$jobs" || exit 2
if [ -n "$scratch" ]; then
  ppb_escape shown "$scratch"
  [ -d "$scratch" ] && [ -w "$scratch" ] || { echo "the scratch folder $shown is not a writable folder" >&2; exit 2; }
  ppb_absolute_path scratch "$scratch"
fi

count=$(ppb_prepare "$list" "$out" "$program" "$threads" "$timeout") || exit 2
ppb_escape shown "$out/runs"
echo "$count calculations, $jobs at a time, OMP_NUM_THREADS=$threads each${timeout:+, a time limit of $timeout s each}, results in $shown"

# The names of each calculation, as the table shows them, for the line printed as its run ends.
declare -a names=()
while IFS=$'\t' read -r number algorithm request; do
  names[number]="$algorithm $request"
done <"$out/calculations.tsv"

# A stop is noted here and passed on in the loop below, which follows every run it started (by
# looking, five times a second: bash's wait can lose a child that ends as a trapped signal comes).
stopping=
trap 'stopping=1' TERM INT HUP
declare -A running=()
next=1 ended_runs=0 passed=
while :; do
  while [ -z "$stopping" ] && [ "${#running[@]}" -lt "$jobs" ] && [ "$next" -le "$count" ]; do
    bash "$here/run_one.sh" ${scratch:+--scratch "$scratch"} "$out" "$next" &
    running[$!]=$next
    next=$((next + 1))
  done
  if [ -n "$stopping" ] && [ -z "$passed" ]; then
    passed=1
    echo "stop signal: the ${#running[@]} runs under way are stopped, the $((count - next + 1)) not started will not run"
    for pid in "${!running[@]}"; do
      kill -TERM "$pid" 2>/dev/null
    done
  fi
  [ "${#running[@]}" -gt 0 ] || break
  ppb_tick
  for pid in "${!running[@]}"; do
    ! kill -0 "$pid" 2>/dev/null || continue
    wait "$pid" 2>/dev/null
    number=${running[$pid]}
    unset 'running[$pid]'
    ended_runs=$((ended_runs + 1))
    code=- status="not run"
    [ ! -s "$out/runs/$number/row" ] || IFS=$'\t' read -r _ _ _ code _ _ _ status <"$out/runs/$number/row"
    echo "[$ended_runs/$count] run $number: exit $code, $status (${names[number]})"
  done
done

ppb_summarize "$out"
