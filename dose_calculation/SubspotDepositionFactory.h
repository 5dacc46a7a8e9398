#pragma once
#include "dose_calculation/ICalculateGeometry.h"
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/ISubspotDepositionFactory.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

#include <memory>
#include <vector>

namespace dose_calculation {

// Turns each subspot's ray data into its deposition record on the spot's depth planes: depth
// dose, widths, weights, axis offsets, cone radii and residual corrections per plane.
class SubspotDepositionFactory : public ISubspotDepositionFactory {
public:
    // One DoseDepositPreparations serves as both collaborators.
    SubspotDepositionFactory();
    SubspotDepositionFactory(std::shared_ptr<ICalculateGeometry> calculateGeometry,
                             std::shared_ptr<ICalculateSigma> calculateSigma);

    std::vector<std::shared_ptr<ISubspotDepositionData>> create(
        const numerics::UniformGrid1D& spotAxisGrid, const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData,
        bool applyNuclearScatteringCorrection) const override;

    // The spot's depth planes mapped onto the subspot's own axis: point k is the depth along the
    // subspot axis (the coordinate of its depth-dose spline) where that axis crosses plane k of
    // spotAxisGrid. One point more than spotAxisGrid.
    numerics::UniformGrid1D calculateSubspotAxisGrid(const numerics::Spline1D<double>& iddSpline,
                                                     const numerics::OrthonormalTransform3D& spotToSubSpot,
                                                     const numerics::UniformGrid1D& spotAxisGrid) const;

    // The depth dose at every point of the subspot axis grid; 0 beyond the spline's grid.
    numerics::SampledFunction1D<double> iddPerDepth(const numerics::UniformGrid1D& subSpotAxisGrid,
                                                    const std::shared_ptr<const numerics::Spline1D<double>>& iddSpline) const;

    // The lateral position of the subspot axis in the spot system at every point of the subspot
    // axis grid.
    numerics::SampledFunction1D<numerics::Point2D> axisOffsetsPerDepth(
        numerics::OrthonormalTransform3D subspotToSpot, const numerics::UniformGrid1D& subSpotAxisGrid) const;

private:
    std::shared_ptr<ICalculateGeometry> m_calculateGeometry;
    std::shared_ptr<ICalculateSigma> m_calculateSigma;
};

}  // namespace dose_calculation
