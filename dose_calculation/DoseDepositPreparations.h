#pragma once
#include "dose_calculation/ICalculateGeometry.h"
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/ISubspotDepositionData.h"
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace dose_calculation {

// The lateral reach of the dose components in sigmas: the primary (multiple scattering) is
// deposited out to 3 sigma, the nuclear halo out to 2.5; cones compare squares.
inline constexpr double msCutoff = 3.0;
inline constexpr double nucCutoff = 2.5;
inline constexpr double MS_CUTOFF_SQUARED = msCutoff * msCutoff;
inline constexpr double NUC_CUTOFF_SQUARED = nucCutoff * nucCutoff;

// The depth planes along the spot axis lie 0.65 of the patient grid spacing apart.
inline constexpr double SPOT_AXIS_SPACING_FACTOR = 0.65;

// The most planes and cells a spot's grids may hold. A spot far wider or deeper than any machine
// makes, on a fine patient grid, would otherwise ask for counts beyond the integers that hold
// them; such a spot fails like one whose grid does not fit into memory.
inline constexpr double MAXIMUM_GRID_CELLS = 2147483647.0;

// The cells of an aligned grid of lateral cells of the spacing h across a cone of the radius (mm),
// over that many planes: 2 floor(radius / h) + 1 cells across on either lateral axis. In double, so
// that a count far beyond MAXIMUM_GRID_CELLS is told as such.
inline double alignedGridCells(double radius, double h, double planes)
{
    const double across = 2.0 * std::floor(radius / h) + 1.0;
    return across * across * planes;
}

// Prepares a subspot's deposition: per depth the squared widths and weights of its dose
// components and its cone radius, and for the spot-aligned deposition the depth grid along the
// spot axis, the aligned grid and the reachable part of the dose grid. Holds no state; one
// object serves several threads.
class DoseDepositPreparations : public ICalculateGeometry, public ICalculateSigma {
public:
    ~DoseDepositPreparations() override = default;

    // ICalculateGeometry
    numerics::UniformGrid1D calculateSpotAxisGrid(const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData,
                                                  double patientSystemGridSpacing) const override;
    double calculateMaxValue(const numerics::SampledFunction1D<double>& radiusSquared) const override;
    numerics::SampledFunction1D<double> calculateConeRadiusSquaredAtDepth(
        const numerics::SampledFunction1D<SigmasSquared>& sigmas, bool hasNuclearComponent) const override;
    // The reach of a subspot is its axis offset and its cone combined as x2 + y2 + r2. Every
    // element needs at least as many samples as axisGrid has points.
    numerics::SampledFunction1D<double> calculateMaxRadiusSquaredAtDepth(
        const numerics::UniformGrid1D& axisGrid,
        const std::vector<std::shared_ptr<ISubspotDepositionData>>& depositionData) const override;
    numerics::UniformGrid3D calculateAlignedGrid(const numerics::UniformGrid1D& axisGrid,
                                                 double maxRadius) const override;
    numerics::SubGrid3D calculateDoseDepositionSubGrid(const numerics::UniformGrid3D& doseGrid,
                                                       const numerics::Line3D& spotAxis, double radius,
                                                       const numerics::Interval1D& axialInterval) const override;

    // ICalculateSigma
    double calculateSigmaSquared(const proton_spot_base::FermiEygesMoments& moments, double depth) const override;
    numerics::SampledFunction1D<SigmasSquared> calculateSigmasSquared(
        const std::shared_ptr<proton_spot_base::ProtonSubSpotData>& subspot, const numerics::UniformGrid1D& axisGrid,
        const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS, bool applyNuclearScatteringCorrection,
        const std::shared_ptr<INuclearInteraction>& nuclear) const override;
    Weight calculateWeightForDepth(double depth, const std::shared_ptr<INuclearInteraction>& nuclear,
                                   bool applyNuclearScatteringCorrection, bool hasRangeShifter,
                                   bool isCentralSubspot) const override;
    numerics::SampledFunction1D<Weight> calculateWeights(const numerics::UniformGrid1D& axisGrid,
                                                         const std::shared_ptr<INuclearInteraction>& nuclear,
                                                         bool applyNuclearScatteringCorrection, bool hasRangeShifter,
                                                         bool isCentralSubspot) const override;

    // The widths of one depth. The halo widths add the nuclear spread and the halo moments' own
    // free-space spread to the multiple-scattering variance; they are set only for the central
    // subspot with the correction applied, the range-shifter halo only with a range shifter too.
    SigmasSquared calculateSigmaForDepth(double depth,
                                         const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS,
                                         const std::shared_ptr<INuclearInteraction>& nuclear,
                                         const proton_spot_base::FermiEygesMoments& FEMomentsX,
                                         const proton_spot_base::FermiEygesMoments& FEMomentsY,
                                         bool applyNuclearScatteringCorrection,
                                         const proton_spot_base::FermiEygesMoments& nucFEMomentsX,
                                         const proton_spot_base::FermiEygesMoments& nucFEMomentsY, bool hasRangeShifter,
                                         bool isCentralSubspot) const;

    // The depths along one subspot's axis that carry dose: from the lower edge of the depth-dose
    // spline's grid over its coefficients up to the last positive one, sampled at 0.65 of the
    // patient grid spacing. The spline needs a positive coefficient; it may be shorter than one
    // patient voxel.
    numerics::UniformGrid1D calculateRelevantSpotAxisGrid(const numerics::Spline1D<double>& iddSpline,
                                                          double patientSystemGridSpacing) const;

    // The number of the spline's coefficients (ghosts included) up to and including the last
    // positive one.
    std::uint32_t calculateRelevantSize(const numerics::Spline1D<double>& iddSpline) const;
};

}  // namespace dose_calculation
