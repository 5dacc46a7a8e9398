#!/usr/bin/env python3
"""Measures the engine's models against the independent Monte Carlo of tools/monte_carlo.

For each energy (default 70, 150 and 230 MeV) it runs, on the same water, the engine (standard
algorithm, decomposition level 0) and the Monte Carlo `monte_carlo` with both of its scattering
models (Highland, and Gottschalk's differential Moliere), and prints Markdown tables of:

  * the spot's sigma at depths from 5 % to 95 % of the CSDA range, for a zero-width parallel
    pencil beam and for a beam of 4 mm sigma, 2 mrad and a waist 300 mm upstream, both given at
    the patient's surface (no air): the engine's sigma read from its dose across the beam (nuclear
    halo off) as docs/beam-model.md reads it, on a dose grid of 41 x 41 voxels whose spacing is a
    fifth of the expected sigma; the Monte Carlo's the projected rms of its primary fluence;
  * the pencil beam's rms at the end of the range, in % of the range;
  * the Monte Carlo's pencil beam against Highland's Fermi-Eyges integral (a check of the
    reference), and the scattering energy Es that would give Rossi's formula its widths;
  * the integral depth dose of the 4 mm spot: the engine's spot dose summed over each plane across
    the beam (121 x 121 voxels of 1 mm, in four runs shifted by 0.25 mm in depth), halo off and on,
    against the Monte Carlo's energy deposited per plane, with the constant nuclear rate and with
    Bortfeld's law, and against the sample machine's curve itself; their Bragg-peak depths, distal
    80 % depths and the ratio of their doses at depths along the range. The Monte Carlo's beam has
    the energy spread that tools/sample_data/make_idd.py gives the sample machine's curves, and the
    curve's effective energy;
  * at 150 and 230 MeV, behind a 20 mm slab of the sample bone 20 mm deep: the pencil beam's sigma
    and the Bragg-peak and distal 80 % depths. The Monte Carlo's slab has the sample bone's
    density, radiation length, Z/A and scattering length (from its composition) and its
    stopping-power ratio to water at the energy in the slab's middle.

The patient is a water box of 1 mm voxels (121 x 361 x 121, written once as a continuous media
indices file); the spots' moments are given on the plane of its surface. The engine's helpers are
the documents' own (the blocks marked moments-model, engine-helpers and physics-model of
docs/beam-model.md and docs/physics.md, loaded as the documents' tests load them).

usage: compare.py [--build DIR] [--histories N] [--threads N] [--energies MEV ...] [--work DIR]
Run from anywhere; DIR defaults to the repository's build/. With the default 100,000 histories it
takes a few minutes on 3 threads. Needs Python 3 and protoc, and a Release build of the program, the
request builder and monte_carlo.
"""

import argparse
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The patient: a water box of 1 mm voxels, the beam entering its face at DICOM y = -180.5 along +y.
BOX = (121, 361, 121)
BOX_FIRST = (-60.0, -180.0, -60.0)
SURFACE_Y = BOX_FIRST[1] - 0.5
SURFACE_PLANE = -SURFACE_Y  # the gantry z of the surface: z grows toward the source, against +y

# The beams at the surface: a zero-width parallel pencil beam (the engine refuses a radius square
# of 0: 1e-10 mm2 is 1e-5 mm of sigma) and a 4 mm spot with 2 mrad and a waist 300 mm upstream.
PENCIL = {"RadiusSquare": 1e-10, "RadiusTheta": 0.0, "ThetaSquared": 0.0}
SPOT = {"RadiusSquare": 16.0, "RadiusTheta": 300 * 0.002 ** 2, "ThetaSquared": 0.002 ** 2}
FRACTIONS = (0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95)  # of the CSDA range: where sigmas are read
DOSE_FRACTIONS = (0.1, 0.25, 0.5, 0.75, 0.9)  # of the CSDA range: where depth doses are compared
MC_BIN = 0.2  # mm
BONE_SLAB = (20, 40)  # mm below the surface: the bone slab of the heterogeneous case
BONE_ENERGIES = (150.0, 230.0)  # MeV: those of --energies among them get the bone case


def document_block(name):
    """The fenced block after the line "<!-- example: NAME -->" in README.md or docs/*.md."""
    pages = ["README.md"] + sorted(os.path.join("docs", p) for p in os.listdir(os.path.join(REPO, "docs")))
    for page in pages:
        lines = open(os.path.join(REPO, page), encoding="utf-8").read().split("\n")
        if f"<!-- example: {name} -->" in lines:
            start = lines.index(f"<!-- example: {name} -->") + 2
            return "\n".join(lines[start:lines.index("```", start)]) + "\n"
    sys.exit(f"no document holds an example marked {name}")


def load_document_helpers(folder, build):
    """The documents' moments.py, engine.py and physics.py, saved into `folder` and importable,
    with the build's programs in place of the paths under build/."""
    for name, module in (("moments-model", "moments"), ("engine-helpers", "engine"), ("physics-model", "physics")):
        block = document_block(name)
        block = block.replace("build/ProtonPencilBeam/ProtonPencilBeam", os.path.join(build, "ProtonPencilBeam/ProtonPencilBeam"))
        block = block.replace("build/tools/request_builder/request_builder",
                              os.path.join(build, "tools/request_builder/request_builder"))
        open(os.path.join(folder, module + ".py"), "w", encoding="utf-8").write(block)
    sys.path.insert(0, folder)


def varint(n):
    out = b""
    while n >= 0x80:
        out, n = out + bytes([n & 0x7F | 0x80]), n >> 7
    return out + bytes([n])


def write_box(run, name, slab_density=None):
    """The box's densities as a packed continuous media indices file: water, or water with a slab
    of `slab_density` across the beam from BONE_SLAB's first to its second depth."""
    water, slab = struct.pack("<f", 1.0) * BOX[2], struct.pack("<f", slab_density or 1.0) * BOX[2]
    column = b"".join(slab if BONE_SLAB[0] <= iy < BONE_SLAB[1] else water for iy in range(BOX[1]))  # 1 mm voxels
    data = column * BOX[0]  # x slowest, then y, z fastest
    open(os.path.join(run, name), "wb").write(b"\x12" + varint(len(data)) + data)


def scattering_length(composition):
    """Gottschalk's scattering length X_S (g/cm2) of a mixture {Z: mass fraction}:
    1/X_S = alpha N_A r_e^2 sum of w Z^2/A (2 ln(33219 (A Z)^(-1/3)) - 1)."""
    from make_materials import normalised  # the sample materials' own elements and masses
    electron_radius = 2.8179403262e-13  # cm
    alpha, avogadro = 1 / 137.035999, 6.02214076e23
    inverse = sum(w * z * z / a * (2 * math.log(33219 * (a * z) ** (-1 / 3)) - 1) for z, a, w in normalised(composition))
    return 1 / (alpha * avogadro * electron_radius ** 2 * inverse)


def electrons_per_mass(composition):
    from make_materials import normalised
    return sum(w * z / a for z, a, w in normalised(composition))


def message_span(text, name):
    """Where the message `name {...}` begins and ends in a message's text."""
    start = text.index(name + " {")
    depth = 0
    for i in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if text[i] == "}" and depth == 0:
            return start, i + 1
    raise ValueError(f"{name} is not closed")


def grid_text(first, spacing, size):
    (x, y, z), (nx, ny, nz) = first, size
    return (f"UniformPointGrid {{ FirstPoint {{ X: {x!r} Y: {y!r} Z: {z!r} }} "
            f"GridSpacing {{ X: {spacing!r} Y: {spacing!r} Z: {spacing!r} }} "
            f"GridSize {{ X: {nx} Y: {ny} Z: {nz} }} GridStride {{ X: {ny * nz} Y: {nz} Z: 1 }} }}")


def base_request(engine, run, energy, patient="water.cmi"):
    """The request builder's single spot at `energy` MeV over the water box, halo off."""
    request = engine.single_spot_request(run, 4)
    request = re.sub(r"NominalBeamEnergy: \S+", f"NominalBeamEnergy: {energy}", request)
    start, end = message_span(request, "DiscretePatientMaterialModel")
    patient = (f"DiscretePatientMaterialModel {{ {grid_text(BOX_FIRST, 1.0, BOX)} "
               f'ContinuousMediaIndices {{ Reference: "{patient}" }} InterpolationRule: NearestNeighbourInterpolation }}')
    return request[:start] + patient + request[end:]


def with_dose_grid(request, first, spacing, size):
    start, end = message_span(request, "DoseGrid")
    return request[:start] + f"DoseGrid {{ {grid_text(first, spacing, size)} }}" + request[end:]


def spot_doses(result):
    """The first spot's doses in RESULT.bin: {voxel index: dose}."""
    data = open(result + ".bin", "rb").read()
    n = struct.unpack_from("<i", data, 20)[0]
    return dict(struct.iter_unpack("<if", data[24:24 + 8 * n]))


def engine_sigma(engine, run, request, moments, depth, spacing):
    """The spot's sigma (mm) `depth` mm deep, read from its dose across the beam on 41 x 41 voxels
    of `spacing` mm as docs/beam-model.md reads it: ln(dose) along X and along Y through the axis a
    parabola where the dose is above 30 % of the axis's, less the voxel's spacing^2/12; the mean of
    the two variances."""
    spot = dict(moments, DefinitionPlane=SURFACE_PLANE)
    text = with_dose_grid(engine.with_spots(request, [spot]), (-20 * spacing, SURFACE_Y + depth, -20 * spacing),
                          spacing, (41, 1, 41))
    dose = spot_doses(engine.calculate(run, "ProtonPencilBeamAlgorithmAsSpotDose", "ProtonPencilBeamDoseRequest",
                                       text, "sigma"))
    variances = []
    for voxel in (lambda k: 20 + k + 41 * 20, lambda k: 20 + 41 * (20 + k)):
        points = [(k * k, math.log(dose[voxel(k)])) for k in range(-20, 21) if dose.get(voxel(k), 0) > 0.3 * dose[voxel(0)]]
        kk, ln = (sum(p[i] for p in points) / len(points) for i in (0, 1))
        slope = sum((a - kk) * (b - ln) for a, b in points) / sum((a - kk) ** 2 for a, _ in points)
        variances.append((-1 / (2 * slope) - 1 / 12) * spacing ** 2)
    return math.sqrt(sum(variances) / 2)


def engine_depth_dose(engine, run, request, halo, depth):
    """The 4 mm spot's dose summed over each plane across the beam (MeV mm2/g per proton), every
    0.25 mm from the surface to `depth`: [(depth, integral dose)]."""
    if halo:
        request = request.replace("NuclearScatteringCorrection: false", "NuclearScatteringCorrection: true")
    spot = dict(SPOT, DefinitionPlane=SURFACE_PLANE)
    request = engine.with_spots(request, [spot])
    planes = int(depth) + 1
    curve = []
    for offset in (0.125, 0.375, 0.625, 0.875):
        text = with_dose_grid(request, (-60.0, SURFACE_Y + offset, -60.0), 1.0, (121, planes, 121))
        dose = spot_doses(engine.calculate(run, "ProtonPencilBeamAlgorithmAsSpotDose", "ProtonPencilBeamDoseRequest",
                                           text, "depth"))
        sums = [0.0] * planes
        for voxel, value in dose.items():
            sums[(voxel // 121) % planes] += value  # 1 mm2 voxels
        curve += [(offset + k, s) for k, s in enumerate(sums)]
    return sorted(curve)


def sample_curve(physics, nominal, energy, reach):
    """The sample machine's curve as the engine calibrates it (MeV mm2/g per proton): its dose
    scaled so that at its calibration depth it is DoseScalingFactor times water's mass stopping
    power at the residual energy there."""
    document = json.load(open(f"data/machines/SampleMachine/meas/IDD_{nominal:03.0f}MeV.json"))
    points = sorted((float(p["Depth"]), float(p["Dose"])) for p in document["MeasuredDepthDoses"])
    depth = float(document["Measurement"]["CalibrationDepth"])
    water = physics.material_table("Water")
    residual = physics.water_energy(physics.water_range(energy, water) - depth, water)
    stopping_power = 100 * physics.loglog(residual, water["energy"], water["stopping_power"])  # MeV mm2/g
    scale = float(document["DoseScalingFactor"]) * stopping_power / interpolate(points, depth)
    return [(z, scale * d) for z, d in points if z <= reach]


def run_monte_carlo(build, work, name, energy, spread, moments, scattering, histories, threads, extra=()):
    """The Monte Carlo's table: [{column: value}] per plane, and the seconds it took."""
    out = os.path.join(work, f"mc-{name}-{energy:g}-{scattering}.tsv")
    command = [os.path.join(build, "tools/monte_carlo/monte_carlo"), "--energy", repr(energy), "--energy-spread",
               repr(spread), "--histories", str(histories), "--threads", str(threads), "--scattering", scattering,
               "--radius-square", repr(moments["RadiusSquare"] if moments is SPOT else 0.0),
               "--radius-theta", repr(moments["RadiusTheta"]), "--theta-squared", repr(moments["ThetaSquared"]),
               "--bin", repr(MC_BIN), "--out", out, *extra]
    start = time.time()
    subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
    lines = [line.rstrip("\n").split("\t") for line in open(out) if not line.startswith("#")]
    return [dict(zip(lines[0], map(float, row))) for row in lines[1:]], time.time() - start


def highland_sigma(physics, water, energy, depth, du=0.01):
    """Highland's Fermi-Eyges integral for a zero-width beam `depth` mm deep in water (mm): by parts
    sqrt(2 * integral of theta0^2(u) (depth - u) du), theta0^2(u) Highland's thick-target angle,
    (1 + 0.038 ln(u/X0))^2 * integral of (13.6 MeV / pv)^2 du / X0, the energy along the path that
    of the CSDA residual range."""
    radiation_length = 10 * water["radiation_length"] / water["density"]  # mm
    r0, integral, total, u = physics.water_range(energy, water), 0.0, 0.0, 0.0
    for i in range(1, round(depth / du) + 1):
        u = i * du
        e = physics.water_energy(r0 - (u - du / 2), water)
        pv = e * (e + 2 * physics.PROTON_MASS) / (e + physics.PROTON_MASS)
        integral += (13.6 / pv) ** 2 / radiation_length * du
        total += 2 * integral * (1 + 0.038 * math.log(u / radiation_length)) ** 2 * (depth - u) * du
    return math.sqrt(total)


def mc_row(table, depth):
    return min(table, key=lambda row: abs(row["depth_mm"] - depth))


def mc_sigma(table, depth):
    row = mc_row(table, depth)
    return math.sqrt((row["rms_x_mm"] ** 2 + row["rms_y_mm"] ** 2) / 2)


def peak_and_r80(curve):
    """The Bragg-peak depth (the vertex of a parabola through the points within 1.5 mm of the
    largest), the peak dose there, and the distal 80 % depth (linear between the points around it)."""
    top = max(range(len(curve)), key=lambda i: curve[i][1])
    near = [(z, d) for z, d in curve if abs(z - curve[top][0]) <= 1.5]
    # least squares d = a + b u + c u^2 in u = z - z_top
    u0 = curve[top][0]
    sums = [[sum((z - u0) ** (i + j) for z, _ in near) for j in range(3)] for i in range(3)]
    rhs = [sum(d * (z - u0) ** i for z, d in near) for i in range(3)]
    a, b, c = solve3(sums, rhs)
    peak_depth = u0 - b / (2 * c) if c < 0 else u0
    peak = a + b * (peak_depth - u0) + c * (peak_depth - u0) ** 2
    level = 0.8 * peak
    for (z0, d0), (z1, d1) in zip(curve[top:], curve[top + 1:]):
        if d1 < level <= d0:
            return peak_depth, peak, z0 + (z1 - z0) * (d0 - level) / (d0 - d1)
    raise ValueError("the curve does not fall below 80 % of its peak")


def solve3(m, v):
    """Cramer's rule for three equations."""
    det = lambda a: (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                     + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))
    d = det(m)
    return [det([[v[r] if c == k else m[r][c] for c in range(3)] for r in range(3)]) / d for k in range(3)]


def interpolate(curve, depth):
    for (z0, d0), (z1, d1) in zip(curve, curve[1:]):
        if z0 <= depth <= z1:
            return d0 + (d1 - d0) * (depth - z0) / (z1 - z0)
    raise ValueError(f"{depth} mm is outside the curve")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--histories", type=int, default=100000)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--energies", type=float, nargs="+", default=[70.0, 150.0, 230.0])
    parser.add_argument("--work", help="a folder to keep the runs in (default: a temporary one, removed)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.chdir(REPO)  # the documents' helpers run from the repository root
    started = time.time()

    with tempfile.TemporaryDirectory() as scratch:
        work = os.path.abspath(args.work) if args.work else scratch
        os.makedirs(work, exist_ok=True)
        load_document_helpers(scratch, build)
        sys.path.insert(0, os.path.join(REPO, "tools", "sample_data"))
        import engine  # noqa: E402  (the documents' helpers, saved above)
        import physics  # noqa: E402
        from make_idd import energy_spread  # noqa: E402
        from make_materials import MATERIALS, WATER  # noqa: E402
        os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
        water = physics.material_table("Water")
        bone = physics.material_table("CorticalBone")
        bone_composition = next(m[4] for m in MATERIALS if m[0] == "CorticalBone")
        write_box(work, "water.cmi")
        write_box(work, "bone.cmi", bone["density"])

        mc_seconds = 0.0

        def monte_carlo(name, energy, spread, moments, scattering, extra=()):
            nonlocal mc_seconds
            table, took = run_monte_carlo(build, work, name, energy, spread, moments, scattering, args.histories,
                                          args.threads, extra)
            mc_seconds += took
            return table

        def sigma_rows(name, nominal, energy, request, tables, moments, depths):
            rows = []
            for fraction, depth in depths:
                highland, moliere = mc_sigma(tables[0], depth), mc_sigma(tables[1], depth)
                spacing = max(0.001, round(highland / 5, 4))
                sigma = engine_sigma(engine, work, request, moments, depth, spacing)
                rows.append((name, nominal, fraction, depth, sigma, highland, moliere))
            return rows

        lateral, ends, checks, doses, behind_bone, bone_ranges = [], [], [], [], [], []
        for nominal in args.energies:
            request = base_request(engine, work, f"{nominal:g}")
            energy = physics.effective_energy(f"data/machines/SampleMachine/meas/IDD_{nominal:03.0f}MeV.json")
            csda = physics.water_range(energy, water)
            spread = energy_spread(nominal)
            depths = [(f, round(f * csda / MC_BIN) * MC_BIN) for f in FRACTIONS]
            for name, moments in (("pencil", PENCIL), ("spot", SPOT)):
                tables = [monte_carlo(name, energy, spread, moments, s) for s in ("highland", "moliere")]
                lateral += sigma_rows(name, nominal, energy, request, tables, moments, depths)
                if name == "pencil":
                    ends.append((nominal, csda, [mc_sigma(t, round(f * csda / MC_BIN) * MC_BIN)
                                                 for t in tables for f in (0.95, 1.0)]))
                    checks += [(nominal, fraction, depth, highland_sigma(physics, water, energy, depth))
                               for fraction, depth in depths if fraction >= 0.25]
                else:
                    spot_highland = tables[0]

            reach = 1.05 * csda + 10
            bortfeld = monte_carlo("spot-bortfeld", energy, spread, SPOT, "highland", ("--nuclear-law", "bortfeld"))
            curves = {"MC": [(row["depth_mm"], 1000 * row["energy_MeV_per_mm"])
                             for row in spot_highland if row["depth_mm"] <= reach],
                      "MC, Bortfeld's nuclear law": [(row["depth_mm"], 1000 * row["energy_MeV_per_mm"])
                                                     for row in bortfeld if row["depth_mm"] <= reach],
                      "sample curve": sample_curve(physics, nominal, energy, reach)}
            for halo in (False, True):
                curves["engine, halo on" if halo else "engine, halo off"] = engine_depth_dose(engine, work, request, halo,
                                                                                              reach)
            doses.append((nominal, csda, curves))

            if nominal in BONE_ENERGIES:
                # The slab in the Monte Carlo: the sample bone's density, radiation length, Z/A and its
                # stopping-power ratio to water taken at the energy in the middle of the slab.
                thickness = BONE_SLAB[1] - BONE_SLAB[0]
                wet = thickness * bone["density"]
                for _ in range(3):
                    middle = physics.water_energy(csda - BONE_SLAB[0] - wet / 2, water)
                    ratio = (physics.loglog(middle, bone["energy"], bone["stopping_power"])
                             / physics.loglog(middle, water["energy"], water["stopping_power"]))
                    wet = thickness * bone["density"] * ratio
                slab = ("--slab", *(repr(v) for v in (BONE_SLAB[0], BONE_SLAB[1], bone["density"], ratio,
                                                         bone["radiation_length"], scattering_length(bone_composition),
                                                         electrons_per_mass(bone_composition))))
                bone_request = base_request(engine, work, f"{nominal:g}", "bone.cmi")
                reach = csda - wet + thickness
                tables = [monte_carlo("bone-pencil", energy, spread, PENCIL, s, slab) for s in ("highland", "moliere")]
                depths = [(f, round(f * reach / MC_BIN) * MC_BIN) for f in FRACTIONS if f >= 0.25]
                behind_bone += sigma_rows("pencil", nominal, energy, bone_request, tables, PENCIL, depths)
                spot = monte_carlo("bone-spot", energy, spread, SPOT, "highland", slab)
                curves = {"MC": [(row["depth_mm"], 1000 * row["energy_MeV_per_mm"]) for row in spot
                                 if row["depth_mm"] <= 1.05 * reach + 10],
                          "engine, halo off": engine_depth_dose(engine, work, bone_request, False, 1.05 * reach + 10)}
                bone_ranges.append((nominal, wet, ratio, {label: peak_and_r80(c) for label, c in curves.items()}))

    print(f"# The engine against the Monte Carlo ({args.histories} histories per run; a Monte Carlo sigma's "
          f"statistical uncertainty about {100 / math.sqrt(2 * args.histories):.2f} %)\n")
    print("## Sigma at depth in water (mm): engine (Rossi, Es = 12 MeV) against Monte Carlo (Highland; differential Moliere)\n")
    print_sigmas(lateral)
    print("\n## The zero-width pencil beam: the Monte Carlo against Highland's Fermi-Eyges integral, and the Es "
          "that gives Rossi's formula (the engine's, Es = 12 MeV) each Monte Carlo width\n")
    print("| energy (MeV) | depth (mm) | of the range | Highland's integral | MC Highland/integral − 1 | "
          "Es for MC Highland (MeV) | Es for MC Moliere (MeV) |")
    print("|---|---|---|---|---|---|---|")
    widths = {(row[1], row[3]): row for row in lateral if row[0] == "pencil"}
    for nominal, fraction, depth, integral in checks:
        _, _, _, _, sigma, highland, moliere = widths[nominal, depth]
        print(f"| {nominal:g} | {depth:.1f} | {fraction:.2f} | {integral:.4f} | {100 * (highland / integral - 1):+.2f} % | "
              f"{12 * highland / sigma:.2f} | {12 * moliere / sigma:.2f} |")
    print("\n## The zero-width pencil beam's rms at 0.95 and 1.0 of the CSDA range (Monte Carlo)\n")
    print("| energy (MeV) | CSDA range (mm) | Highland 0.95 R | Highland R | Moliere 0.95 R | Moliere R |")
    print("|---|---|---|---|---|---|")
    for nominal, csda, sigmas in ends:
        cells = " | ".join(f"{s:.2f} mm ({100 * s / csda:.2f} %)" for s in sigmas)
        print(f"| {nominal:g} | {csda:.1f} | {cells} |")
    print("\n## Integral depth dose of the 4 mm spot in water: engine (sample machine's curve) against Monte Carlo\n")
    print("| energy (MeV) | curve | Bragg-peak depth (mm) | distal 80 % (mm) | peak (MeV mm2/g) | "
          + " | ".join(f"{f:.2f} R" for f in DOSE_FRACTIONS) + " |")
    print("|---|---|---|---|---|" + "---|" * len(DOSE_FRACTIONS))
    for nominal, csda, curves in doses:
        mc_peak = peak_and_r80(curves["MC"])
        for label, curve in curves.items():
            peak_depth, peak, r80 = peak_and_r80(curve)
            if label == "MC":
                cells = " | ".join(f"{interpolate(curve, f * csda):.1f}" for f in DOSE_FRACTIONS)
                print(f"| {nominal:g} | Monte Carlo | {peak_depth:.2f} | {r80:.2f} | {peak:.1f} | {cells} |")
            else:
                cells = " | ".join(f"{100 * (interpolate(curve, f * csda) / interpolate(curves['MC'], f * csda) - 1):+.1f} %"
                                   for f in DOSE_FRACTIONS)
                print(f"| {nominal:g} | {label} | {peak_depth:.2f} ({peak_depth - mc_peak[0]:+.2f}) | "
                      f"{r80:.2f} ({r80 - mc_peak[2]:+.2f}) | {peak:.1f} ({100 * (peak / mc_peak[1] - 1):+.1f} %) | {cells} |")
    print("\n## The same against the sample curve as the engine calibrates it\n")
    print("| energy (MeV) | curve | Bragg-peak depth (mm) | distal 80 % (mm) | peak | "
          + " | ".join(f"{f:.2f} R" for f in DOSE_FRACTIONS) + " |")
    print("|---|---|---|---|---|" + "---|" * len(DOSE_FRACTIONS))
    for nominal, csda, curves in doses:
        reference = curves["sample curve"]
        (ref_depth, ref_peak, ref_r80) = peak_and_r80(reference)
        for label, curve in curves.items():
            if label in ("MC", "sample curve"):
                continue
            peak_depth, peak, r80 = peak_and_r80(curve)
            cells = " | ".join(f"{100 * (interpolate(curve, f * csda) / interpolate(reference, f * csda) - 1):+.1f} %"
                               for f in DOSE_FRACTIONS)
            print(f"| {nominal:g} | {label} | {peak_depth - ref_depth:+.2f} | {r80 - ref_r80:+.2f} | "
                  f"{100 * (peak / ref_peak - 1):+.1f} % | {cells} |")
    if behind_bone:
        print(f"\n## Behind {BONE_SLAB[1] - BONE_SLAB[0]} mm of the sample bone {BONE_SLAB[0]} mm deep: the zero-width "
              f"pencil beam's sigma (mm), depths in fractions of the range behind it (X_S of the bone "
              f"{scattering_length(bone_composition):.2f} g/cm2; of water by the same formula "
              f"{scattering_length(WATER[4]):.2f} g/cm2; Z/A of the bone {electrons_per_mass(bone_composition):.4f})\n")
        print_sigmas(behind_bone)
        print("\n| energy (MeV) | slab's water-equivalent thickness (MC, mm) | stopping-power ratio | "
              "MC peak, distal 80 % (mm) | engine halo off peak, distal 80 % (mm) |")
        print("|---|---|---|---|---|")
        for nominal, wet, ratio, found in bone_ranges:
            (mc_depth, _, mc_r80), (depth, _, r80) = found["MC"], found["engine, halo off"]
            print(f"| {nominal:g} | {wet:.2f} | {ratio:.4f} | {mc_depth:.2f}, {mc_r80:.2f} | {depth:.2f} ({depth - mc_depth:+.2f}), "
                  f"{r80:.2f} ({r80 - mc_r80:+.2f}) |")
    total = time.time() - started
    print(f"\n{total:.0f} s in all: Monte Carlo {mc_seconds:.0f} s, engine runs and the rest {total - mc_seconds:.0f} s")


def print_sigmas(rows):
    print("| beam | energy (MeV) | depth (mm) | of the range | engine | MC Highland | engine/MC − 1 | MC Moliere | engine/MC − 1 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, nominal, fraction, depth, sigma, highland, moliere in rows:
        beam = "zero-width pencil" if name == "pencil" else "4 mm, 2 mrad"
        print(f"| {beam} | {nominal:g} | {depth:.1f} | {fraction:.2f} | {sigma:.4f} | {highland:.4f} | "
              f"{100 * (sigma / highland - 1):+.1f} % | {moliere:.4f} | {100 * (sigma / moliere - 1):+.1f} % |")


if __name__ == "__main__":
    main()
