"""The runner of many calculations and its Slurm job array, on Python's standard library alone (see
docs/running-many.md). One module an idea:

- ``stops``: the stop signals, held from a process's first instructions;
- ``console``: the runner's own lines, which never hold it up;
- ``names``: how names are escaped wherever they are shown;
- ``options``: command lines;
- ``files``: files written whole and durably, results moved;
- ``outfolder``: the list of calculations and the output folder laid out for it;
- ``table``: the rows and the table of how each calculation ended;
- ``processes``: the program's process group, followed, stopped and ended whole;
- ``step``: the per-run step, which runs one calculation and writes its row;
- ``runner``: the runner, which runs a list through its steps on one machine;
- ``slurm``: the list as a Slurm job array.

``ppbdose.run_many`` and ``ppbdose.slurm`` are the commands.
"""
