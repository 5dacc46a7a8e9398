"""Vacuum moments from a beam model measured in air."""
from ppbdose.moments import drift, fermi_eyges_moments
from ppbdose.physics import air_kick

def fermi_eyges_moments_from_air(sigma, divergence, plane, energy, correlation=0.0,
                                 materials="data/materials"):
    """One FermiEygesMoments record, X or Y, in vacuum on the plane `plane` mm upstream of the
    isocentre from which the beam crosses air, for a spot of `energy` MeV that has in air at the
    isocentre plane the width `sigma` (mm), the angular spread `divergence` (rad) and the
    correlation `correlation`: the moments in air at the isocentre less the kick that the engine
    gives for `plane` mm of air, carried back to the plane."""
    in_air = fermi_eyges_moments(sigma, divergence, 0.0, correlation)
    kick = air_kick(energy, plane, materials)
    in_vacuum = {field: value - kick.get(field, 0.0) for field, value in in_air.items()}
    return drift(in_vacuum, -plane)
