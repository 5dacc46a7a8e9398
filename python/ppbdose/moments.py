"""The free drift of a spot's FermiEygesMoments, and the records that a beam model gives."""
import math

def drift(moments, s):
    """The record after a free drift of `s` mm toward the patient from its plane."""
    m = moments
    return {"ThetaSquared": m["ThetaSquared"],
            "RadiusTheta": m["RadiusTheta"] + s * m["ThetaSquared"],
            "RadiusSquare": m["RadiusSquare"] + 2 * s * m["RadiusTheta"] + s ** 2 * m["ThetaSquared"],
            "DefinitionPlane": m["DefinitionPlane"] - s}

def fermi_eyges_moments(sigma, divergence, plane, correlation=0.0):
    """One FermiEygesMoments record, X or Y, on the plane `plane` mm upstream of the isocentre,
    for a spot that has at the isocentre plane, in vacuum, the width `sigma` (mm), the angular
    spread `divergence` (rad) and the correlation `correlation` (-1 to 1) of position and angle:
    0 for a waist at the isocentre, above 0 for a spot that still grows there, below 0 for one
    that still converges."""
    at_isocentre = {"ThetaSquared": divergence ** 2, "RadiusTheta": correlation * sigma * divergence,
                    "RadiusSquare": sigma ** 2, "DefinitionPlane": 0.0}
    return drift(at_isocentre, -plane)  # back from the isocentre plane to the definition plane

def correlation_from_two_planes(sigma, sigma_upstream, distance, divergence):
    """The correlation at the isocentre plane of a spot `sigma` mm wide there and `sigma_upstream`
    mm wide `distance` mm upstream of it, whose angular spread is `divergence` (rad)."""
    return ((sigma ** 2 - sigma_upstream ** 2 + (distance * divergence) ** 2)
            / (2 * distance * sigma * divergence))

def sigma_after_drift(moments, s):
    """The spot's width (mm) after a free drift of `s` mm toward the patient from its plane."""
    return math.sqrt(drift(moments, s)["RadiusSquare"])
