#include "dose_calculation/DecomposeSpot.h"

#include "dose_calculation/BeamLineTransport.h"

#include "numerics/geometry/Intersections.h"
#include "numerics/geometry/Plane3D.h"

#include "diagnostics/Contract.h"

#include <boost/math/special_functions/erf.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace dose_calculation {

namespace {

constexpr double SQRT2 = 1.4142135623730951;
constexpr double PI = 3.141592653589793;
constexpr double DEGREES_PER_RADIAN = 180.0 / PI;

// Per level 1 to 5: the subspots' variance scale (the squared width scale) and how far the
// subspot lattice is compressed relative to the cells that define the weights.
constexpr std::array<double, 5> SUBSPOT_SIGMA_SCALE_FACTOR = {0.95 * 0.95, 0.62 * 0.62, 0.5 * 0.5, 0.35 * 0.35,
                                                              0.27 * 0.27};
constexpr std::array<double, 5> SUBSPOT_DISTANCE_SCALE_FACTOR = {0.276, 0.738, 0.842, 0.92, 0.952};

// Lattice spacing in spot sigmas at level 1; level n uses 1/n of it.
constexpr double LATTICE_SPACING_FACTOR = 2.5;
// The outer weight cells reach this many lattice spacings, so the weights hold the tails too.
constexpr double OUTER_CELL_EXTENT = 10.0;

// The subspot's moments: the position spread and the correlation shrink by f, while the angular
// spread left after removing the correlated part (theta2 - rtheta2 / r2) stays the spot's.
proton_spot_base::FermiEygesMoments narrowedMoments(const proton_spot_base::FermiEygesMoments& m, double f)
{
    return {m.m_thetaSquared - (1.0 - f) * m.m_radiusTheta * m.m_radiusTheta / m.m_radiusSquare, f * m.m_radiusTheta,
            f * m.m_radiusSquare, m.m_definitionPlane, proton_spot_base::GANTRY_COORDINATE_SYSTEM};
}

// The lattice of a level 1 to 5: n subspots on either side of the middle one, their variance
// scale f, and their spacings in x and y, compressed from those of the weight cells (lx, ly) by D.
struct Lattice {
    int n;
    double f;
    double D;
    double lx;
    double ly;
};

Lattice latticeOf(int spotDecompositionLevel, const proton_spot_base::ProtonSpotData& spot)
{
    const int n = spotDecompositionLevel;
    const auto i = static_cast<std::size_t>(n - 1);
    return {n, SUBSPOT_SIGMA_SCALE_FACTOR[i], SUBSPOT_DISTANCE_SCALE_FACTOR[i],
            LATTICE_SPACING_FACTOR * std::sqrt(spot.m_FEMomentsX.m_radiusSquare) / n,
            LATTICE_SPACING_FACTOR * std::sqrt(spot.m_FEMomentsY.m_radiusSquare) / n};
}

// The relative margin of every angle that subspotReach bounds. The geometry turns a subspot by its
// angles taken through degrees and back with a rounded pi (3.141592654), 1.3e-10 of the angle more
// than decomposeSpot asks, and the compiler may round the arithmetic on either side differently.
constexpr double ANGLE_MARGIN = 1e-9;

double widened(double angle) { return angle * (1.0 + ANGLE_MARGIN); }

// The farthest that a subspot lies from the spot's axis where that crosses the X moments' plane
// (mm), and the largest angle between a subspot's axis and the spot's (rad), widened; both 0 at
// level 0.
struct SubspotSpread {
    double offset;
    double tilt;
};

SubspotSpread subspotSpread(int spotDecompositionLevel, const proton_spot_base::ProtonSpotData& spot)
{
    if (spotDecompositionLevel == 0)
        return {0.0, 0.0};
    const Lattice lattice = latticeOf(spotDecompositionLevel, spot);
    // The outermost subspots, n lattice spacings out on either axis; each turns by its offset times
    // the correlation over the position spread of its axis (decomposeSpot).
    const double farthestX = lattice.lx * lattice.D * lattice.n;
    const double farthestY = lattice.ly * lattice.D * lattice.n;
    const proton_spot_base::FermiEygesMoments& X = spot.m_FEMomentsX;
    const proton_spot_base::FermiEygesMoments& Y = spot.m_FEMomentsY;
    const double aboutY = farthestX * std::abs(X.m_radiusTheta) / X.m_radiusSquare;
    const double aboutX = farthestY * std::abs(Y.m_radiusTheta) / Y.m_radiusSquare;
    // The subspot turns about x and then about y: its axis keeps cos(aboutX) cos(aboutY) of the
    // spot's. The angle comes from the half angles' sines, as the acos of that product loses all but
    // a few digits of a small angle: sin^2(tilt / 2) = sin^2(aboutY / 2) + cos(aboutY) sin^2(aboutX / 2).
    const double halfX = std::sin(0.5 * aboutX);
    const double halfY = std::sin(0.5 * aboutY);
    const double halfTilt = std::sqrt(std::max(halfY * halfY + std::cos(aboutY) * halfX * halfX, 0.0));
    return {std::hypot(farthestX, farthestY), widened(2.0 * std::asin(std::min(halfTilt, 1.0)))};
}

// The weight cell of lattice index k (0 to 2n) around its centre (k - n) * l; the outermost
// cells reach out to the tails.
std::pair<double, double> weightCell(int k, int n, double l)
{
    double lower = ((k - n) - 0.5) * l;
    double upper = lower + l;
    if (k == 0)
        lower = -OUTER_CELL_EXTENT * l;
    if (k == 2 * n)
        upper = OUTER_CELL_EXTENT * l;
    return {lower, upper};
}

}  // namespace

SubspotReach subspotReach(int spotDecompositionLevel, const proton_spot_base::ProtonSpotData& spot,
                          const numerics::Interval3D& box, double margin, double plane)
{
    Require(spotDecompositionLevel >= 0 && spotDecompositionLevel <= 5);
    const numerics::ProtonSpotSetupGeometry& geometry = spot.getSetupGeometry();
    SubspotReach reach{};
    reach.low = std::numeric_limits<double>::infinity();
    reach.high = -reach.low;
    for (int corner = 0; corner < 8; ++corner) {
        const double z =
            geometry.patientToSpotTransform().transformPoint(numerics::boxCorner(box.min(), box.max(), corner)).z();
        reach.low = std::min(reach.low, z);
        reach.high = std::max(reach.high, z);
    }
    reach.low -= margin;
    reach.high += margin;

    // A subspot's axis starts at most spread.offset from the spot's axis at crossX, on the plane
    // across it, and runs at most spread.tilt from it: a point of it over the stretch lies at most
    // along / cos(tilt) along it from that start, and the gantry plane, whose normal lies phi from
    // the spot's axis, meets it at an angle of at least 90 degrees less phi + tilt.
    const numerics::Line3D& axis = geometry.spotAxisInGantrySystem();
    const SubspotSpread spread = subspotSpread(spotDecompositionLevel, spot);
    const double cosTilt = std::cos(spread.tilt);
    const boost::optional<double> crossX = planeIntersection(spot.m_FEMomentsX.m_definitionPlane, axis);
    const boost::optional<double> crossPlane = planeIntersection(plane, axis);
    // phi from its sine and cosine: the acos of a cosine near 1 is off by as much as 1e-16 divided by
    // the angle, 2e-10 rad for a spot 2e-7 rad off the gantry's z.
    const double cosPhi = std::min(std::abs(axis.direction().z()), 1.0);
    const double phi = std::atan2(std::hypot(axis.direction().x(), axis.direction().y()), cosPhi);
    reach.turn = widened(phi + spread.tilt);
    reach.chord = (reach.high - reach.low) / cosTilt;
    if (!crossX || !crossPlane || !(reach.turn < 0.5 * PI)) {
        reach.offset = std::numeric_limits<double>::infinity();
        reach.travel = std::numeric_limits<double>::infinity();
        return reach;
    }
    const double along = std::max(std::abs(reach.low - *crossX), std::abs(reach.high - *crossX));
    reach.offset = spread.offset + along * std::tan(spread.tilt);
    reach.travel = along / cosTilt +
                   (std::abs(*crossPlane - *crossX) * cosPhi + spread.offset * std::sin(phi)) / std::cos(reach.turn);
    return reach;
}

double gaussianCellIntegral(double lower, double upper, double sigma)
{
    return 0.5 * (boost::math::erf(upper / (SQRT2 * sigma)) - boost::math::erf(lower / (SQRT2 * sigma)));
}

std::vector<proton_spot_base::ProtonSubSpotData> decomposeSpot(int spotDecompositionLevel,
                                                               const proton_spot_base::ProtonSpotData& spot)
{
    Require(spotDecompositionLevel >= 0 && spotDecompositionLevel <= 5);

    std::vector<proton_spot_base::ProtonSubSpotData> subspots;
    const proton_spot_base::FermiEygesMoments& X = spot.m_FEMomentsX;
    const proton_spot_base::FermiEygesMoments& Y = spot.m_FEMomentsY;
    if (spotDecompositionLevel == 0) {
        subspots.emplace_back(spot, X, Y, 1.0, true);
        return subspots;
    }

    const Lattice lattice = latticeOf(spotDecompositionLevel, spot);
    const int n = lattice.n;
    const int side = 2 * n + 1;
    const double f = lattice.f;
    const double D = lattice.D;
    const double sigmaX = std::sqrt(X.m_radiusSquare);
    const double sigmaY = std::sqrt(Y.m_radiusSquare);
    const double lx = lattice.lx;
    const double ly = lattice.ly;

    // The subspots are set on a working copy of the spot's geometry: the spot itself stays
    // untouched, so a later decomposition of the same spot, and another thread reading it, never
    // see a subspot's tilt.
    numerics::ProtonSpotSetupGeometry geometry = spot.getSetupGeometry();

    // Where the spot axis crosses the moments' plane: the same depth for every subspot.
    const numerics::Plane3D surface(numerics::Point3D(0.0, 0.0, X.m_definitionPlane),
                                    numerics::UnitVector3D(0.0, 0.0, 1.0));
    const boost::optional<double> subSpotPosZ =
        numerics::intersectLineWithPlane(geometry.spotAxisInGantrySystem(), surface);
    Check(subSpotPosZ);

    const proton_spot_base::FermiEygesMoments subMomentsX = narrowedMoments(X, f);
    const proton_spot_base::FermiEygesMoments subMomentsY = narrowedMoments(Y, f);
    const proton_spot_base::FermiEygesMoments noHaloX(0.0, 0.0, 0.0, X.m_definitionPlane,
                                                      proton_spot_base::GANTRY_COORDINATE_SYSTEM);
    const proton_spot_base::FermiEygesMoments noHaloY(0.0, 0.0, 0.0, Y.m_definitionPlane,
                                                      proton_spot_base::GANTRY_COORDINATE_SYSTEM);

    subspots.reserve(static_cast<std::size_t>(side * side));
    for (int i = 0; i < side; ++i) {
        const double offX = lx * D * (i - n);
        const double angleY = DEGREES_PER_RADIAN * offX * X.m_radiusTheta / X.m_radiusSquare;
        const std::pair<double, double> cellX = weightCell(i, n, lx);
        const double weightX = gaussianCellIntegral(cellX.first, cellX.second, sigmaX);
        for (int j = 0; j < side; ++j) {
            const double offY = ly * D * (j - n);
            // The minus sign: a positive y offset turns the subspot by a negative angle about x.
            const double angleX = -DEGREES_PER_RADIAN * offY * Y.m_radiusTheta / Y.m_radiusSquare;
            const std::pair<double, double> cellY = weightCell(j, n, ly);
            const double weight = weightX * gaussianCellIntegral(cellY.first, cellY.second, sigmaY);
            const bool isCentral = i == n && j == n;

            geometry.setSubSpot(numerics::Point3D(offX, offY, *subSpotPosZ), angleX, angleY);
            subspots.emplace_back(subMomentsX, subMomentsY, spot.m_iddCurve, geometry, spot.m_rangeShifter,
                                  isCentral ? X : noHaloX, isCentral ? Y : noHaloY, weight, isCentral,
                                  spot.m_residualDoseParameter);
        }
    }
    return subspots;
}

}  // namespace dose_calculation
