#include "dose_calculation/BeamLineTransport.h"

#include "dose_calculation/MultipleScattering.h"

#include "diagnostics/Contract.h"

#include "numerics/function/Spline1D.h"
#include "numerics/geometry/Intersections.h"
#include "numerics/geometry/Plane3D.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace dose_calculation {

using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSubSpotData;
using proton_spot_base::SPOT_COORDINATE_SYSTEM;

namespace {

// mm; a first air gap no longer than this is not a transport step of its own.
constexpr double SKIPPED_AIR_GAP = 1e-5;
// mm; the water-equivalent thickness is read this far inside the slab's exit edge.
constexpr double EXIT_EDGE_OFFSET = 1e-9;

struct TransportStep {
    double length;  // mm along the subspot axis
    physics::material::VoxelProperties material;
    bool isRangeShifter;
};

// Moments carried over a stretch of matter of the given length (mm) that adds the increments:
// a drift, then the increments' theta squared, radius-theta and radius squared.
FermiEygesMoments throughMaterial(const FermiEygesMoments& moments, const FermiEygesMoments& increments, double length)
{
    FermiEygesMoments carried = transportFEMomentsInVacuum(moments, length);
    carried.m_thetaSquared += increments.m_thetaSquared;
    carried.m_radiusTheta += increments.m_radiusTheta;
    carried.m_radiusSquare += increments.m_radiusSquare;
    return carried;
}

// Every record that the transport carries: the primary beam's, and the halo's of the central
// subspot. The halo records of the other subspots stay where they are.
template <typename Move>
void moveCarriedMoments(ProtonSubSpotData& subspot, const Move& move)
{
    move(subspot.m_FEMomentsX, subspot.m_FEMomentsY);
    if (subspot.m_isCentralSubspot)
        move(subspot.m_nucFEMomentsX, subspot.m_nucFEMomentsY);
}

void driftInVacuum(ProtonSubSpotData& subspot, double distance)
{
    moveCarriedMoments(subspot, [distance](FermiEygesMoments& x, FermiEygesMoments& y) {
        x = transportFEMomentsInVacuum(x, distance);
        y = transportFEMomentsInVacuum(y, distance);
    });
}

// The moment records re-expressed on the phase-space plane of the x moments, as distances along
// the subspot axis. A record defined on another gantry plane (the y moments may have their own)
// is first drifted from where the axis crosses its plane.
void onPhasePlane(ProtonSubSpotData& subspot, double sourcePhasePlaneIntersection, const numerics::Line3D& axis)
{
    const auto toPhasePlane = [&](FermiEygesMoments& moments, bool ownPlane) {
        if (ownPlane) {
            const double own = planeIntersection(moments.m_definitionPlane, axis).value();
            moments = transportFEMomentsInVacuum(moments, sourcePhasePlaneIntersection - own);
        }
        moments.m_definitionPlane = sourcePhasePlaneIntersection;
        moments.m_coordinateSystem = SPOT_COORDINATE_SYSTEM;
    };
    toPhasePlane(subspot.m_FEMomentsX, false);
    toPhasePlane(subspot.m_FEMomentsY, true);
    toPhasePlane(subspot.m_nucFEMomentsX, subspot.m_isCentralSubspot);
    toPhasePlane(subspot.m_nucFEMomentsY, subspot.m_isCentralSubspot);
}

// The number of cells of a step: one for air, cells of at most 5 mm and at least two (a spline
// of the slab's depths needs two samples) in any other material.
std::uint64_t cellCount(const TransportStep& step)
{
    if (step.material.materialIndex == physics::material::MaterialPropertiesTable::OUTSIDE_AIR_INDEX)
        return 1;
    const double cells = std::ceil(step.length / RANGE_SHIFTER_CELL_LENGTH);
    return cells > 2.0 ? static_cast<std::uint64_t>(cells) : 2;
}

// The water-equivalent depth at the slab's exit edge, from the depths at its cell centres.
double waterEquivalentThickness(const RayProperties& slab, double length)
{
    using Condition = numerics::SplineBoundaryCondition<double>;
    const numerics::Spline1D<double> depths(slab.waterEquivalentDepths, 1,
                                            numerics::SplineBoundaryConditions<double>(Condition(0.0), Condition(0)));
    return depths(length - EXIT_EDGE_OFFSET);
}

}  // namespace

boost::optional<double> planeIntersection(double z, const numerics::Line3D& axis)
{
    return numerics::intersectLineWithPlane(
        axis, numerics::Plane3D(numerics::Point3D(0.0, 0.0, z), numerics::UnitVector3D(0.0, 0.0, 1.0)));
}

FermiEygesMoments transportFEMomentsInVacuum(const FermiEygesMoments& moments, double distance)
{
    const double d = distance;
    return FermiEygesMoments(moments.m_thetaSquared, moments.m_radiusTheta + d * moments.m_thetaSquared,
                             moments.m_radiusSquare + 2.0 * d * moments.m_radiusTheta + d * d * moments.m_thetaSquared,
                             moments.m_definitionPlane + d, moments.m_coordinateSystem);
}

std::pair<FermiEygesMoments, FermiEygesMoments> transportFEMomentsThroughMaterial(
    const FermiEygesMoments& x, const FermiEygesMoments& y, double braggPeakDepth,
    const radio_therapy::MaterialRay& sample, const RayProperties& properties, double length)
{
    const FermiEygesMoments increments =
        multipleScatteringMoments(properties.energies, properties.waterEquivalentDepths, sample, braggPeakDepth);
    return {throughMaterial(x, increments, length), throughMaterial(y, increments, length)};
}

std::shared_ptr<ProtonSubSpotData> beamLineTransport(const std::shared_ptr<const ProtonSubSpotData>& subspot,
                                                     double patientSurfaceIntersection,
                                                     const physics::material::MaterialPropertiesTable& materials,
                                                     const physics::material::VoxelProperties& air)
{
    const numerics::Line3D& axis = subspot->getSetupGeometry().subSpotAxisInGantrySystem();
    const boost::optional<double> sourcePhasePlaneIntersection =
        planeIntersection(subspot->m_FEMomentsX.m_definitionPlane, axis);
    Check(sourcePhasePlaneIntersection);

    ProtonSubSpotData transportedSpotData = *subspot;
    onPhasePlane(transportedSpotData, *sourcePhasePlaneIntersection, axis);

    const radio_therapy::IddCurve& curve = transportedSpotData.getIddCurve();
    double energy = curve.getEffectiveEnergy();
    double position = *sourcePhasePlaneIntersection;
    std::vector<TransportStep> transportSteps;
    transportSteps.reserve(3);

    radio_therapy::RangeShifter* rangeShifter =
        radio_therapy::isPresent(transportedSpotData.m_rangeShifter) ? transportedSpotData.m_rangeShifter.get() : nullptr;
    if (rangeShifter) {
        const boost::optional<double> rangeShifterUpStreamIntersection =
            planeIntersection(rangeShifter->position(), axis);
        Check(rangeShifterUpStreamIntersection);
        const double up = *rangeShifterUpStreamIntersection;
        if (std::abs(position - up) > SKIPPED_AIR_GAP)
            transportSteps.push_back({up - position, air, false});
        else
            driftInVacuum(transportedSpotData, up - position);  // the planes must still meet
        position = up;

        const boost::optional<double> rangeShifterDownStreamIntersection =
            planeIntersection(rangeShifter->position() - rangeShifter->thickness(), axis);
        Check(rangeShifterDownStreamIntersection);
        transportSteps.push_back(
            {*rangeShifterDownStreamIntersection - position, rangeShifter->medium().voxelProperties(), true});
        position = *rangeShifterDownStreamIntersection;
    }
    transportSteps.push_back({patientSurfaceIntersection - position, air, false});

    for (const TransportStep& step : transportSteps) {
        const double length = step.length;
        const std::uint64_t cells = cellCount(step);
        double waterEqThickness = 0.0;
        if (length / static_cast<double>(cells) <= radio_therapy::MaterialRay::MIN_STEP_LENGTH) {
            // Cells this short cannot form a material ray. Among such steps are those of no or
            // negative length: moments given downstream of where the step starts, such as on the
            // isocentre plane inside the patient. They drift without matter over the signed length.
            driftInVacuum(transportedSpotData, length);
        } else {
            const radio_therapy::MaterialRay sample = radio_therapy::MaterialRay::createHomogeneous(
                numerics::UniformGrid1D(numerics::Interval1D(0.0, length), cells), materials, step.material);
            const boost::optional<RayProperties> rayProperties = getPropertiesAlongRay(energy, sample, 0);
            Require(rayProperties.is_initialized()) << Note(rayProperties.is_initialized());

            // One scattering evaluation serves the primary beam and the halo.
            const FermiEygesMoments increments = multipleScatteringMoments(
                rayProperties->energies, rayProperties->waterEquivalentDepths, sample, curve.getBraggDepth());
            moveCarriedMoments(transportedSpotData, [&](FermiEygesMoments& x, FermiEygesMoments& y) {
                x = throughMaterial(x, increments, length);
                y = throughMaterial(y, increments, length);
            });
            if (step.isRangeShifter) {
                waterEqThickness = waterEquivalentThickness(*rayProperties, length);
                energy = rayProperties->energies.values().back();
            }
        }
        if (step.isRangeShifter) {
            rangeShifter->setWaterEqThickness(waterEqThickness);
            // The air path from the downstream face to the patient; none where the patient
            // surface lies upstream of that face.
            rangeShifter->setAirGap(std::max(transportSteps.back().length, 0.0));
        }
    }

    using std::abs;
    Ensure(SPOT_COORDINATE_SYSTEM == transportedSpotData.m_FEMomentsX.m_coordinateSystem);
    Ensure(SPOT_COORDINATE_SYSTEM == transportedSpotData.m_FEMomentsY.m_coordinateSystem);
    Ensure(SPOT_COORDINATE_SYSTEM == transportedSpotData.m_nucFEMomentsX.m_coordinateSystem);
    Ensure(SPOT_COORDINATE_SYSTEM == transportedSpotData.m_nucFEMomentsY.m_coordinateSystem);
    Ensure(abs(transportedSpotData.m_FEMomentsX.m_definitionPlane - transportedSpotData.m_FEMomentsY.m_definitionPlane) < DEFINITION_PLANE_EPSILON);
    Ensure(abs(transportedSpotData.m_FEMomentsX.m_definitionPlane - patientSurfaceIntersection) < DEFINITION_PLANE_EPSILON);
    if (transportedSpotData.m_isCentralSubspot) {
        Ensure(abs(transportedSpotData.m_FEMomentsX.m_definitionPlane - transportedSpotData.m_nucFEMomentsX.m_definitionPlane) < DEFINITION_PLANE_EPSILON);
        Ensure(abs(transportedSpotData.m_FEMomentsX.m_definitionPlane - transportedSpotData.m_nucFEMomentsY.m_definitionPlane) < DEFINITION_PLANE_EPSILON);
    }
    return std::make_shared<ProtonSubSpotData>(transportedSpotData);
}

}  // namespace dose_calculation
