#include "dose_calculation/ProtonSpotPencilBeamAligned.h"

#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RaytraceData.h"

#include "numerics/function/SparseSampledFunction3D.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dose_calculation {

namespace {

// What a spot calculation writes besides its result, kept by each thread from spot to spot so
// that the large buffers are allocated once: the ray data of the spot's subspots, the aligned
// dose and the resampled dose over the sub-grid.
struct SpotWorkspace {
    std::vector<std::shared_ptr<IRaytraceData>> rays;
    std::vector<double> alignedDose;
    std::vector<double> resampledDose;
};

SpotWorkspace& spotWorkspace()
{
    thread_local SpotWorkspace workspace;
    return workspace;
}

// The ray data of one spot are dropped when the spot is done, the room for them is kept.
class RaysOfOneSpot {
public:
    explicit RaysOfOneSpot(std::vector<std::shared_ptr<IRaytraceData>>& rays) : m_rays(rays) { m_rays.clear(); }
    ~RaysOfOneSpot() { m_rays.clear(); }
    RaysOfOneSpot(const RaysOfOneSpot&) = delete;
    RaysOfOneSpot& operator=(const RaysOfOneSpot&) = delete;

private:
    std::vector<std::shared_ptr<IRaytraceData>>& m_rays;
};

// Whether any record has a positive depth dose on one of the first planes.
bool anyPositiveDepthDose(const std::vector<std::shared_ptr<ISubspotDepositionData>>& records, std::size_t planes)
{
    return std::any_of(records.begin(), records.end(), [planes](const std::shared_ptr<ISubspotDepositionData>& record) {
        const std::vector<double>& idd = record->iddSamplesPerDepth().values();
        return std::any_of(idd.begin(), idd.begin() + static_cast<std::ptrdiff_t>(std::min(planes, idd.size())),
                           [](double value) { return value > 0.0; });
    });
}

}  // namespace

ProtonSpotPencilBeamAligned::ProtonSpotPencilBeamAligned(std::shared_ptr<IDepositDose> depositDose,
                                                         std::shared_ptr<ISubspotDepositionFactory> subspotDepositionFactory)
    : m_depositDose(std::move(depositDose)), m_subspotDepositionFactory(std::move(subspotDepositionFactory))
{
}

std::unique_ptr<proton_spot_base::SpotDose> ProtonSpotPencilBeamAligned::calculateSpotDose(
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
    const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
    const numerics::UniformGrid3D& doseGrid) const
{
    const std::shared_ptr<ProtonPencilBeamSettings> algorithmSettings =
        std::dynamic_pointer_cast<ProtonPencilBeamSettings>(settings);
    Require(algorithmSettings != nullptr);
    Require(algorithmSettings->isDoseToWater()) << Note(algorithmSettings->isDoseToWater());
    const int level = algorithmSettings->spotDecomposition();
    const bool apply = algorithmSettings->applyNuclearScatteringCorrection();

    const std::vector<proton_spot_base::ProtonSubSpotData> subSpotVector = decomposeSpot(level, spot);

    const DoseDepositPreparations preparations;
    const ICalculateGeometry& calculateGeometry = preparations;
    SpotWorkspace& workspace = spotWorkspace();
    const RaysOfOneSpot raysOfThisSpot(workspace.rays);
    std::vector<std::shared_ptr<IRaytraceData>>& rayTraceDataVector = workspace.rays;
    for (const proton_spot_base::ProtonSubSpotData& subspot : subSpotVector) {
        auto rayTraceData = std::make_shared<RaytraceData>(
            std::make_shared<const proton_spot_base::ProtonSubSpotData>(subspot), patient, apply);
        // A subspot without a positive depth dose (a range shifter that stops the beam) deposits
        // nothing and has no depths to add to the spot's grid.
        if (rayTraceData->isValid() && preparations.calculateRelevantSize(*rayTraceData->iddSpline()) > 0)
            rayTraceDataVector.push_back(std::move(rayTraceData));
    }
    if (rayTraceDataVector.empty())
        return nullptr;

    numerics::UniformGrid1D spotAxisGrid =
        calculateGeometry.calculateSpotAxisGrid(rayTraceDataVector, patient.materialMatrix().grid().spacing());
    // The trilinear spline needs two planes: a spot whose depth dose ends within one plane gets
    // the next plane as well.
    if (spotAxisGrid.size() < 2)
        spotAxisGrid = numerics::UniformGrid1D(spotAxisGrid.first(), spotAxisGrid.spacing(), 2);
    const std::vector<std::shared_ptr<ISubspotDepositionData>> subspotDepositionDataVector =
        m_subspotDepositionFactory->create(spotAxisGrid, rayTraceDataVector, apply);
    const numerics::SampledFunction1D<double> coneRadiusSquared =
        calculateGeometry.calculateMaxRadiusSquaredAtDepth(spotAxisGrid, subspotDepositionDataVector);
    const double maxRadius = calculateGeometry.calculateMaxValue(coneRadiusSquared);
    const auto planes = static_cast<std::size_t>(spotAxisGrid.size());
    if (!anyPositiveDepthDose(subspotDepositionDataVector, planes))
        return nullptr;
    // And two lateral cells: a spot narrower than one cell gets the cells beside its axis as well.
    const numerics::UniformGrid3D alignedGrid =
        calculateGeometry.calculateAlignedGrid(spotAxisGrid, std::max(maxRadius, spotAxisGrid.spacing()));

    const numerics::ProtonSpotSetupGeometry& geometry = spot.getSetupGeometry();
    const numerics::SubGrid3D subGrid = calculateGeometry.calculateDoseDepositionSubGrid(
        doseGrid, geometry.spotAxisInPatientSystem(), maxRadius, spotAxisGrid.interval());
    const numerics::OrthonormalTransform3D& patientToSpot = geometry.patientToSpotTransform();

    // Only the cells that the dose voxels read are stored and worked out: a spot much wider
    // than the dose grid, or longer, would otherwise fill memory with cells no voxel sees.
    const numerics::IndexRange3D block = alignedCellsRead(alignedGrid, subGrid, patientToSpot);
    const numerics::Shape3D& shape = block.shape();
    const numerics::Index3D& from = block.first();
    using Cells = boost::multi_array_types::extent_range;
    workspace.alignedDose.assign(static_cast<std::size_t>(shape.totalSize()), 0.0);
    AlignedDoseArray spotAlignedDose(workspace.alignedDose.data(),
                                     boost::extents[Cells(from[0], from[0] + shape[0])]
                                                   [Cells(from[1], from[1] + shape[1])]
                                                   [Cells(from[2], from[2] + shape[2])],
                                     boost::fortran_storage_order());
    for (const std::shared_ptr<ISubspotDepositionData>& record : subspotDepositionDataVector)
        m_depositDose->depositDose(*record, alignedGrid, spotAlignedDose);

    // The spline reads the aligned dose where it lies instead of copying it.
    const numerics::Spline3DOrder1<double> spline(alignedGrid, spotAlignedDose);
    numerics::SparseArray3D<double> doseResult =
        resampleSpotAlignedDose(spline, patientToSpot, subGrid, patient, coneRadiusSquared);

    const numerics::SubGrid3D wholeDoseGrid(doseGrid.interval(), doseGrid);
    return std::make_unique<proton_spot_base::SpotDose>(
        spotId, std::make_shared<numerics::SparseSampledFunction3D<double>>(wholeDoseGrid, std::move(doseResult)));
}

numerics::IndexRange3D alignedCellsRead(const numerics::UniformGrid3D& alignedGrid, const numerics::SubGrid3D& subGrid,
                                        const numerics::OrthonormalTransform3D& patientToSpot)
{
    // The voxel centres fill the box of the first and last ones; its image in the spot system
    // lies within the box of its eight corners' images.
    const numerics::Point3D first = subGrid.first();
    const numerics::Point3D last = subGrid.last();
    numerics::Point3D low = patientToSpot.transformPoint(first);
    numerics::Point3D high = low;
    for (int corner = 1; corner < 8; ++corner) {
        const numerics::Point3D p = patientToSpot.transformPoint(numerics::Point3D(
            (corner & 1) != 0 ? last.x() : first.x(), (corner & 2) != 0 ? last.y() : first.y(),
            (corner & 4) != 0 ? last.z() : first.z()));
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], p[axis]);
            high[axis] = std::max(high[axis], p[axis]);
        }
    }
    return numerics::trilinearSamplesRead(alignedGrid, low, high);
}

numerics::SparseArray3D<double> resampleSpotAlignedDose(const numerics::Spline3DOrder1<double>& spline,
                                                        const numerics::OrthonormalTransform3D& patientToSpot,
                                                        const numerics::SubGrid3D& subGrid,
                                                        const radio_therapy::PatientModel& patient,
                                                        const numerics::SampledFunction1D<double>& coneRadiusSquared)
{
    const double firstEdge = spline.grid().interval().min().z();
    const double spacing = spline.grid().spacing();
    const std::vector<double>& cone = coneRadiusSquared.values();
    const auto planes = static_cast<double>(cone.size());

    // Every voxel is visited once, so the buffer holds each voxel's value itself and the voxels
    // with a value above 0 are exactly those the result stores; it is filled in one go, in the
    // order of the linear indices, after its size is known.
    std::vector<double>& dense = spotWorkspace().resampledDose;
    dense.assign(static_cast<std::size_t>(subGrid.shape().totalSize()), 0.0);
    std::size_t stored = 0;
    std::size_t n = 0;
    const numerics::SubGrid3D::Iterator end = subGrid.end();
    for (numerics::SubGrid3D::Iterator it = subGrid.begin(); it != end; ++it, ++n) {
        const numerics::Point3D patientPosition = *it;
        const numerics::Point3D pointInSpotSystem = patientToSpot.transformPoint(patientPosition);
        const double x = pointInSpotSystem.x();
        const double y = pointInSpotSystem.y();
        const double r2 = x * x + y * y;
        // The plane index truncates towards zero: a depth less than one spacing before the first
        // edge falls on plane 0 (and outside the spline's box).
        const double depth = (pointInSpotSystem.z() - firstEdge) / spacing;
        if (!(depth > -1.0) || !(depth < planes))
            continue;
        const auto k = static_cast<std::size_t>(static_cast<std::int64_t>(depth));
        // Inclusive: a voxel on the cone radius is resampled.
        if (cone[k] < r2)
            continue;
        if (patient.isOutsideAir(patientPosition))
            continue;
        const double v = spline(pointInSpotSystem);
        if (v > 0.0) {
            dense[n] = v;
            ++stored;
        }
    }

    numerics::SparseArray3D<double> doseResult(subGrid.masterGrid().shape());
    doseResult.reserve(stored);
    n = 0;
    for (numerics::SubGrid3D::Iterator it = subGrid.begin(); it != end; ++it, ++n) {
        if (dense[n] > 0.0)
            doseResult[it.linearIndex()] += dense[n];
    }
    return doseResult;
}

}  // namespace dose_calculation
