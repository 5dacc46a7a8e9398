"""Time of ppbdose.read_beam_dose on a beam-dose result of about 25 MB (5 million voxels, one float
each, as the program writes them), beside the parse of the same bytes alone and the turning of the
parsed values into a numpy array, each the best of --repeat runs. Peak resident memory of the
reader: one read in a process of its own, its VmHWM (the high-water mark of its own memory map,
which getrusage would mix with the parent's at the time of the fork).

    PYTHONPATH=build/python python3 bench/read_beam_dose.py [--voxels NX NY NZ] [--repeat N]

The package is the one that PYTHONPATH names: run it once with this build's and once with an older
build's (or a folder holding an older results.py beside this build's modules) to compare them.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from ppbdose import contracts, read_beam_dose


def beam_result(path, size):
    """A beam-dose result over a grid of the given size, with a dose in every voxel."""
    message = contracts.ProtonBeamDoses(PrimaryDosimeterUnit=contracts.MonitorUnits)
    message.BeamIdentifications.add(BeamNumber=1)
    grid = message.RelativeBeamDoses.UniformPointGrid
    nx, ny, nz = size
    for name, first, stride in zip("XYZ", (-100.0, -100.0, -100.0), (1, nx, nx * ny)):
        setattr(grid.FirstPoint, name, first)
        setattr(grid.GridSpacing, name, 2.0)
        setattr(grid.GridStride, name, stride)
    grid.GridSize.X, grid.GridSize.Y, grid.GridSize.Z = size
    values = np.random.default_rng(1).random(nx * ny * nz, dtype=np.float32)
    message.RelativeBeamDoses.RelativeBeamDoseValues.Value.extend(values.tolist())
    with open(path, "wb") as file:
        file.write(message.SerializeToString())


def best(repeat, work):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--voxels", type=int, nargs=3, default=(200, 200, 125), metavar=("NX", "NY", "NZ"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peak-of", help=argparse.SUPPRESS)  # the child that measures one read's peak
    arguments = parser.parse_args()
    if arguments.peak_of:
        read_beam_dose(arguments.peak_of)
        with open("/proc/self/status") as status:
            print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "beam.pb")
        beam_result(path, tuple(arguments.voxels))
        with open(path, "rb") as file:
            data = file.read()
        parsed = contracts.ProtonBeamDoses.FromString(data)
        values = parsed.RelativeBeamDoses.RelativeBeamDoseValues.Value
        rows = [
            ("read_beam_dose", best(arguments.repeat, lambda: read_beam_dose(path))),
            ("parse alone (ProtonBeamDoses.FromString)", best(arguments.repeat,
                                                                lambda: contracts.ProtonBeamDoses.FromString(data))),
            ("the parsed values to numpy, np.array", best(arguments.repeat,
                                                             lambda: np.array(values, dtype=np.float32))),
            ("the parsed values to numpy, np.fromiter", best(arguments.repeat, lambda: np.fromiter(
                values, dtype=np.float32, count=len(values)))),
        ]
        del parsed, values, data
        peak_kb = int(subprocess.run([sys.executable, __file__, "--peak-of", path], check=True, capture_output=True,
                                     text=True).stdout)
        print(f"beam-dose result of {os.path.getsize(path) / 1e6:.1f} MB, {np.prod(arguments.voxels)} voxels; "
              f"package {os.path.dirname(contracts.__file__)}; best of {arguments.repeat}")
        for name, seconds in rows:
            print(f"{name:50} {seconds:8.3f} s")
        print(f"{'peak resident memory of one read_beam_dose':50} {peak_kb / 1024:8.0f} MB")


if __name__ == "__main__":
    main()
