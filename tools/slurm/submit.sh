#!/usr/bin/env bash
# Runs a list of calculations as a Slurm job array, one task a calculation (see
# docs/running-many.md): ppbdose.slurm of this tree lays out OUT as the local runner does, submits
# run_array.sbatch over it and, with --wait, waits for the array's end and prints the table of how
# each ended. The program is this tree's build unless --program names one.
#
#   bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--timeout SECONDS] [--program PATH] [--remove-failed-results] LIST OUT [SBATCH_OPTION...]
#
# Exit code: with --wait, the local runner's (0 when every calculation ended with 0 and its
# results, 1 when one did not, 2 when nothing was submitted or squeue failed 30 times in a row);
# without, 0 once submitted, 2 when nothing was.
case ${BASH_SOURCE[0]} in
  */*) here=${BASH_SOURCE[0]%/*} ;;
  *) here=. ;;
esac
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" -P -c 'import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); runpy.run_module("ppbdose.slurm", run_name="__main__", alter_sys=True)' \
  "$here/../../python" --batch-script "$here/run_array.sbatch" \
  --program "$here/../../build/ProtonPencilBeam/ProtonPencilBeam" "$@"
