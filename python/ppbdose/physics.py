"""The engine's models for a spot in water and in outside air, as the physics page writes them."""
import bisect, json, math
from ppbdose.moments import drift

ES = 12.0                        # MeV: the scattering energy of Rossi's formula, as the engine takes it
PROTON_MASS = 938.272            # MeV
LOWEST_SCATTERING_ENERGY = 10.0  # MeV: slower protons scatter as at this energy
LOWEST_RESIDUAL_RANGE = 1.23     # mm of water: the energy along a ray stops falling at this range's
AIR_DENSITY = 1.2048e-3          # g/cm3: the outside air between the moments' plane and the patient


def material_table(name, materials="data/materials"):
    """A material's table from the material data folder: density (g/cm3), radiation length
    (g/cm2) and, per row, the energy (MeV), total mass stopping power (MeV cm2/g) and CSDA range
    (g/cm2)."""
    words = open(f"{materials}/PencilBeam/{name}.txt").read().split("\n", 1)[1].split()
    rows = [[float(word) for word in words[3 + 6 * i:9 + 6 * i]] for i in range(int(words[2]))]
    return {"density": float(words[0]), "radiation_length": float(words[1]),
            "energy": [row[0] for row in rows], "stopping_power": [row[3] for row in rows],
            "range": [row[4] for row in rows]}


def loglog(x, xs, ys):
    """The table's y at x: a straight line in ln x and ln y between the two rows around x."""
    i = min(max(bisect.bisect(xs, x), 1), len(xs) - 1)
    t = math.log(x / xs[i - 1]) / math.log(xs[i] / xs[i - 1])
    return ys[i - 1] * (ys[i] / ys[i - 1]) ** t


def water_range(energy, water):
    """The CSDA range (mm) in water at 1 g/cm3 of a proton of the energy (MeV)."""
    return 10 * loglog(energy, water["energy"], water["range"])


def water_energy(residual_range, water):
    """The energy (MeV) of a proton whose CSDA range in water is the residual range (mm)."""
    return loglog(max(residual_range, LOWEST_RESIDUAL_RANGE) / 10, water["range"], water["energy"])


def scattering_power(energy, radiation_length):
    """Rossi's formula: the angular variance (rad2) that one mm adds in a medium of the
    radiation length (mm) at the energy (MeV)."""
    e = max(energy, LOWEST_SCATTERING_ENERGY)
    pc_squared = e * (e + 2 * PROTON_MASS)
    beta_squared = pc_squared / (pc_squared + PROTON_MASS ** 2)
    return ES ** 2 / (beta_squared * pc_squared) / radiation_length


def air_kick(energy, length, materials="data/materials"):
    """What the engine adds to a spot's moments for `length` mm of outside air (after the drift
    over them): one kick halfway along, at the energy that a proton of `energy` MeV has there."""
    water, air = material_table("Water", materials), material_table("Air", materials)
    ratio = (loglog(energy, air["energy"], air["stopping_power"]) * AIR_DENSITY
             / loglog(energy, water["energy"], water["stopping_power"]))
    middle = water_energy(water_range(energy, water) - length * ratio / 2, water)
    theta_squared = scattering_power(middle, 10 * air["radiation_length"] / AIR_DENSITY) * length
    return {"ThetaSquared": theta_squared, "RadiusTheta": theta_squared * length / 2,
            "RadiusSquare": theta_squared * (length / 2) ** 2}


def through_air(moments, length, energy, materials="data/materials"):
    """A spot's moments after `length` mm of outside air, as the engine carries them."""
    kick = air_kick(energy, length, materials)
    return {field: value + kick.get(field, 0.0) for field, value in drift(moments, length).items()}


def scattering_in_water(energy, depth, materials="data/materials", step=0.05):
    """A2: the sigma^2 (mm2) that scattering adds over `depth` mm of water to protons that enter
    it with the energy (MeV), the sum of T(u) (depth - u)^2 du over slices du of `step` mm.
    Good to 0.99 of the Bragg-peak depth, beyond which the engine's width stops growing."""
    water = material_table("Water", materials)
    radiation_length = 10 * water["radiation_length"] / water["density"]  # mm
    r0, n = water_range(energy, water), max(1, round(depth / step))
    du = depth / n
    return sum(scattering_power(water_energy(r0 - (i + 0.5) * du, water), radiation_length)
               * du * (depth - (i + 0.5) * du) ** 2 for i in range(n))


def effective_energy(curve_file, materials="data/materials"):
    """The energy (MeV) whose CSDA range in water is the measured curve's distal 80 % depth."""
    doses = json.load(open(curve_file))["MeasuredDepthDoses"]
    points = sorted((float(point["Depth"]), float(point["Dose"])) for point in doses)
    top = max(range(len(points)), key=lambda i: (points[i][1], -i))  # the first largest dose
    level = 0.8 * points[top][1]
    k = next(i for i in range(top, len(points)) if points[i][1] < level)
    (d0, dose0), (d1, dose1) = points[k - 1], points[k]
    return water_energy(d0 + (d1 - d0) * (level - dose0) / (dose1 - dose0), material_table("Water", materials))
