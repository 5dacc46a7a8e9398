#pragma once
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/ISubspotDepositionData.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <boost/noncopyable.hpp>

#include <memory>
#include <vector>

namespace dose_calculation {

// The grids of the spot-aligned deposition and the reach of a spot's subspots. Implementations
// hold no state and serve several threads at once.
class ICalculateGeometry : private boost::noncopyable {
public:
    virtual ~ICalculateGeometry() = default;

    // The depth planes along the spot axis that cover every subspot's relevant depth range;
    // at least one ray data.
    virtual numerics::UniformGrid1D calculateSpotAxisGrid(
        const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData, double patientSystemGridSpacing) const = 0;

    // The square root of the largest sample: the largest radius of squared radii.
    virtual double calculateMaxValue(const numerics::SampledFunction1D<double>& radiusSquared) const = 0;

    // The squared cone radius of one subspot at each depth, on the grid of sigmas.
    virtual numerics::SampledFunction1D<double> calculateConeRadiusSquaredAtDepth(
        const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared>& sigmas, bool hasNuclearComponent) const = 0;

    // Per point of axisGrid, the largest squared reach of any subspot measured from the spot axis.
    virtual numerics::SampledFunction1D<double> calculateMaxRadiusSquaredAtDepth(
        const numerics::UniformGrid1D& axisGrid,
        const std::vector<std::shared_ptr<ISubspotDepositionData>>& depositionData) const = 0;

    // The spot-aligned grid: laterally centred on the spot axis, one depth plane per axis point.
    virtual numerics::UniformGrid3D calculateAlignedGrid(const numerics::UniformGrid1D& axisGrid,
                                                         double maxRadius) const = 0;

    // The dose voxels the spot can reach: those inside the bounding box of a cylinder of the
    // radius (mm, above 0) around the spot axis (patient system) over the axial interval.
    virtual numerics::SubGrid3D calculateDoseDepositionSubGrid(const numerics::UniformGrid3D& doseGrid,
                                                               const numerics::Line3D& spotAxis, double radius,
                                                               const numerics::Interval1D& axialInterval) const = 0;
};

}  // namespace dose_calculation
