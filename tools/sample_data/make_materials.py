#!/usr/bin/env python3
"""Writes the sample material data location and the built-in liquid-water table.

Outputs (paths relative to the repository root):
  data/materials/materials_List.txt          count, then Water, the further materials, Air
  data/materials/PencilBeam/<name>.txt       one stopping-power and range table per material
  data/materials/MassDensityToMaterial.json  mass density (g/cm3) to material thresholds
  physics/BuiltInWaterTable.cpp              the liquid-water rows compiled into the engine

Table file format (read by physics::ICRU_Data): the description on the first line,
then density (g/cm3), radiation length (g/cm2), the number of rows N, and N rows of
kinetic energy (MeV), electronic, nuclear and total mass stopping power (MeV cm2/g),
CSDA range (g/cm2) and detour factor.

Where the numbers come from:
  * Water: the reference figures (total stopping power and CSDA range) of
    data/reference/water-liquid-proton-range.tsv. The one energy missing there,
    22.5 MeV, gets both values by log-log interpolation between 20 and 25 MeV,
    the interpolation the engine itself applies to the table.
  * Nuclear stopping power: the universal (Ziegler-Biersack-Littmark) nuclear
    stopping, summed over the elements by mass fraction (Bragg additivity), times
    a correction factor that runs as a power of the energy and makes water agree
    with the two published rows of the reference file (0.001 and 100 MeV).
  * Electronic stopping power of water: total minus nuclear.
  * Electronic stopping power of the other materials: water's, times the ratio of
    the Bethe formula (without shell and density corrections) for the material to
    that for water, each with its mean excitation energy I and electron density
    Z/A. Below 1 MeV the Bethe formula no longer holds, so the ratio is kept at its
    1 MeV value. Up to 1000 MeV the density effect changes the ratio by well under
    a per cent for these materials, so it is left out.
  * Total stopping power: electronic plus nuclear (water: the reference figure).
  * CSDA range of the other materials: the integral of 1/S over energy, with S a
    power law between neighbouring rows (exact integral per interval), starting at
    the lowest energy from water's range scaled by the stopping-power ratio there.
  * Detour factor: projected over CSDA range from the mean cosine of the direction,
    exp(-integral of ds / lambda_tr), with the transport mean free path lambda_tr of
    screened (Moliere) Rutherford scattering on the nuclei of the material; the
    deficit 1 - d is then scaled by a power-law factor that makes water agree
    with the two published rows.
  * Radiation lengths: the Tsai formula of the Review of Particle Physics per
    element, combined by mass fraction (water: the reference file's 36.08 g/cm2).

The data set's energy grid is the reference grid from 0.001 MeV to 1000 MeV; the
built-in table keeps all 133 energies up to 10000 MeV.

Usage: make_materials.py [--out REPO_ROOT]
"""

import argparse
import json
import math
import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REFERENCE = os.path.join("data", "reference", "water-liquid-proton-range.tsv")

PROTON_MASS = 938.272088  # MeV
ELECTRON_MASS = 0.51099895  # MeV
AVOGADRO = 6.02214076e23
E_SQUARED = 1.439964548e-13  # MeV cm
HBAR_C = 197.3269804e-13  # MeV cm
BOHR_RADIUS = 0.529177211e-8  # cm
ALPHA = 1.0 / 137.035999
BETHE_K = 0.307075  # MeV cm2/mol

ATOMIC_MASS = {1: 1.00794, 6: 12.0107, 7: 14.0067, 8: 15.9994, 11: 22.98977, 12: 24.305,
               15: 30.973762, 16: 32.065, 17: 35.453, 18: 39.948, 19: 39.0983, 20: 40.078,
               26: 55.845, 30: 65.38}

# name in the list, description, density g/cm3, I eV, composition {Z: mass fraction}
# (ICRU Report 37/44 and NIST compositions; lung at its inflated density).
WATER = ("Water", "Water, Liquid", 1.0, 75.0, {1: 0.111894, 8: 0.888106})
MATERIALS = [
    WATER,
    ("PMMA", "Polymethyl Methacrylate (PMMA)", 1.19, 74.0,
     {1: 0.080538, 6: 0.599848, 8: 0.319614}),
    ("Lexan", "Polycarbonate (Lexan)", 1.20, 73.1,
     {1: 0.055491, 6: 0.755751, 8: 0.188758}),
    ("Lung", "Lung, Inflated (ICRP composition)", 0.26, 75.3,
     {1: 0.101278, 6: 0.102310, 7: 0.028650, 8: 0.757072, 11: 0.001840, 12: 0.000730,
      15: 0.000800, 16: 0.002250, 17: 0.002660, 19: 0.001940, 20: 0.000090, 26: 0.000370,
      30: 0.000010}),
    ("Adipose", "Adipose Tissue (ICRP)", 0.92, 63.2,
     {1: 0.119477, 6: 0.637240, 7: 0.007970, 8: 0.232333, 11: 0.000500, 12: 0.000020,
      15: 0.000160, 16: 0.000730, 17: 0.001190, 19: 0.000320, 20: 0.000020, 26: 0.000020,
      30: 0.000020}),
    ("Muscle", "Muscle, Skeletal (ICRP)", 1.04, 75.3,
     {1: 0.100637, 6: 0.107830, 7: 0.027680, 8: 0.754773, 11: 0.000750, 12: 0.000190,
      15: 0.001800, 16: 0.002410, 17: 0.000790, 19: 0.003020, 20: 0.000030, 26: 0.000040,
      30: 0.000050}),
    ("CorticalBone", "Bone, Cortical (ICRP)", 1.85, 106.4,
     {1: 0.047234, 6: 0.144330, 7: 0.041990, 8: 0.446096, 12: 0.002200, 15: 0.104970,
      16: 0.003150, 20: 0.209930, 30: 0.000100}),
    ("Air", "Air, Dry (near sea level)", 1.20479e-3, 85.7,
     {6: 0.000124, 7: 0.755268, 8: 0.231781, 18: 0.012827}),
]

# Threshold mass densities in g/cm3: a density takes the material of the last
# threshold at or below it. Inflated lung reads 0.1 to 0.3 g/cm3 on CT, so the air/lung
# threshold lies well below it: lung taken for outside air would receive no dose and cut rays.
DENSITY_THRESHOLDS = [("Air", 0.0), ("Lung", 0.05), ("Adipose", 0.85), ("Water", 0.985),
                      ("Muscle", 1.025), ("CorticalBone", 1.25)]

DATA_SET_MAX_ENERGY = 1000.0
BETHE_LOWEST_ENERGY = 1.0


def first_number(text):
    for token in text.split():
        try:
            return float(token)
        except ValueError:
            pass
    raise ValueError("no number in: " + text)


def read_reference(path):
    """Rows of (energy, total stopping power, CSDA range), the published full rows
    {energy: (electronic, nuclear, total, CSDA range, detour)}, density and radiation length."""
    rows, full, constants = [], {}, {}
    with open(path) as stream:
        for line in stream:
            if line.startswith("#") and " MeV:" in line:
                energy, rest = line.lstrip("# ").split(" MeV:")
                full[float(energy)] = tuple(first_number(part) for part in rest.split(","))
            elif line.startswith("# density"):
                density, radiation = line[1:].split(",")
                constants = {"density": first_number(density), "radiation": first_number(radiation)}
            elif line[:1].isdigit():
                energy, total, csda = (float(x) for x in line.split("\t"))
                rows.append((energy, total, csda))
    return rows, full, constants


def loglog(x, x0, y0, x1, y1):
    return y0 * (y1 / y0) ** (math.log(x / x0) / math.log(x1 / x0))


def with_missing_row(rows, energy):
    """Inserts the row of a missing energy by log-log interpolation of its neighbours."""
    if any(abs(e - energy) < 1e-12 for e, _, _ in rows):
        return rows
    i = next(k for k, (e, _, _) in enumerate(rows) if e > energy)
    (e0, s0, r0), (e1, s1, r1) = rows[i - 1], rows[i]
    return rows[:i] + [(energy, loglog(energy, e0, s0, e1, s1), loglog(energy, e0, r0, e1, r1))] + rows[i:]


def normalised(composition):
    total = sum(composition.values())
    return [(z, ATOMIC_MASS[z], w / total) for z, w in sorted(composition.items())]


def momentum_times_velocity(energy):
    return energy * (energy + 2 * PROTON_MASS) / (energy + PROTON_MASS)


def zbl_nuclear(energy, elements):
    """Universal nuclear stopping of a proton, MeV cm2/g."""
    m1 = 1.00728
    total = 0.0
    for z, a, w in elements:
        screen = m1 + a, 1.0 + z ** 0.23
        eps = 32.53 * a * energy * 1e3 / (z * screen[0] * screen[1])
        if eps <= 30:
            reduced = math.log(1 + 1.1383 * eps) / (2 * (eps + 0.01321 * eps ** 0.21226 + 0.19593 * eps ** 0.5))
        else:
            reduced = math.log(eps) / (2 * eps)
        cross_section = 8.462e-15 * z * m1 * reduced / (screen[0] * screen[1])  # eV cm2
        total += w * AVOGADRO / a * cross_section * 1e-6
    return total


def bethe(energy, elements, mean_excitation_ev):
    """Bethe electronic mass stopping power, MeV cm2/g, without shell or density terms."""
    gamma = 1 + energy / PROTON_MASS
    beta2 = 1 - 1 / gamma ** 2
    ratio = ELECTRON_MASS / PROTON_MASS
    w2 = 2 * ELECTRON_MASS * beta2 * gamma ** 2
    t_max = w2 / (1 + 2 * gamma * ratio + ratio ** 2)
    z_over_a = sum(w * z / a for z, a, w in elements)
    i_mev = mean_excitation_ev * 1e-6
    return BETHE_K * z_over_a / beta2 * (0.5 * math.log(w2 * t_max / i_mev ** 2) - beta2)


def inverse_transport_length(energy, elements):
    """1/lambda_tr (cm2/g) of screened Rutherford scattering on the nuclei."""
    p = math.sqrt(energy * (energy + 2 * PROTON_MASS))
    beta = p / (energy + PROTON_MASS)
    total = 0.0
    for z, a, w in elements:
        chi0 = HBAR_C / (p * 0.88534 * BOHR_RADIUS * z ** (-1.0 / 3.0))
        eta = chi0 ** 2 / 4 * (1.13 + 3.76 * (ALPHA * z / beta) ** 2)
        sigma = 2 * math.pi * z * z * (E_SQUARED / (p * beta)) ** 2 * (math.log(1 + 1 / eta) - 1 / (1 + eta))
        total += w * AVOGADRO / a * sigma
    return total


def stopping_at(energy, energies, stopping):
    """Log-log interpolation of the table; below it S grows as sqrt(E) (velocity-proportional)."""
    if energy <= energies[0]:
        return stopping[0] * math.sqrt(energy / energies[0])
    for k in range(len(energies) - 1):
        if energy <= energies[k + 1]:
            return loglog(energy, energies[k], stopping[k], energies[k + 1], stopping[k + 1])
    return stopping[-1]


def model_detour_factors(energies, stopping, elements, steps=3000):
    """Projected range over path length for each start energy, by the transport mean free path."""
    factors = []
    lowest = 1e-7
    for start in energies:
        grid = [math.exp(math.log(lowest) + (math.log(start) - math.log(lowest)) * k / steps) for k in range(steps + 1)]
        phase, projected, path = 0.0, 0.0, 0.0
        for k in range(steps, 0, -1):
            middle = math.sqrt(grid[k] * grid[k - 1])
            step = (grid[k] - grid[k - 1]) / stopping_at(middle, energies, stopping)
            kappa = inverse_transport_length(middle, elements) * step
            projected += math.exp(-(phase + kappa / 2)) * step
            path += step
            phase += kappa
        factors.append(projected / path)
    return factors


def csda_ranges(energies, stopping, first_range):
    """Integral of dE / S with S a power law between neighbouring rows."""
    ranges = [first_range]
    for k in range(len(energies) - 1):
        e0, e1, s0 = energies[k], energies[k + 1], stopping[k]
        slope = math.log(stopping[k + 1] / s0) / math.log(e1 / e0)
        if abs(1 - slope) < 1e-12:
            segment = e0 / s0 * math.log(e1 / e0)
        else:
            segment = e0 / (s0 * (1 - slope)) * ((e1 / e0) ** (1 - slope) - 1)
        ranges.append(ranges[-1] + segment)
    return ranges


def radiation_length(elements):
    inverse = 0.0
    for z, a, w in elements:
        special = {1: (5.31, 6.144), 2: (4.79, 5.621), 3: (4.74, 5.805), 4: (4.71, 5.924)}
        l_rad, l_rad_prime = special.get(z, (math.log(184.15 * z ** (-1 / 3)), math.log(1194 * z ** (-2 / 3))))
        a2 = (ALPHA * z) ** 2
        coulomb = a2 * (1 / (1 + a2) + 0.20206 - 0.0369 * a2 + 0.0083 * a2 ** 2 - 0.002 * a2 ** 3)
        inverse += w / (716.408 * a / (z * z * (l_rad - coulomb) + z * l_rad_prime))
    return 1 / inverse


def anchored_factor(energies_and_targets):
    """A factor c(E) = c0 (E/E0)^k through two (energy, factor) points."""
    (e0, c0), (e1, c1) = energies_and_targets
    k = math.log(c1 / c0) / math.log(e1 / e0)
    return lambda e: c0 * (e / e0) ** k


class WaterReference:
    def __init__(self, path):
        rows, self.full, constants = read_reference(path)
        self.density, self.radiation = constants["density"], constants["radiation"]
        rows = with_missing_row(rows, 22.5)
        self.energies = [r[0] for r in rows]
        self.total = [r[1] for r in rows]
        self.csda = [r[2] for r in rows]
        self.elements = normalised(WATER[4])
        anchors = sorted(self.full.items())
        self.nuclear_correction = anchored_factor(
            [(e, full[1] / zbl_nuclear(e, self.elements)) for e, full in anchors])
        self.nuclear = [zbl_nuclear(e, self.elements) * self.nuclear_correction(e) for e in self.energies]
        self.electronic = [t - n for t, n in zip(self.total, self.nuclear)]
        model = model_detour_factors(self.energies, self.total, self.elements)
        model_at = dict(zip(self.energies, model))
        self.detour_correction = anchored_factor(
            [(e, (1 - full[4]) / (1 - model_at[e])) for e, full in anchors])
        self.detour = [1 - (1 - d) * self.detour_correction(e) for e, d in zip(self.energies, model)]
        for e, full in anchors:  # the published rows stand as published
            k = self.energies.index(e)
            self.electronic[k], self.nuclear[k], self.total[k], self.csda[k], self.detour[k] = full

    def rows(self, max_energy=None):
        return [row for row in zip(self.energies, self.electronic, self.nuclear, self.total, self.csda, self.detour)
                if max_energy is None or row[0] <= max_energy * (1 + 1e-12)]


def material_rows(material, water):
    name, _, _, mean_excitation, composition = material
    water_rows = water.rows(DATA_SET_MAX_ENERGY)
    if name == WATER[0]:
        return water_rows
    elements = normalised(composition)
    energies = [r[0] for r in water_rows]

    def bethe_ratio(e):
        e = max(e, BETHE_LOWEST_ENERGY)
        return bethe(e, elements, mean_excitation) / bethe(e, water.elements, WATER[3])

    electronic = [r[1] * bethe_ratio(r[0]) for r in water_rows]
    nuclear = [zbl_nuclear(e, elements) * water.nuclear_correction(e) for e in energies]
    total = [a + b for a, b in zip(electronic, nuclear)]
    first_range = water_rows[0][4] * water_rows[0][3] / total[0]
    ranges = csda_ranges(energies, total, first_range)
    model = model_detour_factors(energies, total, elements)
    detour = [1 - (1 - d) * water.detour_correction(e) for e, d in zip(energies, model)]
    return list(zip(energies, electronic, nuclear, total, ranges, detour))


def format_value(value):
    return "%.6g" % value


def write_table(path, description, density, radiation, rows):
    with open(path, "w", newline="\n") as out:
        out.write(description + "\n")
        out.write(format_value(density) + "\n")
        out.write(format_value(radiation) + "\n")
        out.write("%d\n" % len(rows))
        for row in rows:
            out.write(" ".join(format_value(v) for v in row) + "\n")


def write_cpp_table(path, rows, density, radiation):
    lines = [
        "// Generated by tools/sample_data/make_materials.py from",
        "// data/reference/water-liquid-proton-range.tsv; edit the generator, not this file.",
        '#include "physics/BuiltInWaterTable.h"',
        "",
        "namespace physics {",
        "",
        "const double BUILT_IN_WATER_DENSITY = %s;  // g/cm3" % format_value(density),
        "const double BUILT_IN_WATER_RADIATION_LENGTH = %s;  // g/cm2" % format_value(radiation),
        "",
        "// kinetic energy (MeV), electronic, nuclear and total mass stopping power (MeV cm2/g),",
        "// CSDA range (g/cm2), detour factor",
        "const std::array<IcruTableRow, BUILT_IN_WATER_ROW_COUNT> BUILT_IN_WATER_ROWS = {{",
    ]
    for row in rows:
        lines.append("    {" + ", ".join(format_value(v) for v in row) + "},")
    lines += ["}};", "", "}  // namespace physics", ""]
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines))
    # The header is the repository's own, whichever root the table is written into.
    header = os.path.join(REPO, "physics", "BuiltInWaterTable.h")
    with open(header) as stream:
        expected = "BUILT_IN_WATER_ROW_COUNT = %d;" % len(rows)
        if expected not in stream.read():
            raise SystemExit("physics/BuiltInWaterTable.h must declare " + expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=REPO, help="repository root to write into")
    args = parser.parse_args()

    water = WaterReference(os.path.join(REPO, REFERENCE))
    folder = os.path.join(args.out, "data", "materials")
    os.makedirs(os.path.join(folder, "PencilBeam"), exist_ok=True)

    for material in MATERIALS:
        name, description, density, _, composition = material
        radiation = water.radiation if name == WATER[0] else radiation_length(normalised(composition))
        write_table(os.path.join(folder, "PencilBeam", name + ".txt"), description, density, radiation,
                    material_rows(material, water))

    with open(os.path.join(folder, "materials_List.txt"), "w", newline="\n") as out:
        out.write("%d\n" % len(MATERIALS))
        out.write("\n".join(m[0] for m in MATERIALS) + "\n")

    lookup = {
        "Header": {"FileType": "Tavmir Mass Density To Material", "FormatVersion": "1.0"},
        "MaterialProperties": [{"MaterialName": n, "ThresholdMassDensity": t} for n, t in DENSITY_THRESHOLDS],
    }
    with open(os.path.join(folder, "MassDensityToMaterial.json"), "w", newline="\n") as out:
        json.dump(lookup, out, indent=2)
        out.write("\n")

    os.makedirs(os.path.join(args.out, "physics"), exist_ok=True)
    write_cpp_table(os.path.join(args.out, "physics", "BuiltInWaterTable.cpp"), water.rows(), water.density, water.radiation)


if __name__ == "__main__":
    main()
