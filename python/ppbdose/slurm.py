"""A list of calculations as a Slurm job array, one task a calculation (see docs/running-many.md;
the code is ppbdose.runner.slurm).

    python3 -m ppbdose.slurm --batch-script PATH --launcher PATH [--wait] [--threads T] [--at-once M]
        [--timeout SECONDS] [--program PATH] [--remove-failed-results] LIST OUT [SBATCH_OPTION...]
"""
if __name__ == "__main__":
    from .runner import command
    command.run("submit", "ppbdose.runner.slurm", keep_ignored=True)
