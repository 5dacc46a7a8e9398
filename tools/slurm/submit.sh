#!/usr/bin/env bash
# Runs a list of calculations as a Slurm job array, one task a calculation (see
# docs/running-many.md): lays out OUT as the local runner does, submits run_array.sbatch over it
# and, with --wait, waits for the array's end and prints the table of how each ended.
#
#   bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--program PATH] LIST OUT [SBATCH_OPTION...]
#
# LIST and OUT as for tools/run_many/run_many.sh; the program, the requests, the data they name and
# OUT must lie on a file system that every node reads, and OUT one that every node writes.
# --threads T: OMP_NUM_THREADS and --cpus-per-task of each task (default 1). --at-once M: at most M
# tasks run at once (default: as many as the cluster gives). SBATCH_OPTION...: given to sbatch as
# they are (--partition, --time, --mem, ...).
# Without --wait it prints the job's number; when the array has ended,
# `bash tools/run_many/run_many.sh --summary OUT` prints the table.
#
# Exit code: with --wait, the local runner's (0 when every calculation ended with 0 and its
# results, 1 when one did not, 2 when nothing was submitted); without, 0 once submitted, 2 when
# nothing was.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$(cd "$here/../run_many" && pwd)
source "$runner/calculations.sh"

usage='usage: bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--program PATH] LIST OUT [SBATCH_OPTION...]'
wait= threads=1 at_once= program=$here/../../build/ProtonPencilBeam/ProtonPencilBeam
ppb_parse_options "$usage" "threads at-once program" "wait" "$@"
set -- "${ppb_arguments[@]}"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
list=$1 out=$(ppb_absolute_path "$2")
shift 2
case $at_once in '' | [1-9] | [1-9]*[0-9]) ;; *) echo "--at-once takes a whole number from 1 up, not '$at_once'" >&2; exit 2 ;; esac
command -v sbatch >/dev/null || { echo "no sbatch on this machine: Slurm's client commands are missing" >&2; exit 2; }

count=$(ppb_prepare "$list" "$out" "$(ppb_absolute_path "$program")" "$threads") || exit 2
mkdir -p "$out/slurm"
job=$(sbatch --parsable --array="1-$count${at_once:+%$at_once}" --cpus-per-task="$threads" \
  --output="$out/slurm/task-%a.out" "$@" "$here/run_array.sbatch" "$out" "$runner/run_one.sh")
submitted=$?
# --parsable prints the job number, and the cluster's name after a ';' where there are several.
job=${job%%;*}
if [ "$submitted" -ne 0 ] || [ -z "$job" ]; then
  echo "sbatch submitted nothing (exit code $submitted)" >&2
  exit 2
fi
echo "$job" >"$out/slurm/job"
echo "job $job: $count tasks, one a calculation; results in $out/runs"
if [ -z "$wait" ]; then
  echo "when it has ended: bash tools/run_many/run_many.sh --summary $out"
  exit 0
fi
# Until the controller no longer lists the array. A controller out of reach for a moment is asked
# again; one that has forgotten the job (long ended) answers that the job number is not valid.
while :; do
  listing=$(squeue -h -j "$job" -o %i 2>&1)
  listed=$?
  [ "$listed" -eq 0 ] && [ -z "$listing" ] && break
  [[ $listing == *"Invalid job id"* ]] && break
  sleep 2
done
ppb_summarize "$out"
