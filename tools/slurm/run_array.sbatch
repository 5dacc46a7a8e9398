#!/bin/bash
#SBATCH --job-name=ppb
#SBATCH --ntasks=1
# One task of a job array runs one calculation: line SLURM_ARRAY_TASK_ID of OUT/calculations.tsv,
# through the same script as the local runner, in a work folder on the node's local disk
# (PPB_SCRATCH, else the TMPDIR the cluster gives the job); its results, output and summary row
# are moved to OUT/runs/N, on the file system the caller reads (results that cannot be moved stay
# in the work folder, which the row names). submit.sh lays out OUT and submits.
#
#   sbatch --array=1-COUNT run_array.sbatch OUT RUN_ONE
#
# RUN_ONE is the path of tools/run_many/run_one.sh: Slurm runs a copy of this script from its own
# spool folder, so the script cannot find its neighbours by its own path.
out=$1 run_one=$2
scratch=${PPB_SCRATCH:-${TMPDIR:-}}
exec bash "$run_one" ${scratch:+--scratch "$scratch"} "$out" "$SLURM_ARRAY_TASK_ID"
