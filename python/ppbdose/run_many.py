"""The runner of many calculations, on Python's standard library alone (see docs/running-many.md;
the code is the package ppbdose.runner).

    python3 -m ppbdose.run_many [--jobs N] [--threads T] [--timeout SECONDS] [--program PATH]
                                [--scratch DIR] [--remove-failed-results] LIST OUT
    python3 -m ppbdose.run_many --summary OUT
    python3 -m ppbdose.run_many --run N [--scratch DIR] OUT

The first form lays out OUT for the calculations of LIST, runs them N at a time, each through a
per-run step of its own, prints a line as each ends and the table of how each ended. The second
prints (and writes) the table of an output folder whose runs have ended, from their rows. The
third is the per-run step: it runs calculation N of a laid-out OUT, as every task of a Slurm job
array does, and leaves the results, output.log and the row in OUT/runs/N.
"""
import sys

if __name__ == "__main__":
    from .runner import command
    command.run("the runner", "ppbdose.runner.runner", keep_ignored=sys.argv[1:2] != ["--run"])
