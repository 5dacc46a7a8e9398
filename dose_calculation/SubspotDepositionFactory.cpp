/*
 * Builds, for each ray-traced subspot of a spot, a deposition record sampled where the subspot's
 * own axis crosses the spot's depth planes. create first maps the spot's depth grid onto the
 * subspot axis with calculateSubspotAxisGrid. It then samples depth dose, squared widths, weights,
 * lateral axis offsets, cone radii and residual corrections on that single grid, and checks that
 * each has the grid's length. Geometry and width work goes to two collaborators, which by default
 * are one shared DoseDepositPreparations.
 */
#include "dose_calculation/SubspotDepositionFactory.h"

#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/ResidualDose.h"
#include "dose_calculation/SubspotDepositionData.h"

#include "numerics/geometry/Point3D.h"

#include "diagnostics/Contract.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace dose_calculation {

SubspotDepositionFactory::SubspotDepositionFactory()
{
    // One object implements both interfaces, so both members share ownership of it and see the
    // same state.
    const auto preparations = std::make_shared<DoseDepositPreparations>();
    m_calculateGeometry = preparations;
    m_calculateSigma = preparations;
}

// Both collaborators are used for every subspot in create, so they must be set before create is
// called.
SubspotDepositionFactory::SubspotDepositionFactory(std::shared_ptr<ICalculateGeometry> calculateGeometry,
                                                   std::shared_ptr<ICalculateSigma> calculateSigma)
    : m_calculateGeometry(std::move(calculateGeometry)), m_calculateSigma(std::move(calculateSigma))
{
}

std::vector<std::shared_ptr<ISubspotDepositionData>> SubspotDepositionFactory::create(
    const numerics::UniformGrid1D& spotAxisGrid, const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData,
    bool applyNuclearScatteringCorrection) const
{
    std::vector<std::shared_ptr<ISubspotDepositionData>> records;
    // One record per ray, in the order of rayTraceData.
    records.reserve(rayTraceData.size());
    for (const std::shared_ptr<IRaytraceData>& ray : rayTraceData) {
        const std::shared_ptr<proton_spot_base::ProtonSubSpotData> subspot = ray->spotDataAtPatientSurface();
        const bool central = subspot->m_isCentralSubspot;
        const bool hasRangeShifter = radio_therapy::isPresent(subspot->m_rangeShifter);
        // The halo of the whole spot rides on the central subspot.
        const bool hasNuclearComponent = applyNuclearScatteringCorrection && central;
        // True only when the correction is on, the subspot is central and it has a range shifter.
        // With the correction off, all three nuclear flags stay false whatever the subspot.
        const bool hasRangeShifterNuclearComponent = hasNuclearComponent && hasRangeShifter;
        const numerics::OrthonormalTransform3D& spotToSubSpot = subspot->getSetupGeometry().spotToSubSpotTransform();

        // Every sampled quantity below is taken on this grid, so it has to be computed first.
        const numerics::UniformGrid1D subSpotAxisGrid =
            calculateSubspotAxisGrid(*ray->iddSpline(), spotToSubSpot, spotAxisGrid);
        numerics::SampledFunction1D<double> iddSamplesPerDepth = iddPerDepth(subSpotAxisGrid, ray->iddSpline());
        numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> sigmaSquaresPerDepth =
            m_calculateSigma->calculateSigmasSquared(subspot, subSpotAxisGrid, ray->gaussianMSWidthSpline(),
                                                     applyNuclearScatteringCorrection, ray->nuclear());
        numerics::SampledFunction1D<ICalculateSigma::Weight> weightsPerDepth = m_calculateSigma->calculateWeights(
            subSpotAxisGrid, ray->nuclear(), applyNuclearScatteringCorrection, hasRangeShifter, central);
        // axisOffsetsPerDepth expects the subspot-to-spot direction, hence the inverse.
        numerics::SampledFunction1D<numerics::Point2D> axisOffsets =
            axisOffsetsPerDepth(spotToSubSpot.inverse(), subSpotAxisGrid);
        numerics::SampledFunction1D<double> coneRadiusSquaredAtDepth =
            m_calculateGeometry->calculateConeRadiusSquaredAtDepth(sigmaSquaresPerDepth, hasNuclearComponent);
        // Derived from the squared widths, so it must follow calculateSigmasSquared.
        numerics::SampledFunction1D<ResidualDoseCorrection> residualCorrections =
            dose_calculation::residualCorrectionsPerDepth(sigmaSquaresPerDepth, hasNuclearComponent,
                                                          hasRangeShifterNuclearComponent,
                                                          subspot->m_residualDoseParameter);

        // The grid's count is signed, the sample counts are not; a grid never has a negative count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        Ensure(subSpotAxisGrid.size() == iddSamplesPerDepth.size());
        Ensure(subSpotAxisGrid.size() == sigmaSquaresPerDepth.size());
        Ensure(subSpotAxisGrid.size() == weightsPerDepth.size());
        Ensure(subSpotAxisGrid.size() == axisOffsets.size());
        Ensure(subSpotAxisGrid.size() == coneRadiusSquaredAtDepth.size());
        Ensure(subSpotAxisGrid.size() == residualCorrections.size());
#pragma GCC diagnostic pop

        // The sampled functions are moved into the record, which leaves the locals empty for the
        // rest of the iteration.
        records.push_back(std::make_shared<SubspotDepositionData>(
            subspot->m_weight, hasNuclearComponent, hasRangeShifterNuclearComponent, std::move(iddSamplesPerDepth),
            std::move(sigmaSquaresPerDepth), std::move(weightsPerDepth), std::move(axisOffsets),
            std::move(coneRadiusSquaredAtDepth), std::move(residualCorrections)));
    }
    return records;
}

numerics::UniformGrid1D SubspotDepositionFactory::calculateSubspotAxisGrid(
    const numerics::Spline1D<double>& iddSpline, const numerics::OrthonormalTransform3D& spotToSubSpot,
    const numerics::UniformGrid1D& spotAxisGrid) const
{
    const numerics::OrthonormalTransform3D subspotToSpot = spotToSubSpot.inverse();
    // Two points one unit apart on the subspot axis, starting at the depth-dose spline's first
    // grid point, measure how subspot depth relates to spot depth.
    const double f = iddSpline.grid().first();
    const numerics::Point3D pointAInSubspot(0.0, 0.0, f);
    const numerics::Point3D pointBInSubspot(0.0, 0.0, f + 1.0);
    const numerics::Point3D pointAInAligned = subspotToSpot.transformPoint(pointAInSubspot);
    const numerics::Point3D pointBInAligned = subspotToSpot.transformPoint(pointBInSubspot);
    // Depth along the subspot axis per unit of spot depth: 1 / cos of the subspot's tilt.
    const double scale =
        (pointBInSubspot.z() - pointAInSubspot.z()) / (pointBInAligned.z() - pointAInAligned.z());
    // The decomposition tilts a subspot by an angle that grows with the spot's divergence and the
    // subspot's offset; for a divergence of a radian or so it reaches 90 degrees and beyond. Such a
    // subspot no longer advances along the spot's axis, so no plane of the aligned grid maps onto a
    // point of its own axis.
    if (!(std::isfinite(scale) && scale > 0.0))
        throw std::invalid_argument(
            "A subspot of the spot is tilted 90 degrees or more from the spot's axis (the spot's divergence is too "
            "large): the aligned algorithm cannot deposit it.");
    // Each spot-plane depth is mapped linearly onto subspot depth through point A. For example,
    // with scale 2, A at spot depth 4 and f 0, a spot grid starting at 10 with spacing 1 and 5
    // points gives a subspot grid starting at 12 with spacing 2 and 6 points.
    return numerics::UniformGrid1D(pointAInSubspot.z() + scale * (spotAxisGrid.first() - pointAInAligned.z()),
                                   scale * spotAxisGrid.spacing(),
                                   static_cast<std::uint64_t>(spotAxisGrid.size()) + 1);
}

numerics::SampledFunction1D<double> SubspotDepositionFactory::iddPerDepth(
    const numerics::UniformGrid1D& subSpotAxisGrid, const std::shared_ptr<const numerics::Spline1D<double>>& iddSpline) const
{
    // The spline is dereferenced at every grid point, so it must be present.
    Require(iddSpline != nullptr);
    // The grid's signed count is cast to an unsigned index range and is taken to be non-negative.
    const std::size_t count = static_cast<std::size_t>(subSpotAxisGrid.size());
    std::vector<double> samples(count);
    // The spline is evaluated at each subspot-axis depth, so the samples line up with the spot's
    // depth planes.
    for (std::size_t k = 0; k < count; ++k)
        samples[k] = (*iddSpline)(subSpotAxisGrid[k]);
    return numerics::SampledFunction1D<double>(subSpotAxisGrid, std::move(samples));
}

numerics::SampledFunction1D<numerics::Point2D> SubspotDepositionFactory::axisOffsetsPerDepth(
    numerics::OrthonormalTransform3D subspotToSpot, const numerics::UniformGrid1D& subSpotAxisGrid) const
{
    const std::size_t count = static_cast<std::size_t>(subSpotAxisGrid.size());
    std::vector<numerics::Point2D> offsets;
    offsets.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        // The point at depth k on the subspot axis is taken into the spot system. Its x and y give
        // the axis's lateral offset in that plane, and its spot z is dropped.
        const numerics::Point3D posInSpot3D = subspotToSpot.transformPoint(numerics::Point3D(0.0, 0.0, subSpotAxisGrid[k]));
        offsets.emplace_back(posInSpot3D.x(), posInSpot3D.y());
    }
    return numerics::SampledFunction1D<numerics::Point2D>(subSpotAxisGrid, std::move(offsets));
}

}  // namespace dose_calculation
