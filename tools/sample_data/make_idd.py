#!/usr/bin/env python3
"""Writes the measured-IDD folder of the sample treatment machine.

One JSON file per nominal energy (70 to 230 MeV in steps of 10 MeV) under
data/machines/<machine>/meas/, each an integral depth-dose curve of a proton
pencil beam in water as a scanned-beam commissioning would measure it with a
large-area chamber.

The physics, all of it in water at 1 g/cm3:
  * stopping power along the path: a proton of CSDA residual range r has the
    energy E(r) of the water table (log-log interpolation between its rows);
    the energy it deposits in a slab is the energy difference across the slab,
    so the Bragg singularity at r -> 0 is integrated exactly;
  * nuclear fluence loss (Bortfeld 1997): the primary fluence falls linearly,
    by beta = 0.012 per cm of residual range, and a fraction gamma = 0.6 of the
    energy released in nuclear interactions is deposited locally;
  * range straggling: the ranges of the protons are Gaussian around the mean
    range, with the straggling width 0.012 R^0.935 (R and width in cm) and the
    beam's energy spread carried through dR/dE, added in quadrature. The
    spread is that of a degraded cyclotron beam: relatively widest at the
    lowest energy (1.4 % at 70 MeV) and narrowing to 0.5 % at 230 MeV, which
    gives peak-to-entrance ratios falling from about 4.4 to 3.5.

The mean range of each beam is tuned so that the curve's distal 80 % depth,
read from the written points the way the folder reader reads it, equals the
water CSDA range of the nominal energy; the effective energy of every curve is
therefore its nominal energy up to the table's interpolation.

Doses are written relative to a peak of 100; DoseScalingFactor is the ratio of
the model's absolute integral dose at the calibration depth (MeV mm2/g per
proton) to the water stopping power at the residual energy there, so that the
reader's calibration restores absolute doses per proton.

Another machine's curves, e.g. one whose energies reach beyond the sample's:
make_idd.py --energies 300 310 320 330 --out DIR. Beyond 70 to 230 MeV the relative
energy spread stays at that of the nearer end.

Usage: make_idd.py [--water TSV] [--out DIR] [--energies MEV...]
"""

import argparse
import bisect
import json
import math
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_WATER = os.path.join(REPO, "data", "reference", "water-liquid-proton-range.tsv")
DEFAULT_OUT = os.path.join(REPO, "data", "machines", "SampleMachine", "meas")

NOMINAL_ENERGIES = range(70, 231, 10)  # MeV
CALIBRATION_DEPTH = 20.0  # mm
BETA = 0.0012  # primary fluence loss per mm of residual range
GAMMA = 0.6  # locally deposited fraction of the nuclear energy release
# One standard deviation of the beam energy, relative to it, at the lowest and highest energy.
ENERGY_SPREAD_LOW = (70.0, 0.014)
ENERGY_SPREAD_HIGH = (230.0, 0.005)
WATER_DENSITY = 0.001  # g/mm3


class WaterTable:
    """Energy, total mass stopping power and CSDA range of protons in water."""

    def __init__(self, path):
        rows = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#") or line[0].isalpha():
                    continue
                e, s, r = (float(v) for v in line.split()[:3])
                rows.append((e, s * 100.0, r * 10.0))  # MeV, MeV mm2/g, mm at 1 g/cm3
        rows.sort()
        self.log_e = [math.log(e) for e, _, _ in rows]
        self.log_s = [math.log(s) for _, s, _ in rows]
        self.log_r = [math.log(r) for _, _, r in rows]

    @staticmethod
    def _loglog(xs, ys, x):
        lx = math.log(x)
        i = bisect.bisect_right(xs, lx) - 1
        i = min(max(i, 0), len(xs) - 2)
        t = (lx - xs[i]) / (xs[i + 1] - xs[i])
        return math.exp(ys[i] + t * (ys[i + 1] - ys[i]))

    def range_mm(self, energy):
        return self._loglog(self.log_e, self.log_r, energy)

    def energy(self, range_mm):
        if range_mm <= 0.0:
            return 0.0
        return self._loglog(self.log_r, self.log_e, range_mm)

    def stopping_power(self, energy):
        return self._loglog(self.log_e, self.log_s, energy)


def energy_spread(nominal):
    """One standard deviation of the beam energy, MeV; its ratio to the energy falls linearly
    between the two given energies and stays at the nearer one's beyond them."""
    (e0, s0), (e1, s1) = ENERGY_SPREAD_LOW, ENERGY_SPREAD_HIGH
    fraction = min(max((nominal - e0) / (e1 - e0), 0.0), 1.0)
    return (s0 + (s1 - s0) * fraction) * nominal


def straggling_sigma(table, nominal, mean_range):
    straggling = 0.12 * (mean_range / 10.0) ** 0.935  # mm
    drde = (table.range_mm(nominal * 1.001) - table.range_mm(nominal * 0.999)) / (nominal * 0.002)
    return math.hypot(straggling, energy_spread(nominal) * drde)


def residual_range_cells(table, r_max, width):
    """Cells of residual range with the integral of the mono-energetic depth dose over each."""
    cells = []
    n = int(math.ceil(r_max / width))
    e_low = 0.0
    for j in range(n):
        r0, r1 = j * width, (j + 1) * width
        e_high = table.energy(r1)
        rm = 0.5 * (r0 + r1)
        electronic = (e_high - e_low) / WATER_DENSITY * (1.0 + BETA * rm)
        nuclear = GAMMA * BETA * table.energy(rm) / WATER_DENSITY * width
        cells.append((rm, electronic + nuclear))
        e_low = e_high
    return cells


def depth_dose(table, mean_range, sigma, depths):
    """Absolute integral depth dose (MeV mm2/g per incident proton) at the given depths."""
    width = sigma / 25.0
    reach = 7.0 * sigma
    cells = residual_range_cells(table, mean_range + reach, width)
    norm = 1.0 / (sigma * math.sqrt(2.0 * math.pi))
    doses = []
    for z in depths:
        # only ranges R = z + r within the Gaussian's reach contribute
        lo = max(0, int((mean_range - reach - z) / width) - 1)
        hi = min(len(cells), int((mean_range + reach - z) / width) + 2)
        total = 0.0
        for rm, g in cells[lo:hi]:
            big_r = z + rm
            u = (big_r - mean_range) / sigma
            total += norm * math.exp(-0.5 * u * u) * g / (1.0 + BETA * big_r)
        doses.append(total)
    return doses


def sample_depths(target_range, sigma):
    """Coarse steps on the plateau, fine steps over the peak and the distal fall-off."""
    fine_from = max(0.0, target_range - 10.0 * sigma - 10.0)
    end = target_range + 6.0 * sigma
    depths = []
    z = 0.0
    while z < fine_from:
        depths.append(z)
        z += 1.0
    z = fine_from
    step = 0.1 if sigma < 1.5 else 0.25
    while z <= end:
        depths.append(round(z, 3))
        z += step
    return depths


def r80(points):
    """Distal 80 % depth read the way the folder reader's effective-energy step reads it."""
    peak = max(range(len(points)), key=lambda i: (points[i][1], -i))
    level = 0.8 * points[peak][1]
    for i in range(peak, len(points)):
        if points[i][1] < level:
            (d0, v0), (d1, v1) = points[i - 1], points[i]
            return d0 + (d1 - d0) * (level - v0) / (v1 - v0)
    raise ValueError("curve does not fall below 80 % of its peak")


def make_curve(table, nominal):
    target = table.range_mm(nominal)
    sigma = straggling_sigma(table, nominal, target)
    depths = sample_depths(target, sigma)
    mean_range = target
    for _ in range(8):
        absolute = depth_dose(table, mean_range, sigma, depths)
        peak = max(absolute)
        relative = [float("%.6g" % (100.0 * d / peak)) for d in absolute]
        points = list(zip(depths, relative))
        miss = target - r80(points)
        if abs(miss) < 1e-5:
            break
        mean_range += miss
    else:
        raise RuntimeError("distal 80 %% depth of %g MeV did not converge" % nominal)

    calibration = depth_dose(table, mean_range, sigma, [CALIBRATION_DEPTH])[0]
    residual_energy = table.energy(target - CALIBRATION_DEPTH)
    scaling = calibration / table.stopping_power(residual_energy)
    effective = table.energy(r80(points))
    if abs(effective - nominal) > 0.05:
        raise RuntimeError("effective energy %g of %g MeV is off" % (effective, nominal))
    return points, scaling, sigma


def write_file(path, nominal, points, scaling):
    document = {
        "Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "1.0"},
        "Environment": {"DoseEngine": "Quorivant"},
        "Measurement": {"CalibrationDepth": CALIBRATION_DEPTH},
        "NominalEnergy": float(nominal),
        "DoseScalingFactor": float("%.6g" % scaling),
        "MeasuredDepthDoses": [{"Depth": d, "Dose": v} for d, v in points],
    }
    points_text = ",\n".join("  " + json.dumps(p) for p in document.pop("MeasuredDepthDoses"))
    text = json.dumps(document, indent=1)
    text = text[:-2] + ',\n "MeasuredDepthDoses": [\n' + points_text + "\n ]\n}\n"
    json.loads(text)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--water", default=DEFAULT_WATER, help="water table: energy, stopping power, CSDA range")
    parser.add_argument("--out", default=DEFAULT_OUT, help="the machine's meas folder")
    parser.add_argument("--energies", type=int, nargs="+", default=list(NOMINAL_ENERGIES),
                        help="nominal energies of the curves, MeV (default: 70 to 230 in steps of 10)")
    args = parser.parse_args()

    table = WaterTable(args.water)
    os.makedirs(args.out, exist_ok=True)
    for nominal in args.energies:
        points, scaling, sigma = make_curve(table, nominal)
        name = os.path.join(args.out, "IDD_%03dMeV.json" % nominal)
        write_file(name, nominal, points, scaling)
        print("%s: %d points, range %.2f mm, sigma %.2f mm, scaling %.5f"
              % (os.path.basename(name), len(points), table.range_mm(nominal), sigma, scaling))
    return 0


if __name__ == "__main__":
    sys.exit(main())
