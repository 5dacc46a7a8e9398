#pragma once
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "radio_therapy/MaterialRay.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace dose_calculation {

// Multiple Coulomb scattering integrated cell by cell along a material ray. The k-th used cell of
// the ray goes with the k-th energy (MeV, not increasing along the ray) and the k-th
// water-equivalent depth (mm); the caller hands one of each per cell. Beyond
// MULTIPLE_SCATTERING_DEPTH_CUT_OFF times braggPeakDepth the width stops growing while the angular
// moments keep growing.
inline constexpr double MULTIPLE_SCATTERING_DEPTH_CUT_OFF = 0.99;

// The theta squared (rad2) that a cell adds per radiation length of its path, at the cell's
// energy (MeV): Es2 / (beta2 p2 c2), with Es = 12 MeV. It falls as the energy rises; below 10 MeV it
// is taken as at 10 MeV. Inline: multipleScattering takes it for every cell of every ray.
inline double scatteringPower(double energy)
{
    constexpr double Es2 = 12.0 * 12.0;     // MeV2
    constexpr double protonMass = 938.272;  // MeV
    constexpr double LOWEST_ENERGY = 10.0;  // MeV; slower protons scatter as at this energy
    const double e = energy < LOWEST_ENERGY ? LOWEST_ENERGY : energy;
    const double pc2 = e * (e + 2.0 * protonMass);
    const double betaSquared = pc2 / (pc2 + protonMass * protonMass);
    return Es2 / (betaSquared * pc2);
}

// The accumulated sigma squared (mm2) at the exit of every cell, and the moments the whole ray
// adds (theta squared, radius-theta, radius squared; plane at the exit edge of the last cell,
// gantry tag).
std::pair<std::vector<double>, proton_spot_base::FermiEygesMoments> multipleScattering(
    const numerics::SampledFunction1D<double>& energySamples,
    const numerics::SampledFunction1D<double>& waterEquivalentDepths, const radio_therapy::MaterialRay& materialRay,
    double braggPeakDepth);

// Sigma squared against the position along the ray, sampled at the cell edges: 0 at the entry
// edge of the first cell, then the value at the exit edge of each cell.
numerics::Spline1D<double> multipleScatteringSigmaSpline(const numerics::SampledFunction1D<double>& energySamples,
                                                         const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                                         const radio_therapy::MaterialRay& materialRay,
                                                         double braggPeakDepth, std::int32_t order);

// The moments alone.
proton_spot_base::FermiEygesMoments multipleScatteringMoments(
    const numerics::SampledFunction1D<double>& energySamples,
    const numerics::SampledFunction1D<double>& waterEquivalentDepths, const radio_therapy::MaterialRay& materialRay,
    double braggPeakDepth);

}  // namespace dose_calculation
