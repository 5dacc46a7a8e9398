#include "dose_calculation/ProtonSpotPencilBeam.h"

#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/OutsideAirMap.h"
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/RayProperties.h"
#include "dose_calculation/ResampleIdd.h"
#include "dose_calculation/ResidualDose.h"
#include "dose_calculation/VoxelLanes.h"

#include "diagnostics/Contract.h"

#include "numerics/geometry/Cylinder.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/Tolerances.h"
#include "numerics/mathematics/FastErf.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace dose_calculation {

using numerics::Index3D;
using numerics::shape_int;
using proton_spot_base::ProtonSubSpotData;

namespace internal {

static_assert(LANE_MEMBERSHIP_TOLERANCE == numerics::MEMBERSHIP_TOLERANCE && LANE_MS_CUTOFF == msCutoff &&
                  LANE_NUC_CUTOFF == nucCutoff &&
                  LANE_ERF_TABLE_SIZE == static_cast<double>(numerics::FastErf::TABLE_SIZE) &&
                  LANE_ERF_TABLE_RANGE == numerics::FastErf::TABLE_RANGE &&
                  LANE_OUTSIDE_AIR_INDEX == physics::material::MaterialPropertiesTable::OUTSIDE_AIR_INDEX,
              "the voxel lanes use the engine's constants");
static_assert(sizeof(physics::material::VoxelProperties) == std::size_t{1} << LANE_VOXEL_SHIFT &&
                  offsetof(physics::material::VoxelProperties, materialIndex) == 0 &&
                  sizeof(physics::material::VoxelProperties::materialIndex) == sizeof(int),
              "the voxel lanes read a voxel's material index as the int at its start");

namespace {

// Splines of grids this alike locate every position alike.
bool sameGrid(const numerics::Spline1D<double>& a, const numerics::Spline1D<double>& b)
{
    const numerics::UniformGrid1D& g = a.grid();
    const numerics::UniformGrid1D& h = b.grid();
    return a.order() == b.order() && g.size() == h.size() && g.spacing() == h.spacing() &&
           g.interval().min() == h.interval().min() && g.interval().max() == h.interval().max();
}

// The depths at which the depth-dose spline can be positive, widened by the margin (mm): at most
// within a cell of a positive coefficient, and only on the spline's grid. Empty when no
// coefficient is positive.
boost::optional<numerics::Interval1D> positiveDepths(const numerics::Spline1D<double>& iddSpline, double margin)
{
    const std::vector<double>& coefficients = iddSpline.coefficients();
    const auto isPositive = [](double c) { return c > 0.0; };
    const auto first = std::find_if(coefficients.begin(), coefficients.end(), isPositive);
    if (first == coefficients.end())
        return boost::none;
    const auto last = std::find_if(coefficients.rbegin(), coefficients.rend(), isPositive);
    const auto firstIndex = static_cast<double>(first - coefficients.begin());
    const auto lastIndex = static_cast<double>(coefficients.rend() - last - 1);
    const numerics::Interval1D& edges = iddSpline.grid().interval();
    const double h = iddSpline.grid().spacing();
    const double lower = std::max(edges.min() + (firstIndex - 2.0) * h, edges.min());
    const double upper = std::min(edges.min() + (lastIndex + 1.0) * h, edges.max());
    return numerics::Interval1D(lower - margin, upper + margin);
}

}  // namespace

// Only the samples of the scattering spline's grid that depths of positive depth dose reach, with
// two more on each side for the ghosts, are worked out; the others are left at the zero record.
numerics::Spline1D<ResidualDoseCorrection> prepareSubspotSigmas(
    const std::shared_ptr<ProtonSubSpotData>& spotDataAtPatientSurface, const numerics::Spline1D<double>& iddSpline,
    const std::shared_ptr<const numerics::Spline1D<double>>& gaussianMSWidthSpline,
    const std::shared_ptr<INuclearInteraction>& nuclear, bool applyNuclearScatteringCorrection)
{
    const numerics::UniformGrid1D& grid = gaussianMSWidthSpline->grid();
    const auto n = static_cast<std::size_t>(grid.size());
    std::vector<ResidualDoseCorrection> samples(n);
    if (const boost::optional<numerics::Interval1D> depths = positiveDepths(iddSpline, 0.0)) {
        const ProtonSubSpotData& subspot = *spotDataAtPatientSurface;
        const bool hasRangeShifter = radio_therapy::isPresent(subspot.m_rangeShifter);
        const bool hasNuclearComponent = applyNuclearScatteringCorrection && subspot.m_isCentralSubspot;
        const bool hasRangeShifterNuclearComponent = hasNuclearComponent && hasRangeShifter;
        const double h = grid.spacing();
        const double firstSample = std::floor((depths->min() - grid.interval().min()) / h) - 3.0;
        const double lastSample = std::ceil((depths->max() - grid.interval().min()) / h) + 3.0;
        const auto first = static_cast<std::size_t>(std::max(firstSample, 0.0));
        const auto last = static_cast<std::size_t>(std::min(lastSample, static_cast<double>(n - 1)));
        const DoseDepositPreparations preparations;
        for (std::size_t i = first; i <= last; ++i) {
            // The depth and the widths as calculateSigmasSquared takes them.
            const double depth = grid.first() + static_cast<double>(i) * grid.spacing();
            const ICalculateSigma::SigmasSquared sigmas = preparations.calculateSigmaForDepth(
                depth, gaussianMSWidthSpline, nuclear, subspot.m_FEMomentsX, subspot.m_FEMomentsY,
                applyNuclearScatteringCorrection, subspot.m_nucFEMomentsX, subspot.m_nucFEMomentsY, hasRangeShifter,
                subspot.m_isCentralSubspot);
            samples[i] = residualCorrection(sigmas, hasNuclearComponent, hasRangeShifterNuclearComponent,
                                            subspot.m_residualDoseParameter);
        }
    }
    using Condition = numerics::SplineBoundaryCondition<ResidualDoseCorrection>;
    return numerics::Spline1D<ResidualDoseCorrection>(
        numerics::SampledFunction1D<ResidualDoseCorrection>(grid, std::move(samples)), gaussianMSWidthSpline->order(),
        numerics::SplineBoundaryConditions<ResidualDoseCorrection>(Condition(ResidualDoseCorrection()), Condition(0)));
}

SubspotKernel::SubspotKernel(const ProtonSubSpotData& subspot, const numerics::Spline1D<double>& idd,
                             const numerics::Spline1D<double>& msVariance, const NuclearInteraction& nuclear,
                             const numerics::Spline1D<ResidualDoseCorrection>& residual,
                             bool applyNuclearScatteringCorrection)
    : m_idd(idd.view()),
      m_msVariance(msVariance.view()),
      m_haloSigmaSquared(nuclear.sigmaSpline()->view()),
      m_haloWeight(nuclear.weightSpline()->view()),
      m_rangeShifterSigmaScaling(nuclear.rangeShifterSigmaScalingSpline().view()),
      m_rangeShifterWeight(nuclear.rangeShifterWeightSpline().view()),
      m_residual(residual.view()),
      m_x(subspot.m_FEMomentsX),
      m_y(subspot.m_FEMomentsY),
      m_nucX(subspot.m_nucFEMomentsX),
      m_nucY(subspot.m_nucFEMomentsY),
      m_weight(subspot.m_weight),
      m_haloOnIddGrid(sameGrid(*nuclear.sigmaSpline(), idd)),
      m_applyNuclearScatteringCorrection(applyNuclearScatteringCorrection),
      m_hasHalo(applyNuclearScatteringCorrection && subspot.m_isCentralSubspot),
      m_hasRangeShifter(radio_therapy::isPresent(subspot.m_rangeShifter))
{
}

SubspotDeposition::SubspotDeposition(std::shared_ptr<ProtonSubSpotData> spotDataAtPatientSurface,
                                     std::shared_ptr<const numerics::Spline1D<double>> iddSpline,
                                     std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline,
                                     std::shared_ptr<NuclearInteraction> nuclear,
                                     numerics::Spline1D<ResidualDoseCorrection> residualCorrections,
                                     bool applyNuclearScatteringCorrection)
    : m_subspot(std::move(spotDataAtPatientSurface)),
      m_iddSpline(std::move(iddSpline)),
      m_gaussianMSWidthSpline(std::move(gaussianMSWidthSpline)),
      m_nuclear(std::move(nuclear)),
      m_applyNuclearScatteringCorrection(applyNuclearScatteringCorrection),
      m_residualCorrections(
          std::make_shared<const numerics::Spline1D<ResidualDoseCorrection>>(std::move(residualCorrections))),
      m_kernel(*m_subspot, *m_iddSpline, *m_gaussianMSWidthSpline, *m_nuclear, *m_residualCorrections,
               applyNuclearScatteringCorrection),
      m_cylinderRadius(std::max(widthsAt(m_nuclear->maxSigmaSquaredPosition()).cutOffRadius,
                                widthsAt(m_gaussianMSWidthSpline->maxElementPosition()).cutOffRadius))
{
}

boost::optional<SubspotDeposition> calculateSubspotDose(const ProtonSubSpotData& subspot,
                                                        const radio_therapy::PatientModel& patient,
                                                        const ProtonPencilBeamSettings& algorithmSettings)
{
    const bool applyNuclearScatteringCorrection = algorithmSettings.applyNuclearScatteringCorrection();
    const boost::optional<radio_therapy::MaterialRay> materialRay =
        patient.rayTrace(subspot.getSetupGeometry().subSpotAxisInPatientSystem());
    if (!materialRay)
        return boost::none;

    const std::shared_ptr<ProtonSubSpotData> spotDataAtPatientSurface =
        beamLineTransport(std::make_shared<const ProtonSubSpotData>(subspot), materialRay->interval().min(),
                          patient.materialPropertiesTable(), patient.getOutsideAirMedium().voxelProperties());
    const radio_therapy::IddCurve& curve = spotDataAtPatientSurface->getIddCurve();
    boost::optional<double> rangeShifterWaterEqThickness;
    boost::optional<double> rangeShifterAirGap;
    if (radio_therapy::isPresent(spotDataAtPatientSurface->m_rangeShifter)) {
        Require(spotDataAtPatientSurface->m_rangeShifter->waterEqThickness() != -1);
        rangeShifterWaterEqThickness = spotDataAtPatientSurface->m_rangeShifter->waterEqThickness();
        rangeShifterAirGap = spotDataAtPatientSurface->m_rangeShifter->airGap();
    }

    const boost::optional<RayProperties> rayProperties =
        getPropertiesAlongRay(curve.getEffectiveEnergy(), *materialRay, rangeShifterWaterEqThickness.value_or(0.0));
    Require(rayProperties.is_initialized()) << Note(rayProperties.is_initialized());
    // A ray that grazes the patient through a single cell gives no spline: the subspot adds
    // nothing, as if it missed.
    if (rayProperties->waterEquivalentDepths.size() < 2)
        return boost::none;

    auto iddSpline = std::make_shared<const numerics::Spline1D<double>>(
        resampleIdd(rayProperties->waterEquivalentDepths, spotDataAtPatientSurface->m_iddCurve, 1));
    if (!positiveDepths(*iddSpline, 0.0))
        return boost::none;
    const double braggDepth = curve.getBraggDepth();
    auto gaussianMSWidthSpline = std::make_shared<const numerics::Spline1D<double>>(multipleScatteringSigmaSpline(
        rayProperties->energies, rayProperties->waterEquivalentDepths, *materialRay, braggDepth, 1));
    auto nuclear = std::make_shared<NuclearInteraction>(braggDepth, rayProperties->waterEquivalentDepths,
                                                        rangeShifterWaterEqThickness, rangeShifterAirGap, 1,
                                                        applyNuclearScatteringCorrection);
    numerics::Spline1D<ResidualDoseCorrection> residualCorrections = prepareSubspotSigmas(
        spotDataAtPatientSurface, *iddSpline, gaussianMSWidthSpline, nuclear, applyNuclearScatteringCorrection);
    return SubspotDeposition(spotDataAtPatientSurface, std::move(iddSpline), std::move(gaussianMSWidthSpline),
                             std::move(nuclear), std::move(residualCorrections), applyNuclearScatteringCorrection);
}

namespace {

// The sample positions of a spline's grid within [from, to], and the edges of its grid there.
void appendKnots(const numerics::Spline1D<double>& spline, double from, double to, std::vector<double>& knots)
{
    const numerics::UniformGrid1D& grid = spline.grid();
    const double h = grid.spacing();
    const double last = static_cast<double>(grid.size() - 1);
    const double k0 = std::max(std::ceil((from - grid.first()) / h), 0.0);
    const double k1 = std::min(std::floor((to - grid.first()) / h), last);
    const std::size_t begin = knots.size();
    for (double k = k0; k <= k1; ++k)
        knots.push_back(grid.first() + k * h);
    for (const double edge : {grid.interval().min(), grid.interval().max()})
        if (edge >= from && edge <= to)
            knots.push_back(edge);
    std::inplace_merge(knots.begin(), knots.begin() + static_cast<std::ptrdiff_t>(begin), knots.end());
}

// Upper bounds of a subspot's cut-off radius squared over bins of depth, each valid from half a
// bin before its start to half a bin after its end. Between neighbouring sample positions of the
// scattering spline and the halo model every variance is a linear function plus the convex drift
// of the moments, so the radius peaks at such a position or at an end of the depths in question.
class CutOffBound {
public:
    CutOffBound(const SubspotDeposition& subspot, const numerics::Interval1D& depths, double binWidth)
        : m_first(depths.min()), m_inverseWidth(1.0 / binWidth)
    {
        const std::size_t count = std::max<std::size_t>(
            static_cast<std::size_t>(std::ceil((depths.max() - depths.min()) * m_inverseWidth)), 1);
        const double from = depths.min() - binWidth;
        const double to = depths.max() + binWidth;
        std::vector<double> knots;
        knots.reserve(static_cast<std::size_t>(
            2 * (to - from) / subspot.gaussianMSWidthSpline().grid().spacing() + 8));
        appendKnots(subspot.gaussianMSWidthSpline(), from, to, knots);
        if (subspot.hasHalo())
            appendKnots(subspot.haloSigmaSquaredSpline(), from, to, knots);

        // Bin b covers [edge b, edge b + 2]: half a bin beyond its own ends on both sides.
        std::vector<double> edges(count + 2);
        std::vector<double> atEdges(count + 2);
        for (std::size_t e = 0; e < edges.size(); ++e) {
            edges[e] = m_first + (static_cast<double>(e) - 0.5) * binWidth;
            atEdges[e] = subspot.cutOffRadiusSquared(edges[e]);
        }
        std::vector<double> atKnots(knots.size());
        for (std::size_t k = 0; k < knots.size(); ++k)
            atKnots[k] = subspot.cutOffRadiusSquared(knots[k]);
        m_bounds.assign(count, 0.0);
        std::size_t first = 0;
        for (std::size_t bin = 0; bin < count; ++bin) {
            double bound = std::max(atEdges[bin], atEdges[bin + 2]);
            while (first < knots.size() && knots[first] < edges[bin])
                ++first;
            for (std::size_t k = first; k < knots.size() && knots[k] <= edges[bin + 2]; ++k)
                bound = std::max(bound, atKnots[k]);
            // Covers the rounding of the widths' square roots and squares, and of splines read
            // within the membership tolerance beyond their grids.
            m_bounds[bin] = bound * (1.0 + 1e-9) + 1e-9;
        }
    }

    // At a depth within the depths of the bound; clamped to the outer bins beyond them.
    double at(double depth) const { return m_bounds[bin(depth)]; }

    // What the voxel lanes read to take the bound the same way.
    void describe(LaneSubspot& lanes) const
    {
        lanes.cutOffBounds = m_bounds.data();
        lanes.cutOffFirst = m_first;
        lanes.cutOffInverseWidth = m_inverseWidth;
        lanes.cutOffLastBin = static_cast<double>(m_bounds.size() - 1);
    }

    // Over depths from one to the other.
    double over(double from, double to) const
    {
        const std::size_t a = bin(from);
        const std::size_t b = bin(to);
        return *std::max_element(m_bounds.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)),
                                 m_bounds.begin() + static_cast<std::ptrdiff_t>(std::max(a, b)) + 1);
    }

private:
    std::size_t bin(double depth) const
    {
        const double position = (depth - m_first) * m_inverseWidth;
        if (!(position > 0.0))
            return 0;
        // Through a signed integer, which the machine converts to in one instruction.
        return std::min(static_cast<std::size_t>(static_cast<std::int64_t>(std::min(position, 1e15))),
                        m_bounds.size() - 1);
    }

    double m_first;
    double m_inverseWidth;
    std::vector<double> m_bounds;
};

// mm; far more than the rounding of voxel positions in the subspot system.
constexpr double REACH_MARGIN = 1e-6;

// The voxels of the dose grid that a subspot can reach: a block inside the cylinder's sub-grid
// around the stretch of axis where the depth dose can be positive, and in each row of the block
// the voxels near enough to the axis for the cut-off radius of their depths. Its bounds are
// generous by a voxel, so the voxel loop's own tests alone decide which voxel receives dose.
class DepositionRegion {
public:
    DepositionRegion(const SubspotDeposition& subspot, const numerics::UniformGrid3D& doseGrid)
        : m_grid(doseGrid),
          m_toSubspot(subspot.subspot().getSetupGeometry().patientToSubSpotTransform()),
          m_step(m_toSubspot.transform(numerics::Vector3D(doseGrid.spacing(), 0.0, 0.0))),
          m_rowStep(m_toSubspot.transform(numerics::Vector3D(0.0, doseGrid.spacing(), 0.0))),
          m_lateralStepSquared(m_step.x() * m_step.x() + m_step.y() * m_step.y()),
          m_inverseLateralStepSquared(1.0 / m_lateralStepSquared)
    {
        const double s = doseGrid.spacing();
        const numerics::Line3D& axis = subspot.subspot().getSetupGeometry().subSpotAxisInPatientSystem();
        const double radius = subspot.cylinderRadius();
        const numerics::SubGrid3D cylinderGrid(
            numerics::Cylinder(axis, subspot.iddSpline().grid().interval(), radius).boundingBox(), doseGrid);
        const boost::optional<numerics::Interval1D> depths = positiveDepths(subspot.iddSpline(), s);
        if (!depths)
            return;
        m_depths = *depths;
        const double reach = radius + s;
        m_reachSquared = reach * reach;
        const numerics::SubGrid3D reachGrid(numerics::Cylinder(axis, m_depths, reach).boundingBox(), doseGrid);
        const Index3D cylinderLast = cylinderGrid.indexRange().lastIndex();
        const Index3D reachLast = reachGrid.indexRange().lastIndex();
        for (int axisIndex = 0; axisIndex < 3; ++axisIndex) {
            m_first[axisIndex] = std::max(cylinderGrid.firstIndex()[axisIndex], reachGrid.firstIndex()[axisIndex]);
            m_last[axisIndex] = std::min(cylinderLast[axisIndex], reachLast[axisIndex]);
            if (m_first[axisIndex] > m_last[axisIndex])
                return;
        }
        m_cutOff.emplace(subspot, m_depths, s);
        m_isEmpty = false;
    }

    bool isEmpty() const { return m_isEmpty; }
    const Index3D& first() const { return m_first; }
    const Index3D& last() const { return m_last; }
    // An upper bound of the cut-off radius squared at a depth.
    double cutOffBound(double depth) const { return m_cutOff->at(depth); }
    const CutOffBound& cutOff() const { return *m_cutOff; }

    // The subspot-system position of the block's first voxel in slice k, from which the rows of
    // the slice follow.
    numerics::Point3D sliceStart(shape_int k) const
    {
        return m_toSubspot.transformPoint(m_grid.position(m_first[0], m_first[1], k));
    }

    // The x indices [begin, end) of row (j, k) of the block worth visiting; sliceStart(k) given.
    std::pair<shape_int, shape_int> row(const numerics::Point3D& sliceStart, shape_int j) const
    {
        const std::pair<shape_int, shape_int> none(0, 0);
        // Along the row the subspot-system position is p + t step, t counting voxels. The row's
        // start is a multiple of the row step from the slice's: rounded otherwise than the voxel
        // loop's positions, by far less than the margins of the bounds.
        const double rows = static_cast<double>(j - m_first[1]);
        const numerics::Point3D p(sliceStart.x() + rows * m_rowStep.x(), sliceStart.y() + rows * m_rowStep.y(),
                                  sliceStart.z() + rows * m_rowStep.z());
        double lo = 0.0;
        double hi = static_cast<double>(m_last[0] - m_first[0]);
        if (!withinReach(p, m_reachSquared, lo, hi))
            return none;

        const double dz = m_step.z();
        if (dz != 0.0) {
            const double t1 = (m_depths.min() - p.z()) / dz;
            const double t2 = (m_depths.max() - p.z()) / dz;
            lo = std::max(lo, std::min(t1, t2));
            hi = std::min(hi, std::max(t1, t2));
        } else if (p.z() < m_depths.min() || p.z() > m_depths.max()) {
            return none;
        }
        if (!(lo <= hi))
            return none;

        // The cut-off radii of the depths that the row still spans; the margin covers the
        // rounding of the positions along the row.
        const double reach = std::sqrt(m_cutOff->over(p.z() + lo * dz, p.z() + hi * dz)) + REACH_MARGIN;
        if (!withinReach(p, reach * reach, lo, hi))
            return none;
        // 0 <= lo <= hi here: truncation is the floor, and one more where a part is left the
        // ceiling.
        const auto first = static_cast<shape_int>(lo);
        const auto whole = static_cast<shape_int>(hi);
        return {m_first[0] + first, m_first[0] + whole + (static_cast<double>(whole) < hi ? 1 : 0) + 1};
    }

private:
    // Narrows [lo, hi] to the t where |(p + t step) lateral|^2 < reachSquared; false when none.
    // The roots are bounds only, which the margins hold by far: they take the reciprocal of the
    // step's square, where there is one, instead of two divisions per row.
    bool withinReach(const numerics::Point3D& p, double reachSquared, double& lo, double& hi) const
    {
        const double a = m_lateralStepSquared;
        const double b = p.x() * m_step.x() + p.y() * m_step.y();
        const double c = p.x() * p.x() + p.y() * p.y() - reachSquared;
        if (a > 0.0) {
            const double discriminant = b * b - a * c;
            if (discriminant < 0.0)
                return false;
            const double root = std::sqrt(discriminant);
            if (std::isfinite(m_inverseLateralStepSquared)) {
                lo = std::max(lo, (-b - root) * m_inverseLateralStepSquared);
                hi = std::min(hi, (-b + root) * m_inverseLateralStepSquared);
            } else {
                lo = std::max(lo, (-b - root) / a);
                hi = std::min(hi, (-b + root) / a);
            }
            return lo <= hi;
        }
        return c < 0.0;
    }

    const numerics::UniformGrid3D& m_grid;
    const numerics::OrthonormalTransform3D& m_toSubspot;
    numerics::Vector3D m_step;     // subspot-system displacement of one voxel along x
    numerics::Vector3D m_rowStep;  // and of one row along y
    double m_lateralStepSquared;
    double m_inverseLateralStepSquared;
    numerics::Interval1D m_depths{0.0, 1.0};
    double m_reachSquared = 0.0;
    boost::optional<CutOffBound> m_cutOff;
    Index3D m_first;
    Index3D m_last;
    bool m_isEmpty = true;
};

// Marks are bytes of 0 or 1, read eight at a time where the loops would otherwise test each.
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

// The number of marks set in [begin, end).
std::size_t countMarks(const unsigned char* marks, std::size_t begin, std::size_t end)
{
    std::size_t count = 0;
    std::size_t n = begin;
    for (; n + 8 <= end; n += 8) {
        std::uint64_t word;
        std::memcpy(&word, marks + n, sizeof word);
        // The top byte of the product sums the eight bytes, at most 8.
        count += static_cast<std::size_t>((word * EVERY_BYTE) >> 56);
    }
    for (; n < end; ++n)
        count += marks[n];
    return count;
}

// The first place in [n, end) whose mark is `mark` (0 or 1), or end.
std::size_t findMark(const unsigned char* marks, std::size_t n, std::size_t end, unsigned char mark)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Bytes that hold the mark become 1, the others 0; the lowest set bit is in the first of them.
    const std::uint64_t flip = mark != 0 ? 0 : EVERY_BYTE;
    for (; n + 8 <= end; n += 8) {
        std::uint64_t word;
        std::memcpy(&word, marks + n, sizeof word);
        if (const std::uint64_t hits = word ^ flip)
            return n + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
    }
#endif
    for (; n < end; ++n) {
        if (marks[n] == mark)
            return n;
    }
    return end;
}

// The entries of `count` voxels of a row from the first one's linear index on, written from `out`
// on; returns the end of those written. A loop of its own, whose pointers the compiler sees.
numerics::SparseArray3D<double>::Entry* copyRun(const double* dose, std::size_t count, shape_int linearIndex,
                                                shape_int xStride, numerics::SparseArray3D<double>::Entry* out)
{
    for (std::size_t n = 0; n < count; ++n) {
        out[n].first = linearIndex + static_cast<shape_int>(n) * xStride;
        out[n].second = dose[n];
    }
    return out + count;
}

// One spot's dose accumulated densely over a block of the dose grid, with a mark for every voxel
// that received a term. Each thread keeps one and reuses its storage from spot to spot. Each row
// remembers the stretch of voxels the loop visited, so that the dose is read out, and the
// storage cleared for the next spot, over those stretches instead of the whole block.
class SpotDoseBuffer {
public:
    void reset(const Index3D& first, const Index3D& last)
    {
        m_first = first;
        m_nx = last[0] - first[0] + 1;
        m_ny = last[1] - first[1] + 1;
        m_nz = last[2] - first[2] + 1;
        const auto size = static_cast<std::size_t>(m_nx * m_ny * m_nz);
        if (m_dose.size() < size) {
            m_dose.resize(size);
            m_touched.resize(size);
        }
        // A spot left unread (by an exception) leaves its dose behind.
        if (!m_isClear) {
            std::fill(m_dose.begin(), m_dose.end(), 0.0);
            std::fill(m_touched.begin(), m_touched.end(), static_cast<unsigned char>(0));
        }
        m_isClear = false;
        m_visited.assign(static_cast<std::size_t>(m_ny * m_nz), Stretch{m_nx, 0});
    }

    // The voxels of row (j, k) of the block, as plain values for the voxel loop.
    class Row {
    public:
        void add(shape_int i, double value) const
        {
            const auto n = static_cast<std::size_t>(i - m_firstX);
            m_touched[n] = 1;
            m_dose[n] += value;
        }

        // What the voxel lanes write to add the same; the buffer's block starts where the
        // outside-air map's does.
        void describe(LaneRow& lanes) const
        {
            Check(lanes.air.firstX == m_firstX);
            lanes.dose = m_dose;
            lanes.touched = m_touched;
        }

    private:
        friend class SpotDoseBuffer;
        Row(double* dose, unsigned char* touched, shape_int firstX) : m_dose(dose), m_touched(touched), m_firstX(firstX)
        {
        }

        double* m_dose;
        unsigned char* m_touched;
        shape_int m_firstX;
    };

    // Row (j, k), whose voxels from begin to end (x indices of the dose grid, end excluded) the
    // loop visits.
    Row row(shape_int j, shape_int k, shape_int begin, shape_int end)
    {
        const auto rowIndex = static_cast<std::size_t>((j - m_first[1]) + (k - m_first[2]) * m_ny);
        Stretch& visited = m_visited[rowIndex];
        visited.begin = std::min(visited.begin, begin - m_first[0]);
        visited.end = std::max(visited.end, end - m_first[0]);
        const std::size_t start = rowIndex * static_cast<std::size_t>(m_nx);
        return Row(m_dose.data() + start, m_touched.data() + start, m_first[0]);
    }

    // The marked voxels in the order of the dose grid's linear indices; clears the storage.
    numerics::SparseArray3D<double> takeEntries(const numerics::UniformGrid3D& doseGrid)
    {
        std::size_t count = 0;
        forEachVisitedRow(doseGrid.strides(), [&](std::size_t begin, std::size_t end, shape_int) {
            count += countMarks(m_touched.data(), begin, end);
        });
        // Whatever the spare holds is overwritten: only its storage counts.
        std::vector<numerics::SparseArray3D<double>::Entry> entries = std::move(spareEntries());
        entries.resize(count);
        numerics::SparseArray3D<double>::Entry* next = entries.data();
        // The marks of a row are one run but where outside air splits it: copied run by run,
        // without a test per voxel.
        const shape_int xStride = doseGrid.strides()[0];
        forEachVisitedRow(doseGrid.strides(), [&](std::size_t begin, std::size_t end, shape_int linearIndex) {
            for (std::size_t n = findMark(m_touched.data(), begin, end, 1); n < end;) {
                const std::size_t runEnd = findMark(m_touched.data(), n, end, 0);
                next = copyRun(m_dose.data() + n, runEnd - n, linearIndex + static_cast<shape_int>(n - begin) * xStride,
                               xStride, next);
                n = findMark(m_touched.data(), runEnd, end, 1);
            }
            std::fill(m_touched.begin() + static_cast<std::ptrdiff_t>(begin),
                      m_touched.begin() + static_cast<std::ptrdiff_t>(end), static_cast<unsigned char>(0));
            std::fill(m_dose.begin() + static_cast<std::ptrdiff_t>(begin),
                      m_dose.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
        });
        m_isClear = true;
        // Each voxel once, in ascending linear index: the store needs no look-ups to be filled.
        return numerics::SparseArray3D<double>(doseGrid.shape(), std::move(entries));
    }

private:
    struct Stretch {
        shape_int begin;  // block x indices, end excluded
        shape_int end;
    };

    // Calls f(first place in the block, place after the last, linear index in the dose grid of
    // the first) for the visited stretch of each row, in the order of the linear indices.
    template <typename F>
    void forEachVisitedRow(const Index3D& strides, F f) const
    {
        std::size_t rowIndex = 0;
        for (shape_int k = m_first[2]; k < m_first[2] + m_nz; ++k) {
            for (shape_int j = m_first[1]; j < m_first[1] + m_ny; ++j, ++rowIndex) {
                const Stretch& visited = m_visited[rowIndex];
                if (visited.begin >= visited.end)
                    continue;
                const std::size_t start = rowIndex * static_cast<std::size_t>(m_nx);
                f(start + static_cast<std::size_t>(visited.begin), start + static_cast<std::size_t>(visited.end),
                  Index3D(m_first[0] + visited.begin, j, k).dot(strides));
            }
        }
    }

    Index3D m_first;
    shape_int m_nx = 0;
    shape_int m_ny = 0;
    shape_int m_nz = 0;
    std::vector<double> m_dose;
    std::vector<unsigned char> m_touched;
    std::vector<Stretch> m_visited;  // per row of the block
    bool m_isClear = true;           // every stored value and mark is 0
};

LaneSpline laneSpline(const numerics::Spline1D<double>& spline)
{
    const numerics::UniformGrid1D& grid = spline.grid();
    const std::vector<double>& coefficients = spline.coefficients();
    return {grid.interval().min(), grid.interval().max(), grid.spacing(),
            static_cast<double>(coefficients.size() - 2), coefficients.data(), 1};
}

LaneMoments laneMoments(const proton_spot_base::FermiEygesMoments& moments)
{
    return {moments.m_radiusSquare, moments.m_radiusTheta, moments.m_thetaSquared};
}

static_assert(std::is_standard_layout<ResidualDoseCorrection>::value &&
                  sizeof(ResidualDoseCorrection) == 3 * sizeof(double) && offsetof(ResidualDoseCorrection, ms) == 0 &&
                  offsetof(ResidualDoseCorrection, nuc) == sizeof(double) &&
                  offsetof(ResidualDoseCorrection, rsNuc) == 2 * sizeof(double),
              "the voxel lanes read residual corrections as three doubles in a row");

// The subspot as the voxel lanes read it; empty when a spline is not of order 1, the only order
// the lanes read.
boost::optional<LaneSubspot> laneSubspot(const SubspotDeposition& subspot, const DepositionRegion& region,
                                         const numerics::UniformGrid3D& doseGrid)
{
    const NuclearInteraction& nuclear = subspot.nuclear();
    const numerics::Spline1D<ResidualDoseCorrection>& residual = subspot.residualCorrections();
    for (const numerics::Spline1D<double>* spline :
         {&subspot.iddSpline(), &subspot.gaussianMSWidthSpline(), nuclear.sigmaSpline().get(),
          nuclear.weightSpline().get(), &nuclear.rangeShifterSigmaScalingSpline(),
          &nuclear.rangeShifterWeightSpline()}) {
        if (spline->order() != 1)
            return boost::none;
    }
    if (residual.order() != 1)
        return boost::none;

    const ProtonSubSpotData& data = subspot.subspot();
    LaneSubspot lanes{};
    const numerics::OrthonormalTransform3D& toSubspot = data.getSetupGeometry().patientToSubSpotTransform();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            lanes.transform[r][c] = toSubspot(r + 1, c + 1);
    lanes.gridMinX = doseGrid.interval().min().x();
    lanes.spacing = doseGrid.spacing();
    lanes.radiusSquared = subspot.cylinderRadius() * subspot.cylinderRadius();
    region.cutOff().describe(lanes);
    lanes.idd = laneSpline(subspot.iddSpline());
    lanes.msVariance = laneSpline(subspot.gaussianMSWidthSpline());
    lanes.haloSigmaSquared = laneSpline(*nuclear.sigmaSpline());
    lanes.haloWeight = laneSpline(*nuclear.weightSpline());
    lanes.rangeShifterSigmaScaling = laneSpline(nuclear.rangeShifterSigmaScalingSpline());
    lanes.rangeShifterWeight = laneSpline(nuclear.rangeShifterWeightSpline());
    const numerics::UniformGrid1D& residualGrid = residual.grid();
    lanes.residual = {residualGrid.interval().min(), residualGrid.interval().max(), residualGrid.spacing(),
                      static_cast<double>(residual.coefficients().size() - 2), &residual.coefficients().data()->ms, 3};
    lanes.definitionPlane = data.m_FEMomentsX.m_definitionPlane;
    lanes.x = laneMoments(data.m_FEMomentsX);
    lanes.y = laneMoments(data.m_FEMomentsY);
    lanes.nucX = laneMoments(data.m_nucFEMomentsX);
    lanes.nucY = laneMoments(data.m_nucFEMomentsY);
    lanes.weight = data.m_weight;
    lanes.erfTable = numerics::FastErf::table();
    lanes.haloOnIddGrid = sameGrid(*nuclear.sigmaSpline(), subspot.iddSpline());
    lanes.applyNuclearScatteringCorrection = subspot.appliesNuclearScatteringCorrection();
    lanes.hasHalo = subspot.hasHalo();
    lanes.hasRangeShifter = radio_therapy::isPresent(data.m_rangeShifter);
    return lanes;
}

// The voxel loop of one subspot. A voxel receives dose when it lies strictly inside the
// cylinder's radius, the depth dose at its depth is positive, it lies strictly inside the cut-off
// radius of its depth and not in outside air. Every test is exact and free of side effects, so
// their order is free: the cheap and the most selective come first, after a test against the
// bound of the cut-off radius that only spares the exact one where it must fail.
// With depositRow, rows go to the voxel lanes instead, which give every voxel the same bits.
// rows: room for the x ranges of a slice's rows, reused from subspot to subspot.
void depositSubspotDose(const SubspotDeposition& subspot, const DepositionRegion& region,
                        const numerics::UniformGrid3D& doseGrid, const OutsideAirMap& outsideAir,
                        SpotDoseBuffer& buffer, LaneRowFunction depositRow,
                        std::vector<std::pair<shape_int, shape_int>>& rows)
{
    if (region.isEmpty())
        return;
    const boost::optional<LaneSubspot> lanes =
        depositRow != nullptr ? laneSubspot(subspot, region, doseGrid) : boost::none;
    // Copies of their own, which no store into the buffer can alias: they stay in registers.
    const numerics::OrthonormalTransform3D toSubspot = subspot.subspot().getSetupGeometry().patientToSubSpotTransform();
    const numerics::UniformGrid3D grid = doseGrid;
    const SubspotKernel kernel = subspot.kernel();
    const double radius = subspot.cylinderRadius();
    const double radiusSquared = radius * radius;
    const double s = grid.spacing();

    for (shape_int k = region.first()[2]; k <= region.last()[2]; ++k) {
        const numerics::Point3D sliceStart = region.sliceStart(k);
        LaneRow laneRow{};
        if (lanes) {
            // A voxel centre's coordinate on an axis depends on its index on that axis alone.
            const double z = grid.position(0, 0, k).z();
            for (int r = 0; r < 3; ++r)
                laneRow.zTerm[r] = lanes->transform[r][2] * z;
        }
        // The ranges of all rows of the slice first: their square roots and divisions, which
        // wait on each other within a row, overlap from row to row.
        rows.clear();
        for (shape_int j = region.first()[1]; j <= region.last()[1]; ++j)
            rows.push_back(region.row(sliceStart, j));
        for (shape_int j = region.first()[1]; j <= region.last()[1]; ++j) {
            const std::pair<shape_int, shape_int> row = rows[static_cast<std::size_t>(j - region.first()[1])];
            if (row.first >= row.second)
                continue;
            const SpotDoseBuffer::Row doseRow = buffer.row(j, k, row.first, row.second);
            const OutsideAirMap::Row airRow = outsideAir.row(j, k);
            if (lanes) {
                laneRow.begin = row.first;
                laneRow.end = row.second;
                const double y = grid.position(0, j, 0).y();
                for (int r = 0; r < 3; ++r)
                    laneRow.yTerm[r] = lanes->transform[r][1] * y;
                laneRow.air = airRow.lanes();
                // A row that holds no outside air reads as one beyond the matrix: its lanes look
                // up no voxel.
                if (!airRow.mayHoldOutsideAir(row.first, row.second - 1))
                    laneRow.air.yz = LANE_OUTSIDE_MATRIX;
                doseRow.describe(laneRow);
                depositRow(*lanes, laneRow);
                continue;
            }
            for (shape_int i = row.first; i < row.second; ++i) {
                const numerics::Point3D pos = toSubspot.transformPoint(grid.position(i, j, k));
                const double x = pos.x();
                const double y = pos.y();
                const double d = pos.z();
                const double r2 = x * x + y * y;
                if (r2 >= radiusSquared || r2 > region.cutOffBound(d))
                    continue;
                const DepthLocation at = kernel.locate(d);
                const double idd = kernel.iddAt(at);
                if (idd <= 0.0)
                    continue;
                const LateralWidths widths = kernel.widthsAt(at, d);
                if (r2 >= widths.cutOffRadius * widths.cutOffRadius)
                    continue;
                if (airRow.isOutsideAir(i))
                    continue;
                const ResidualDoseCorrection rc = kernel.residualCorrectionAt(at);
                doseRow.add(i, kernel.voxelDose(x, y, at, idd, rc, widths, s));
            }
        }
    }
}

}  // namespace

numerics::SparseArray3D<double> depositSubspotDoses(const std::vector<SubspotDeposition>& subspots,
                                                    const numerics::UniformGrid3D& doseGrid,
                                                    const radio_therapy::PatientModel& patient, VoxelLoop voxelLoop)
{
    std::vector<DepositionRegion> regions;
    regions.reserve(subspots.size());
    Index3D first(std::numeric_limits<shape_int>::max());
    Index3D last(std::numeric_limits<shape_int>::min());
    for (const SubspotDeposition& subspot : subspots) {
        regions.emplace_back(subspot, doseGrid);
        const DepositionRegion& region = regions.back();
        if (region.isEmpty())
            continue;
        for (int axis = 0; axis < 3; ++axis) {
            first[axis] = std::min(first[axis], region.first()[axis]);
            last[axis] = std::max(last[axis], region.last()[axis]);
        }
    }
    if (first[0] > last[0])
        return numerics::SparseArray3D<double>(doseGrid.shape());

    thread_local SpotDoseBuffer buffer;
    thread_local OutsideAirMap outsideAir;
    thread_local std::vector<std::pair<shape_int, shape_int>> rows;
    buffer.reset(first, last);
    outsideAir.reset(patient, doseGrid, first, last);
    for (std::size_t n = 0; n < subspots.size(); ++n)
        depositSubspotDose(subspots[n], regions[n], doseGrid, outsideAir, buffer, laneUnit(voxelLoop).depositRow, rows);
    return buffer.takeEntries(doseGrid);
}

// A spot's entries are as many as the voxels it reached, tens of thousands: their storage goes
// back to a spare of the thread that releases the spot's dose, and that thread's next spot takes
// it up, so that spot after spot neither allocates it nor clears it. Kept until the spot loop
// ends (releaseThreadStorage).
std::vector<numerics::SparseArray3D<double>::Entry>& spareEntries()
{
    thread_local std::vector<numerics::SparseArray3D<double>::Entry> spare;
    return spare;
}

}  // namespace internal

ProtonSpotPencilBeam::ProtonSpotPencilBeam() : m_voxelLoop(internal::fastestVoxelLoop()) {}

ProtonSpotPencilBeam::ProtonSpotPencilBeam(internal::VoxelLoop voxelLoop) : m_voxelLoop(voxelLoop)
{
    Require(internal::isAvailable(voxelLoop));
}

std::unique_ptr<proton_spot_base::SpotDose> ProtonSpotPencilBeam::calculateSpotDose(
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
    const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
    const numerics::UniformGrid3D& doseGrid) const
{
    const std::shared_ptr<ProtonPencilBeamSettings> algorithmSettings =
        std::dynamic_pointer_cast<ProtonPencilBeamSettings>(settings);
    Require(algorithmSettings != nullptr);
    Require(algorithmSettings->isDoseToWater()) << Note(algorithmSettings->isDoseToWater());

    const std::vector<ProtonSubSpotData> subSpotVector = decomposeSpot(algorithmSettings->spotDecomposition(), spot);
    std::vector<internal::SubspotDeposition> subspots;
    subspots.reserve(subSpotVector.size());
    for (const ProtonSubSpotData& subspot : subSpotVector) {
        if (boost::optional<internal::SubspotDeposition> deposition =
                internal::calculateSubspotDose(subspot, patient, *algorithmSettings))
            subspots.push_back(std::move(*deposition));
    }

    numerics::SparseArray3D<double> doseResult =
        internal::depositSubspotDoses(subspots, doseGrid, patient, m_voxelLoop);
    const numerics::SubGrid3D wholeGrid(doseGrid.interval(), doseGrid);
    using Dose = proton_spot_base::SpotDose::Dose;
    // Released, the dose hands its entries' storage to the releasing thread's spare.
    const std::shared_ptr<Dose> dose(new Dose(wholeGrid, std::move(doseResult)), [](Dose* released) {
        std::vector<numerics::SparseArray3D<double>::Entry> storage = std::move(*released).takeValues().takeEntries();
        delete released;
        std::vector<numerics::SparseArray3D<double>::Entry>& spare = internal::spareEntries();
        if (storage.capacity() > spare.capacity())
            spare = std::move(storage);
    });
    return std::make_unique<proton_spot_base::SpotDose>(spotId, dose);
}

void ProtonSpotPencilBeam::releaseThreadStorage() const
{
    std::vector<numerics::SparseArray3D<double>::Entry>().swap(internal::spareEntries());
}

}  // namespace dose_calculation
