#pragma once
#include "dose_calculation/RangeShifter.h"

#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "numerics/transforms/RtBeamSetupGeometry.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/MaterialRay.h"
#include "radio_therapy/MeasuredIddSet.h"
#include "radio_therapy/PatientModel.h"

#include <boost/optional.hpp>

#include <utility>
#include <vector>

namespace dose_calculation {

// Where the Bragg peak of one spot line lies in the patient (patient system, mm), and where the
// water-equivalent depth reaches the peak's plus an offset.
struct PeakAndTail {
    numerics::Point3D peak;
    boost::optional<numerics::Point3D> tail;  // empty when the line does not reach that depth
};

// The initial effective energy (MeV) that puts a spot's Bragg peak at a point; -1 when none does.
struct InitialEffectiveEnergy {
    explicit InitialEffectiveEnergy(double initialEnergy) : energy(initialEnergy) {}

    double energy;
};

// For each spot position (isocentre plane, mm) of one control point, the Bragg peak of the curve
// along the spot's line through the patient and the tail point offsetFromPeak (mm of water)
// beyond it; empty where the line has no peak. A range shifter shortens the peak depth by the
// water range that the protons lose in it. The geometry is copied, not changed.
std::vector<boost::optional<PeakAndTail>> getBraggPeakPositionForEnergy(
    const radio_therapy::IddCurve& iddCurve, const radio_therapy::PatientModel& patient,
    const numerics::ProtonSpotSetupGeometry& geometry, const boost::optional<radio_therapy::RangeShifter>& rangeShifter,
    const std::vector<numerics::Point2D>& spotPositions, double offsetFromPeak);

// For each point (patient system, mm), the initial effective energy of the spot through it from
// the foci whose Bragg peak lies at the point: the point's water-equivalent depth plus the
// distal falloff of the set's curve at the energy of that depth is the beam's water range.
std::vector<InitialEffectiveEnergy> getEnergyForBraggPeakPosition(
    const radio_therapy::MeasuredIddSet& iddSet, const radio_therapy::PatientModel& patient,
    const numerics::RtBeamSetupGeometry& beamSetup,
    const numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry& machineGeometry,
    const std::vector<numerics::Point3D>& peakPoints);

// The water-equivalent depth (mm) of the position (a line parameter inside the ray's interval)
// and the energy (MeV) whose water range it is, summed from the position back to the patient
// surface with every cell's stopping-power ratio taken at the energy that a proton stopping at
// the position has there, never below 10 MeV: (energy, depth). A position on the surface, or
// within the membership tolerance before it, has the depth 0 and the energy 0.
std::pair<double, double> getInitialPropertiesForRay(double geometricPositionFor80PercentDose,
                                                     const radio_therapy::MaterialRay& materialRay);

namespace internal {

// The energy (MeV) of protons of the energy behind the slab, crossed along the spot axis
// (patient system); 0 when they stop in it or leave it with a residual range below the slab
// medium's table.
double energyAfterRangeShifter(double energy, const numerics::Line3D& spotAxis,
                               const numerics::ProtonSpotSetupGeometry& geometry,
                               const radio_therapy::RangeShifter& rangeShifter);

}  // namespace internal

}  // namespace dose_calculation
