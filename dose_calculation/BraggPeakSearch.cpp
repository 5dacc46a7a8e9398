/*
 * Finds where protons of a given effective energy peak along each spot axis, and, in the other
 * direction, which initial energy puts the peak at a given point. For peak search, each spot
 * position is set on a copy of the setup geometry. With a range shifter, the energy behind the
 * slab and a peak depth reduced by the water range lost in it are computed first. The patient is
 * then ray traced, and a spline of water-equivalent depth is inverted to find the peak and the
 * tail. For energy search, each point is checked, its spot line is traced, and the
 * water-equivalent depth plus distal falloff is turned into a water energy; every failure gives
 * -1.
 */
#include "dose_calculation/BraggPeakSearch.h"

#include "dose_calculation/RayProperties.h"

#include "diagnostics/Contract.h"

#include "numerics/function/Spline1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Interval3D.h"

#include <algorithm>
#include <iterator>

namespace dose_calculation {

namespace {

// MeV; no cell's stopping powers are taken below this energy.
constexpr double LOWEST_STOPPING_POWER_ENERGY = 10.0;

// The peak, and the tail offsetFromPeak (mm of water) beyond it, of the line through the patient
// for protons of the energy (MeV) whose Bragg peak lies peakDepth (mm of water) deep.
boost::optional<PeakAndTail> searchLine(const radio_therapy::PatientModel& patient, const numerics::Line3D& spotAxis,
                                        double energy, double peakDepth, double offsetFromPeak)
{
    // A failed ray trace leaves the spot with no peak.
    const boost::optional<radio_therapy::MaterialRay> materialRay = patient.rayTrace(spotAxis);
    if (!materialRay)
        return boost::none;
    const boost::optional<RayProperties> properties = getPropertiesAlongRay(energy, *materialRay, 0.0);
    // The spline below needs at least two depth samples to interpolate.
    if (!properties || properties->waterEquivalentDepths.size() < 2)
        return boost::none;

    using Condition = numerics::SplineBoundaryCondition<double>;
    const numerics::Spline1D<double> depths(properties->waterEquivalentDepths, 1,
                                            numerics::SplineBoundaryConditions<double>(Condition(0), Condition(0)));
    // The line parameter at which the water-equivalent depth reaches the peak depth; empty when
    // the ray ends before that depth.
    const boost::optional<double> peak = depths.inverseLookup(peakDepth);
    if (!peak)
        return boost::none;
    PeakAndTail result{spotAxis.pointAt(*peak), boost::none};
    // A missing tail does not drop the peak: the result keeps an empty tail.
    if (const boost::optional<double> tail = depths.inverseLookup(peakDepth + offsetFromPeak))
        result.tail = spotAxis.pointAt(*tail);
    return result;
}

// The initial effective energy of the spot line through the point, or -1.
double initialEnergyFor(const numerics::Point3D& point, const radio_therapy::MeasuredIddSet& iddSet,
                        const radio_therapy::PatientModel& patient, const numerics::ProtonSpotSetupGeometry& geometry)
{
    // Points outside the material grid cannot be reached by a traced ray.
    if (!patient.materialMatrix().grid().interval().isInside(point))
        return -1.0;
    // Spot lines start at the foci: a point at or above a focus plane lies on none.
    const numerics::Point3D inGantrySystem = geometry.patientToGantryTransform().transformPoint(point);
    const auto& foci = geometry.machineGeometry();
    // Written as negated comparisons, so a NaN coordinate or focus distance is rejected as well.
    if (!(foci.m_XFocusToISocenter - inGantrySystem.z() > 0.) || !(foci.m_YFocusToISocenter - inGantrySystem.z() > 0.))
        return -1.0;

    const std::pair<numerics::Line3D, double> line = geometry.getSpotLineAndDistanceFromLastFocus(point);
    const boost::optional<radio_therapy::MaterialRay> materialRay = patient.rayTrace(line.first);
    // The point's distance from the last focus must fall on the traced ray, or there is no depth
    // to integrate.
    if (!materialRay || !materialRay->interval().isInside(line.second))
        return -1.0;

    const std::pair<double, double> properties = getInitialPropertiesForRay(line.second, *materialRay);
    const numerics::Interval1D energies = iddSet.getEffectiveEnergyInterval();
    // The energy is clamped to the measured interval before its curve is built, e.g. 50 MeV in an
    // interval of 70 to 230 MeV becomes 70.
    const double e80 = std::min(std::max(properties.first, energies.min()), energies.max());
    const double range = properties.second + radio_therapy::IddCurve(e80, iddSet).getDistalFalloff();
    const physics::material::Medium water = patient.materialPropertiesTable().getWaterMedium();
    // A range outside the water table has no energy, so -1 is returned.
    if (!water.validRangeInterval().isInside(range))
        return -1.0;
    return water.getEnergyForRange(range);
}

}  // namespace

namespace internal {

double energyAfterRangeShifter(double energy, const numerics::Line3D& spotAxis,
                               const numerics::ProtonSpotSetupGeometry& geometry,
                               const radio_therapy::RangeShifter& rangeShifter)
{
    Require(energy > 0);
    const numerics::UnitVector3D spotDirectionInGantryCoords =
        geometry.patientToGantryTransform().transformDirection(spotAxis.direction());
    // The spot must travel toward -z in the gantry system; the slab path is its thickness over the
    // cosine, e.g. 30 mm at z = -0.8 gives 37.5 mm.
    Check(spotDirectionInGantryCoords.z() < 0);

    const double path = rangeShifter.thickness() / -spotDirectionInGantryCoords.z();
    const physics::material::Medium& medium = rangeShifter.medium();
    const double range = medium.getCsdaRange(energy);
    // A path longer than the CSDA range stops every proton in the slab.
    if (path > range)
        return 0.0;
    // A path as long as the range, or a hair shorter, leaves a residual range that the medium's
    // table does not hold: the protons come out with nothing.
    const double residualRange = range - path;
    const numerics::Interval1D validRanges = medium.validRangeInterval();
    if (residualRange < validRanges.min() && !validRanges.isInside(residualRange))
        return 0.0;
    return medium.getEnergyForRange(residualRange);
}

}  // namespace internal

std::vector<boost::optional<PeakAndTail>> getBraggPeakPositionForEnergy(
    const radio_therapy::IddCurve& iddCurve, const radio_therapy::PatientModel& patient,
    const numerics::ProtonSpotSetupGeometry& geometry, const boost::optional<radio_therapy::RangeShifter>& rangeShifter,
    const std::vector<numerics::Point2D>& spotPositions, double offsetFromPeak)
{
    const physics::material::Medium water = patient.materialPropertiesTable().getWaterMedium();
    const double energy = iddCurve.getEffectiveEnergy();
    numerics::ProtonSpotSetupGeometry setup = geometry;
    std::vector<boost::optional<PeakAndTail>> result;
    result.reserve(spotPositions.size());
    for (const numerics::Point2D& position : spotPositions) {
        setup.setSpotPosition(position);
        const numerics::Line3D spotAxis = setup.spotAxisInPatientSystem();
        if (!rangeShifter) {
            result.push_back(searchLine(patient, spotAxis, energy, iddCurve.getBraggDepth(), offsetFromPeak));
            continue;
        }
        // The slab's energy loss is computed per spot, because the path through it depends on the
        // spot's direction.
        const double energyBehindSlab = internal::energyAfterRangeShifter(energy, spotAxis, setup, *rangeShifter);
        // Protons that the slab stops have no peak.
        if (!(energyBehindSlab > 0.0)) {
            result.push_back(boost::none);
            continue;
        }
        // The peak depth in the patient shrinks by the water range the slab removes: depth 148 mm,
        // water ranges 150 and 120 mm give 118 mm.
        const double peakDepth =
            iddCurve.getBraggDepth() - (water.getCsdaRange(energy) - water.getCsdaRange(energyBehindSlab));
        result.push_back(searchLine(patient, spotAxis, energyBehindSlab, peakDepth, offsetFromPeak));
    }
    return result;
}

std::vector<InitialEffectiveEnergy> getEnergyForBraggPeakPosition(
    const radio_therapy::MeasuredIddSet& iddSet, const radio_therapy::PatientModel& patient,
    const numerics::RtBeamSetupGeometry& beamSetup,
    const numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry& machineGeometry,
    const std::vector<numerics::Point3D>& peakPoints)
{
    // One geometry serves every point; only the point changes per call.
    const numerics::ProtonSpotSetupGeometry geometry(beamSetup, machineGeometry);
    std::vector<InitialEffectiveEnergy> result;
    result.reserve(peakPoints.size());
    for (const numerics::Point3D& point : peakPoints)
        result.emplace_back(initialEnergyFor(point, iddSet, patient, geometry));
    return result;
}

// Walks from the 80 % dose point back to the surface, turning each cell into water-equivalent
// length with the ratio of its stopping power to water's. It returns the energy at the surface and
// the total water-equivalent depth.
std::pair<double, double> getInitialPropertiesForRay(double geometricPositionFor80PercentDose,
                                                     const radio_therapy::MaterialRay& materialRay)
{
    Require(materialRay.interval().isInside(geometricPositionFor80PercentDose));
    const double surface = materialRay.interval().min();
    // A point on the surface has no matter upstream: zero energy and zero depth.
    if (geometricPositionFor80PercentDose <= surface)
        return {0.0, 0.0};

    const physics::material::Medium water = materialRay.water();
    const numerics::Interval1D validRanges = water.validRangeInterval();
    const radio_therapy::MaterialRay sub(materialRay, numerics::Interval1D(surface, geometricPositionFor80PercentDose));
    double energy = 0.0;
    double wed = 0.0;
    // Iterating from the deepest cell outward lets the energy grow with the residual range behind
    // it; the first cell is evaluated at the 10 MeV floor.
    for (auto cell = std::make_reverse_iterator(sub.end()); cell != std::make_reverse_iterator(sub.begin()); ++cell) {
        energy = std::max(energy, LOWEST_STOPPING_POWER_ENERGY);
        const double ratio = cell->getTotalStoppingPower(energy) / water.getTotalStoppingPower(energy);
        wed += cell->length() * ratio;
        // Outside the water table the energy stays at its last value, while the depth keeps
        // growing.
        if (validRanges.isInside(wed))
            energy = water.getEnergyForRange(wed);
    }
    return {energy, wed};
}

}  // namespace dose_calculation
