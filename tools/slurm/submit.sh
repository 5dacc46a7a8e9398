#!/usr/bin/env bash
# Runs a list of calculations as a Slurm job array, one task a calculation (see
# docs/running-many.md): lays out OUT as the local runner does, submits run_array.sbatch over it
# and, with --wait, waits for the array's end and prints the table of how each ended.
#
#   bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--timeout SECONDS] [--program PATH] LIST OUT [SBATCH_OPTION...]
#
# LIST and OUT as for tools/run_many/run_many.sh; the program, the requests, the data they name and
# OUT must lie on a file system that every node reads, and OUT one that every node writes.
# --threads T: OMP_NUM_THREADS and --cpus-per-task of each task (default 1). --at-once M: at most M
# tasks run at once (default: as many as the cluster gives). --timeout SECONDS: each task's run
# gets SIGTERM after it, as with the local runner. SBATCH_OPTION...: given to sbatch as they are
# (--partition, --time, --mem, ...).
# Without --wait it prints the job's number; when the array has ended,
# `bash tools/run_many/run_many.sh --summary OUT` prints the table.
#
# Exit code: with --wait, the local runner's (0 when every calculation ended with 0 and its
# results, 1 when one did not, 2 when nothing was submitted or squeue failed 30 times in a row);
# without, 0 once submitted, 2 when nothing was.
set -uo pipefail
unset CDPATH
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
runner=$(cd -- "$here/../run_many" && pwd)
source "$runner/calculations.sh"

usage='usage: bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--timeout SECONDS] [--program PATH] LIST OUT [SBATCH_OPTION...]'
wait= threads=1 at_once= timeout= program=$here/../../build/ProtonPencilBeam/ProtonPencilBeam
ppb_parse_options "$usage" "threads at-once timeout program" "wait" "$@"
set -- "${ppb_arguments[@]}"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
list=$1
ppb_absolute_path out "$2"
ppb_absolute_path program "$program"
shift 2
ppb_whole_number --threads "$threads" || exit 2
[ -z "$at_once" ] || ppb_whole_number --at-once "$at_once" || exit 2
[ -z "$timeout" ] || ppb_whole_number --timeout "$timeout" || exit 2
# Slurm reads --output as a pattern: "%%" stands for a "%" of the name, and a name with a
# backslash is not read as a pattern at all, so that "%a" would no longer give each task its file.
if [[ $out == *\\* ]]; then
  ppb_escape shown "$out"
  echo "the output folder $shown holds a backslash, which Slurm's --output cannot take: choose another name" >&2
  exit 2
fi
command -v sbatch >/dev/null || { echo "no sbatch on this machine: Slurm's client commands are missing" >&2; exit 2; }

count=$(ppb_prepare "$list" "$out" "$program" "$threads" "$timeout") || exit 2
mkdir -p -- "$out/slurm"
job=$(sbatch --parsable --array="1-$count${at_once:+%$at_once}" --cpus-per-task="$threads" \
  --output="${out//'%'/%%}/slurm/task-%a.out" "$@" "$here/run_array.sbatch" "$out" "$runner/run_one.sh")
submitted=$?
# --parsable prints the job number, and the cluster's name after a ';' where there are several.
job=${job%%;*}
if [ "$submitted" -ne 0 ] || [[ ! $job =~ ^[0-9]+$ ]]; then
  echo "sbatch submitted nothing (exit code $submitted)" >&2
  exit 2
fi
echo "$job" >"$out/slurm/job"
ppb_escape shown "$out/runs"
echo "job $job: $count tasks, one a calculation; results in $shown"
summary_command=$(printf 'bash tools/run_many/run_many.sh --summary %q' "$out")
if [ -z "$wait" ]; then
  echo "when it has ended: $summary_command"
  exit 0
fi
# Until the controller no longer lists the array. A controller out of reach for a moment is asked
# again, but not for ever: one gone for good would keep this waiting. One that has forgotten the
# job (long ended) answers that the job number is not valid.
failures=0
while :; do
  listing=$(squeue -h -j "$job" -o %i 2>&1)
  listed=$?
  if [ "$listed" -eq 0 ]; then
    failures=0
    [ -z "$listing" ] && break
  else
    [[ $listing == *"Invalid job id"* ]] && break
    failures=$((failures + 1))
    if [ "$failures" -ge 30 ]; then
      ppb_escape listing "${listing##*$'\n'}"
      echo "squeue failed 30 times in a row, for a minute at least (last: $listing): the controller is out of reach." >&2
      echo "The array may still run; when it has ended: $summary_command" >&2
      exit 2
    fi
  fi
  sleep 2
done
ppb_summarize "$out"
