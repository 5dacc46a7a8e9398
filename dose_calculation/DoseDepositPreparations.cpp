#include "dose_calculation/DoseDepositPreparations.h"

#include "dose_calculation/RangeShifter.h"

#include "numerics/geometry/Cylinder.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace dose_calculation {

double DoseDepositPreparations::calculateSigmaSquared(const proton_spot_base::FermiEygesMoments& moments,
                                                      double depth) const
{
    return proton_spot_base::varianceAfterDrift(moments, depth - moments.m_definitionPlane);
}

ICalculateSigma::SigmasSquared DoseDepositPreparations::calculateSigmaForDepth(
    double depth, const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS,
    const std::shared_ptr<INuclearInteraction>& nuclear, const proton_spot_base::FermiEygesMoments& FEMomentsX,
    const proton_spot_base::FermiEygesMoments& FEMomentsY, bool applyNuclearScatteringCorrection,
    const proton_spot_base::FermiEygesMoments& nucFEMomentsX, const proton_spot_base::FermiEygesMoments& nucFEMomentsY,
    bool hasRangeShifter, bool isCentralSubspot) const
{
    Require(sigmaSquareMS != nullptr && nuclear != nullptr);

    SigmasSquared sigmas;
    const double m = (*sigmaSquareMS)(depth);
    // Through the interface: a class that overrides the free-space drift changes every width here.
    const ICalculateSigma& drift = *this;
    sigmas.msX = m + drift.calculateSigmaSquared(FEMomentsX, depth);
    sigmas.msY = m + drift.calculateSigmaSquared(FEMomentsY, depth);
    const double msCone = MS_CUTOFF_SQUARED * std::max(sigmas.msX, sigmas.msY);
    sigmas.coneRadius = std::sqrt(msCone);

    if (applyNuclearScatteringCorrection && isCentralSubspot) {
        const double nuclearSpread = m + nuclear->sigmaSquared(depth);
        sigmas.nucX = nuclearSpread + drift.calculateSigmaSquared(nucFEMomentsX, depth);
        sigmas.nucY = nuclearSpread + drift.calculateSigmaSquared(nucFEMomentsY, depth);
        sigmas.coneRadius = std::sqrt(std::max(msCone, NUC_CUTOFF_SQUARED * std::max(sigmas.nucX, sigmas.nucY)));
        if (hasRangeShifter) {
            const double c = nuclear->rangeShifterSigmaScaling(depth);
            sigmas.rsNucX = c * c * sigmas.nucX;
            sigmas.rsNucY = c * c * sigmas.nucY;
        }
    }
    return sigmas;
}

numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> DoseDepositPreparations::calculateSigmasSquared(
    const std::shared_ptr<proton_spot_base::ProtonSubSpotData>& subspot, const numerics::UniformGrid1D& axisGrid,
    const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS, bool applyNuclearScatteringCorrection,
    const std::shared_ptr<INuclearInteraction>& nuclear) const
{
    const proton_spot_base::ProtonSubSpotData& s = *subspot;
    const bool hasRangeShifter = radio_therapy::isPresent(s.m_rangeShifter);
    const std::size_t count = static_cast<std::size_t>(axisGrid.size());
    std::vector<SigmasSquared> samples;
    samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double depth = axisGrid.first() + static_cast<double>(i) * axisGrid.spacing();
        samples.push_back(calculateSigmaForDepth(depth, sigmaSquareMS, nuclear, s.m_FEMomentsX, s.m_FEMomentsY,
                                                 applyNuclearScatteringCorrection, s.m_nucFEMomentsX,
                                                 s.m_nucFEMomentsY, hasRangeShifter, s.m_isCentralSubspot));
    }
    return numerics::SampledFunction1D<SigmasSquared>(axisGrid, std::move(samples));
}

ICalculateSigma::Weight DoseDepositPreparations::calculateWeightForDepth(
    double depth, const std::shared_ptr<INuclearInteraction>& nuclear, bool applyNuclearScatteringCorrection,
    bool hasRangeShifter, bool isCentralSubspot) const
{
    Require(nuclear != nullptr);

    Weight weight;
    weight.ms = 1.0;
    if (applyNuclearScatteringCorrection) {
        const double W = nuclear->weight(depth);
        weight.ms = 1.0 - W;
        // The halo of the whole spot rides on the central subspot; the others only lose it.
        if (isCentralSubspot) {
            weight.nuc = W;
            if (hasRangeShifter) {
                const double R = nuclear->rangeShifterWeight(depth);
                weight.rsNuc = W * R;
                weight.nuc = W * (1.0 - R);
            }
        }
    } else if (hasRangeShifter) {
        weight.ms = 1.0 - nuclear->rangeShifterWeight(depth);
    }
    return weight;
}

numerics::SampledFunction1D<ICalculateSigma::Weight> DoseDepositPreparations::calculateWeights(
    const numerics::UniformGrid1D& axisGrid, const std::shared_ptr<INuclearInteraction>& nuclear,
    bool applyNuclearScatteringCorrection, bool hasRangeShifter, bool isCentralSubspot) const
{
    // Through the interface, as for the widths.
    const ICalculateSigma& weights = *this;
    const std::size_t count = static_cast<std::size_t>(axisGrid.size());
    std::vector<Weight> samples;
    samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double depth = axisGrid.first() + static_cast<double>(i) * axisGrid.spacing();
        samples.push_back(weights.calculateWeightForDepth(depth, nuclear, applyNuclearScatteringCorrection,
                                                          hasRangeShifter, isCentralSubspot));
    }
    return numerics::SampledFunction1D<Weight>(axisGrid, std::move(samples));
}

numerics::SampledFunction1D<double> DoseDepositPreparations::calculateConeRadiusSquaredAtDepth(
    const numerics::SampledFunction1D<SigmasSquared>& sigmas, bool hasNuclearComponent) const
{
    // The cone reaches 3 sigma of the primary and 2.5 sigma of the halo. The range-shifter halo's
    // widths are left out, as the standard algorithm leaves them out of its cut-off radius, so
    // that both algorithms deposit inside the same radius. They are the halo's widths times
    // (w - 0.7 T + a) / (w - 0.7 T), for the water-equivalent depth w, the range shifter's
    // water-equivalent thickness T and its air gap a: at least 1 for any gap, and largest at the
    // patient's surface (about 40 there and 3.6 at 100 mm below it for 20 mm of PMMA and a gap of
    // 280 mm). A cone of that width would hold up to the factor squared times the cells. So, with
    // such a gap, most of that halo lies beyond the cone and is not deposited where it falls: the
    // residual-dose correction spreads the part out to the spot's residual-dose parameter (all of
    // it for a negative parameter) evenly over the cone, and the rest reaches no voxel.
    std::vector<double> samples;
    samples.reserve(sigmas.values().size());
    for (const SigmasSquared& s : sigmas.values()) {
        double radiusSquared = std::max(MS_CUTOFF_SQUARED * s.msX, MS_CUTOFF_SQUARED * s.msY);
        if (hasNuclearComponent)
            radiusSquared = std::max({radiusSquared, NUC_CUTOFF_SQUARED * s.nucX, NUC_CUTOFF_SQUARED * s.nucY});
        samples.push_back(radiusSquared);
    }
    return numerics::SampledFunction1D<double>(sigmas.grid(), std::move(samples));
}

numerics::SampledFunction1D<double> DoseDepositPreparations::calculateMaxRadiusSquaredAtDepth(
    const numerics::UniformGrid1D& axisGrid,
    const std::vector<std::shared_ptr<ISubspotDepositionData>>& depositionData) const
{
    const std::size_t count = static_cast<std::size_t>(axisGrid.size());
    std::vector<double> maxRadiusSquared(count, 0.0);
    // Subspot by subspot rather than depth by depth: a maximum does not depend on the order, and
    // each subspot's samples are fetched once.
    for (const std::shared_ptr<ISubspotDepositionData>& data : depositionData) {
        const std::vector<numerics::Point2D>& offsets = data->axisOffsetsPerDepth().values();
        const std::vector<double>& coneRadiusSquared = data->coneRadiusSquaredAtDepth().values();
        Require(offsets.size() >= count && coneRadiusSquared.size() >= count)
            << Note(offsets.size()) << Note(coneRadiusSquared.size()) << Note(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double x = offsets[i].x();
            const double y = offsets[i].y();
            // The offset and the cone add as squares, not as (sqrt(x2 + y2) + r)2.
            const double reach = x * x + y * y + coneRadiusSquared[i];
            maxRadiusSquared[i] = std::max(maxRadiusSquared[i], reach);
        }
    }
    return numerics::SampledFunction1D<double>(axisGrid, std::move(maxRadiusSquared));
}

double DoseDepositPreparations::calculateMaxValue(const numerics::SampledFunction1D<double>& radiusSquared) const
{
    const std::vector<double>& values = radiusSquared.values();
    return std::sqrt(*std::max_element(values.begin(), values.end()));
}

std::uint32_t DoseDepositPreparations::calculateRelevantSize(const numerics::Spline1D<double>& iddSpline) const
{
    const std::vector<double>& coefficients = iddSpline.coefficients();
    std::size_t relevantSize = coefficients.size();
    while (relevantSize > 0 && !(coefficients[relevantSize - 1] > 0.0))
        --relevantSize;
    return static_cast<std::uint32_t>(relevantSize);
}

numerics::UniformGrid1D DoseDepositPreparations::calculateRelevantSpotAxisGrid(
    const numerics::Spline1D<double>& iddSpline, double patientSystemGridSpacing) const
{
    // A subspot that grazes the patient may cross less than one voxel of it; it keeps its dose,
    // as in the standard algorithm, so its chord is not required to span a voxel.
    Require(patientSystemGridSpacing > 0);
    const std::uint32_t relevantSize = calculateRelevantSize(iddSpline);
    Require(relevantSize > 0);

    const double min = iddSpline.grid().interval().min();
    const numerics::Interval1D rangeInterval(min, min + relevantSize * iddSpline.grid().spacing());
    const double h = patientSystemGridSpacing * SPOT_AXIS_SPACING_FACTOR;
    const auto count = static_cast<std::uint64_t>((rangeInterval.max() - rangeInterval.min()) / h) + 1;
    return numerics::UniformGrid1D(min + h / 2, h, count);
}

numerics::UniformGrid1D DoseDepositPreparations::calculateSpotAxisGrid(
    const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData, double patientSystemGridSpacing) const
{
    Require(!rayTraceData.empty());

    double axisGridMin = std::numeric_limits<double>::infinity();
    double axisGridMax = -std::numeric_limits<double>::infinity();
    for (const std::shared_ptr<IRaytraceData>& r : rayTraceData) {
        const numerics::UniformGrid1D g = calculateRelevantSpotAxisGrid(*r->iddSpline(), patientSystemGridSpacing);
        const std::shared_ptr<proton_spot_base::ProtonSubSpotData> subSpotData = r->spotDataAtPatientSurface();
        const numerics::OrthonormalTransform3D subSpotToSpotTransform =
            subSpotData->getSetupGeometry().spotToSubSpotTransform().inverse();
        const numerics::Point3D currentMin =
            subSpotToSpotTransform.transformPoint(numerics::Point3D(0.0, 0.0, g.interval().min()));
        const numerics::Point3D currentMax =
            subSpotToSpotTransform.transformPoint(numerics::Point3D(0.0, 0.0, g.interval().max()));
        axisGridMin = std::min(axisGridMin, currentMin.z());
        axisGridMax = std::max(axisGridMax, currentMax.z());
    }
    const double h = SPOT_AXIS_SPACING_FACTOR * patientSystemGridSpacing;
    const double planes = (axisGridMax - axisGridMin) / h;
    if (!(planes < MAXIMUM_GRID_CELLS))
        throw std::length_error("The spot axis grid would hold more than 2147483647 planes.");
    const std::int32_t count = static_cast<std::int32_t>(planes) + 1;
    return numerics::UniformGrid1D(axisGridMin + 0.5 * h, h, static_cast<std::uint64_t>(count));
}

numerics::UniformGrid3D DoseDepositPreparations::calculateAlignedGrid(const numerics::UniformGrid1D& axisGrid,
                                                                      double maxRadius) const
{
    const double s = axisGrid.spacing();
    const double halfWidth = std::floor(maxRadius / s);
    if (!(alignedGridCells(maxRadius, s, static_cast<double>(axisGrid.size())) <= MAXIMUM_GRID_CELLS))
        throw std::length_error("The spot's aligned grid would hold more than 2147483647 cells.");
    const auto k = static_cast<numerics::shape_int>(halfWidth);
    const double lateralFirst = -static_cast<double>(k) * s;
    const numerics::Point3D first(lateralFirst, lateralFirst, axisGrid.interval().min() + 0.5 * s);
    return numerics::UniformGrid3D(first, s, numerics::Shape3D(2 * k + 1, 2 * k + 1, axisGrid.size()));
}

numerics::SubGrid3D DoseDepositPreparations::calculateDoseDepositionSubGrid(
    const numerics::UniformGrid3D& doseGrid, const numerics::Line3D& spotAxis, double radius,
    const numerics::Interval1D& axialInterval) const
{
    const numerics::Cylinder doseDepositionCylinder(spotAxis, axialInterval, radius);
    return numerics::SubGrid3D(doseDepositionCylinder.boundingBox(), doseGrid);
}

}  // namespace dose_calculation
