#!/usr/bin/env bash
# Runs a list of calculations as a Slurm job array, one task a calculation (see
# docs/running-many.md): ppbdose.slurm of this tree lays out OUT as the local runner does, submits
# run_array.sbatch over it and, with --wait, waits for the array's end and prints the table of how
# each ended. The program is this tree's build unless --program names one.
#
#   bash tools/slurm/submit.sh [--wait] [--threads T] [--at-once M] [--timeout SECONDS] [--program PATH] [--remove-failed-results] LIST OUT [SBATCH_OPTION...]
#
# Exit code: with --wait, the local runner's (0 when every calculation ended with 0 and its
# results, 1 when one did not); 2 when nothing was submitted; 3 when the wait ended before the
# array did (squeue missing or failing, or a stop signal): the array goes on. Without --wait, 0
# once submitted.
case ${BASH_SOURCE[0]} in
  */*) here=${BASH_SOURCE[0]%/*} ;;
  *) here=. ;;
esac
. "$here/../run_many/python.sh"
ppb_python "$here/../../python" ppbdose.slurm --batch-script "$here/run_array.sbatch" \
  --launcher "$here/../run_many/python.sh" --program "$here/../../build/ProtonPencilBeam/ProtonPencilBeam" "$@"
