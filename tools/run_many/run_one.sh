#!/usr/bin/env bash
# Runs calculation N of an output folder that ppb_prepare (calculations.sh) laid out, as the calling
# service does: in a work folder of its own, with OMP_NUM_THREADS set, the request copied in as
# request.pb and the result written as result.pb (and result.pb.bin). Leaves the results, the run's
# output (standard output and error: the log of the console handler) and a summary row in
# OUT/runs/N. The local runner and every task of the Slurm job array run a calculation through
# this script alone.
#
#   bash run_one.sh [--scratch DIR] OUT N
#
# --scratch DIR: the work folder lies in DIR (a node's local disk) and the results are moved to
# OUT/runs/N when the run has ended; without it the work folder is OUT/runs/N itself.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/calculations.sh"

scratch=
if [ "${1:-}" = --scratch ]; then
  scratch=$2
  shift 2
fi
if [ $# -ne 2 ]; then
  echo "usage: bash run_one.sh [--scratch DIR] OUT N" >&2
  exit 2
fi
out=$1 number=$2
source "$out/settings" || exit 2
line=$(awk -F '\t' -v n="$number" '$1 == n { print; found = 1; exit } END { exit !found }' "$out/calculations.tsv") || {
  echo "$out/calculations.tsv has no calculation $number" >&2
  exit 2
}
IFS=$'\t' read -r _ algorithm request <<<"$line"
folder=$out/runs/$number
work=$folder
if [ -n "$scratch" ]; then
  work=$(mktemp -d "$scratch/ppb-run-$number.XXXXXX") || exit 2
  trap 'rm -rf "$work"' EXIT
fi

# A batch system ends a task with SIGTERM to all its processes (its time limit, a cancel): the
# program stops with its own exit code and this script still leaves the row that says so.
trap : TERM

# A request that cannot be copied is left for the program to report: it then finds no request.pb
# and exits with its own code for a request it cannot open.
cp "$request" "$work/request.pb" 2>"$work/output.log"
start=$(date +%s%N)
OMP_NUM_THREADS=$threads "$program" "$algorithm" "$work" request.pb result.pb >>"$work/output.log" 2>&1
code=$?
end=$(date +%s%N)
rm -f "$work/request.pb"
# Everything the run left (its results, its output, a crash report) goes where the caller reads it.
if [ "$work" != "$folder" ]; then
  for file in "$work"/*; do
    [ ! -e "$file" ] || mv "$file" "$folder/" || exit 2
  done
fi

# Judged where the caller reads the results: a 0 is trusted only with its result files.
result=no bin=-
[ -f "$folder/result.pb" ] && result=yes
if ppb_writes_spot_dose_file "$algorithm"; then
  bin=no
  [ -f "$folder/result.pb.bin" ] && bin=yes
fi
if [ "$code" -gt 128 ]; then
  status="killed by signal $((code - 128))"
elif [ "$code" -ne 0 ]; then
  status=failed
elif [ "$result" = no ]; then
  status="no result"
elif [ "$bin" = no ]; then
  status="no spot-dose file"
else
  status=ok
fi
seconds=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e9 }')
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$number" "$algorithm" "$request" "$code" "$seconds" "$result" "$bin" "$status" \
  >"$folder/row.part" && mv "$folder/row.part" "$folder/row"
