#!/bin/bash
#SBATCH --job-name=ppb
#SBATCH --ntasks=1
# One task of a job array runs one calculation: line SLURM_ARRAY_TASK_ID of OUT/calculations.tsv,
# through the runner's per-run step (ppbdose.run_many --run N), in a work folder on the node's local
# disk (PPB_SCRATCH, else the TMPDIR the cluster gives the job); its results, output and summary row
# are moved to OUT/runs/N, on the file system the caller reads (results that cannot be moved stay
# in the work folder, which the row names). A task run again (requeued) sets the files of its
# earlier attempt aside in OUT/runs/N/attempt-K. submit.sh lays out OUT and submits.
#
#   sbatch --array=1-COUNT run_array.sbatch OUT LAUNCHER
#
# LAUNCHER is tools/run_many/python.sh of the tree that submit.sh belongs to, which also finds the
# package beside it: Slurm runs a copy of this script from its own spool folder, so the script
# cannot find its neighbours by its own path. The step takes this shell's place (exec), so that the
# signals Slurm sends to the batch shell (--signal=B:..., the cancel) reach the process that keeps
# the books.
out=$1 launcher=$2
scratch=${PPB_SCRATCH:-${TMPDIR:-}}
. "$launcher"
ppb_python "${launcher%/*}/../../python" ppbdose.run_many --run "$SLURM_ARRAY_TASK_ID" ${scratch:+--scratch "$scratch"} -- "$out"
