#include "dose_calculation/ProtonSpotPencilBeamAligned.h"

#include "dose_calculation/AlignedGridBound.h"
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/OutsideAirMap.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RaytraceData.h"
#include "dose_calculation/RowsInCone.h"
#include "dose_calculation/VoxelLanes.h"

#include "numerics/function/SparseSampledFunction3D.h"
#include "numerics/geometry/Interval3D.h"

#include <boost/optional.hpp>

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace dose_calculation {

namespace {

using Entry = numerics::SparseArray3D<double>::Entry;
static_assert(std::is_same<Entry, internal::LaneEntry>::value, "the voxel lanes write the entries of a spot's dose");

// What a spot calculation writes besides its result, kept by each thread from spot to spot so
// that the large buffers are allocated once: the ray data of the spot's subspots, the aligned
// dose, the entries of the resampled dose as they are found and where the dose voxels lie in
// outside air.
struct SpotWorkspace {
    std::vector<std::shared_ptr<IRaytraceData>> rays;
    std::vector<double> alignedDose;
    std::vector<Entry> entries;
    internal::OutsideAirMap outsideAir;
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
    : ProtonSpotPencilBeamAligned(std::move(depositDose), std::move(subspotDepositionFactory),
                                  internal::fastestVoxelLoop())
{
}

ProtonSpotPencilBeamAligned::ProtonSpotPencilBeamAligned(std::shared_ptr<IDepositDose> depositDose,
                                                         std::shared_ptr<ISubspotDepositionFactory> subspotDepositionFactory,
                                                         internal::VoxelLoop voxelLoop)
    : m_depositDose(std::move(depositDose)),
      m_subspotDepositionFactory(std::move(subspotDepositionFactory)),
      m_voxelLoop(voxelLoop)
{
    Require(internal::isAvailable(voxelLoop));
}

namespace {

// The algorithm's settings; they must be the pencil-beam settings of dose to water.
const ProtonPencilBeamSettings& algorithmSettingsOf(const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings)
{
    const std::shared_ptr<ProtonPencilBeamSettings> algorithmSettings =
        std::dynamic_pointer_cast<ProtonPencilBeamSettings>(settings);
    Require(algorithmSettings != nullptr);
    Require(algorithmSettings->isDoseToWater()) << Note(algorithmSettings->isDoseToWater());
    return *algorithmSettings;
}

// Where a spot's subspots are deposited: the depth planes along the spot's axis, the subspots'
// records on them, the cone's squared radius per plane and its largest radius.
struct SpotPlanes {
    numerics::UniformGrid1D spotAxisGrid;
    std::vector<std::shared_ptr<ISubspotDepositionData>> records;
    numerics::SampledFunction1D<double> coneRadiusSquared;
    double maxRadius;
};

// The spot's planes; empty when it deposits nothing. Throws std::length_error when the spot axis
// grid would hold more planes than its indices count.
boost::optional<SpotPlanes> layOutPlanes(int level, bool apply, const proton_spot_base::ProtonSpotData& spot,
                                         const radio_therapy::PatientModel& patient,
                                         const ISubspotDepositionFactory& subspotDepositionFactory)
{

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
        return boost::none;

    numerics::UniformGrid1D spotAxisGrid =
        calculateGeometry.calculateSpotAxisGrid(rayTraceDataVector, patient.materialMatrix().grid().spacing());
    // The trilinear spline needs two planes: a spot whose depth dose ends within one plane gets
    // the next plane as well.
    if (spotAxisGrid.size() < 2)
        spotAxisGrid = numerics::UniformGrid1D(spotAxisGrid.first(), spotAxisGrid.spacing(), 2);
    std::vector<std::shared_ptr<ISubspotDepositionData>> subspotDepositionDataVector =
        subspotDepositionFactory.create(spotAxisGrid, rayTraceDataVector, apply);
    numerics::SampledFunction1D<double> coneRadiusSquared =
        calculateGeometry.calculateMaxRadiusSquaredAtDepth(spotAxisGrid, subspotDepositionDataVector);
    const double maxRadius = calculateGeometry.calculateMaxValue(coneRadiusSquared);
    const auto planes = static_cast<std::size_t>(spotAxisGrid.size());
    if (!anyPositiveDepthDose(subspotDepositionDataVector, planes))
        return boost::none;
    return SpotPlanes{spotAxisGrid, std::move(subspotDepositionDataVector), std::move(coneRadiusSquared), maxRadius};
}

// A spot narrower than one cell gets the cells beside its axis as well: its aligned grid reaches
// at least one plane spacing across.
double alignedGridRadius(const SpotPlanes& planes)
{
    return std::max(planes.maxRadius, planes.spotAxisGrid.spacing());
}

// The spot's planes and its aligned grid; empty when it deposits nothing. Throws
// std::length_error when a grid of the spot would hold more planes or cells than its indices
// count.
struct SpotLayout {
    SpotPlanes planes;
    numerics::UniformGrid3D alignedGrid;
};

boost::optional<SpotLayout> layOut(int level, bool apply, const proton_spot_base::ProtonSpotData& spot,
                                   const radio_therapy::PatientModel& patient,
                                   const ISubspotDepositionFactory& subspotDepositionFactory)
{
    boost::optional<SpotPlanes> planes = layOutPlanes(level, apply, spot, patient, subspotDepositionFactory);
    if (!planes)
        return boost::none;
    const DoseDepositPreparations preparations;
    const numerics::UniformGrid3D alignedGrid =
        preparations.calculateAlignedGrid(planes->spotAxisGrid, alignedGridRadius(*planes));
    return SpotLayout{std::move(*planes), alignedGrid};
}

// The cells of the spot's aligned grid at the level; 0 where the spot deposits nothing, infinity
// where its spot axis grid would hold more planes than its indices count.
double cellsLaidOut(int level, bool apply, const proton_spot_base::ProtonSpotData& spot,
                    const radio_therapy::PatientModel& patient,
                    const ISubspotDepositionFactory& subspotDepositionFactory)
{
    try {
        const boost::optional<SpotPlanes> planes = layOutPlanes(level, apply, spot, patient, subspotDepositionFactory);
        if (!planes)
            return 0.0;
        return alignedGridCells(alignedGridRadius(*planes), planes->spotAxisGrid.spacing(),
                                static_cast<double>(planes->spotAxisGrid.size()));
    } catch (const std::length_error&) {
        return std::numeric_limits<double>::infinity();
    }
}

}  // namespace

// The spot is laid out only where a bound of its grid's cells, which traces nothing, leaves room
// for more than the grid may hold: on patient grids finer than about half a millimetre, or for spots
// far wider or deeper than a therapeutic beam. Its subspots are then laid out one by one, as
// calculateSpotDose lays them out.
void ProtonSpotPencilBeamAligned::layOutSpot(const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                                             const proton_spot_base::ProtonSpotData& spot,
                                             const radio_therapy::PatientModel& patient) const
{
    const ProtonPencilBeamSettings& algorithmSettings = algorithmSettingsOf(settings);
    const int level = algorithmSettings.spotDecomposition();
    const bool apply = algorithmSettings.applyNuclearScatteringCorrection();
    if (alignedGridCellsBound(spot, patient, level, apply) <= MAXIMUM_GRID_CELLS)
        return;
    layOut(level, apply, spot, patient, *m_subspotDepositionFactory);
}

ProtonSpotPencilBeamAligned::LayoutCells ProtonSpotPencilBeamAligned::layoutCells(
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
    const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient) const
{
    const ProtonPencilBeamSettings& algorithmSettings = algorithmSettingsOf(settings);
    const int level = algorithmSettings.spotDecomposition();
    const bool apply = algorithmSettings.applyNuclearScatteringCorrection();
    return {alignedGridCellsBound(spot, patient, level, apply),
            cellsLaidOut(level, apply, spot, patient, *m_subspotDepositionFactory)};
}

std::unique_ptr<proton_spot_base::SpotDose> ProtonSpotPencilBeamAligned::calculateSpotDose(
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
    const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
    const numerics::UniformGrid3D& doseGrid) const
{
    const ProtonPencilBeamSettings& algorithmSettings = algorithmSettingsOf(settings);
    const boost::optional<SpotLayout> layout =
        layOut(algorithmSettings.spotDecomposition(), algorithmSettings.applyNuclearScatteringCorrection(), spot,
               patient, *m_subspotDepositionFactory);
    if (!layout)
        return nullptr;
    const numerics::UniformGrid1D& spotAxisGrid = layout->planes.spotAxisGrid;
    const std::vector<std::shared_ptr<ISubspotDepositionData>>& subspotDepositionDataVector = layout->planes.records;
    const numerics::SampledFunction1D<double>& coneRadiusSquared = layout->planes.coneRadiusSquared;
    const double maxRadius = layout->planes.maxRadius;
    const numerics::UniformGrid3D& alignedGrid = layout->alignedGrid;
    const DoseDepositPreparations preparations;
    const ICalculateGeometry& calculateGeometry = preparations;
    SpotWorkspace& workspace = spotWorkspace();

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
        resampleSpotAlignedDose(spline, patientToSpot, subGrid, patient, coneRadiusSquared, m_voxelLoop);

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
        const numerics::Point3D p = patientToSpot.transformPoint(numerics::boxCorner(first, last, corner));
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], p[axis]);
            high[axis] = std::max(high[axis], p[axis]);
        }
    }
    return numerics::trilinearSamplesRead(alignedGrid, low, high);
}

namespace {

// The spline's own value at a point of the spot system, for the voxel lanes.
double splineValue(const void* spline, double x, double y, double z)
{
    return (*static_cast<const numerics::Spline3DOrder1<double>*>(spline))(numerics::Point3D(x, y, z));
}

// The spot as the voxel lanes read it; empty when an offset into the spline's samples or a plane
// index would not fit the lanes' 32-bit indices, or the samples do not lie x fastest.
boost::optional<internal::LaneResampling> laneResampling(const numerics::Spline3DOrder1<double>& spline,
                                                         const numerics::OrthonormalTransform3D& patientToSpot,
                                                         const numerics::UniformGrid3D& doseGrid,
                                                         const std::vector<double>& cone)
{
    constexpr auto largest = static_cast<numerics::shape_int>(std::numeric_limits<std::int32_t>::max());
    const numerics::Shape3D block = spline.blockShape();
    const numerics::Index3D& strides = spline.blockStrides();
    numerics::shape_int farthest = 0;
    if (strides[0] != 1)
        return boost::none;
    for (int axis = 0; axis < 3; ++axis) {
        if (strides[axis] < 0 || strides[axis] > largest || block[axis] > largest)
            return boost::none;
        farthest += (block[axis] - 1) * strides[axis];
    }
    if (farthest > largest || cone.size() > static_cast<std::size_t>(largest))
        return boost::none;

    internal::LaneResampling lanes{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            lanes.transform[r][c] = patientToSpot(r + 1, c + 1);
    lanes.gridMinX = doseGrid.interval().min().x();
    lanes.spacing = doseGrid.spacing();
    const numerics::UniformGrid3D& grid = spline.grid();
    lanes.alignedSpacing = grid.spacing();
    for (int axis = 0; axis < 3; ++axis) {
        lanes.alignedMin[axis] = grid.interval().min()[axis];
        lanes.alignedMax[axis] = grid.interval().max()[axis];
        lanes.lastIndex[axis] = static_cast<double>(grid.shape()[axis] - 1);
        lanes.blockFirst[axis] = static_cast<double>(spline.blockFirst()[axis]);
        lanes.lowerCornerEnd[axis] = static_cast<double>(block[axis] - 1);
        lanes.strides[axis] = static_cast<double>(strides[axis]);
    }
    lanes.cone = cone.data();
    lanes.planes = static_cast<double>(cone.size());
    lanes.samples = spline.blockSamples();
    // Corners 0 and 1, 2 and 3, 4 and 5, 6 and 7 (numerics::cornerIndexOffset) lie side by side.
    for (int pair = 0; pair < 4; ++pair)
        lanes.pairs[pair] = static_cast<std::int32_t>(numerics::cornerIndexOffset(2 * pair).dot(strides));
    lanes.faceValue = &splineValue;
    lanes.spline = &spline;
    return lanes;
}

// The voxels [begin, end) of row (j, k) of the dose grid one by one, their entries written from
// `next` on; returns the end of those written. Outside air is looked for only where the row may
// hold it. The voxel lanes repeat its operations.
Entry* resampleRow(const numerics::Spline3DOrder1<double>& spline,
                   const numerics::OrthonormalTransform3D& patientToSpot, const numerics::UniformGrid3D& doseGrid,
                   const std::vector<double>& cone, const internal::OutsideAirMap::Row& air, bool mayHoldOutsideAir,
                   numerics::shape_int j,
                   numerics::shape_int k, numerics::shape_int begin, numerics::shape_int end, std::int64_t linearIndex,
                   Entry* next)
{
    const double firstEdge = spline.grid().interval().min().z();
    const double spacing = spline.grid().spacing();
    const auto planes = static_cast<double>(cone.size());
    for (numerics::shape_int i = begin; i < end; ++i) {
        const numerics::Point3D patientPosition = doseGrid.position(i, j, k);
        const numerics::Point3D pointInSpotSystem = patientToSpot.transformPoint(patientPosition);
        const double x = pointInSpotSystem.x();
        const double y = pointInSpotSystem.y();
        const double r2 = x * x + y * y;
        // The plane index truncates towards zero: a depth less than one spacing before the first
        // edge falls on plane 0 (and outside the spline's box).
        const double depth = (pointInSpotSystem.z() - firstEdge) / spacing;
        if (!(depth > -1.0) || !(depth < planes))
            continue;
        const auto plane = static_cast<std::size_t>(static_cast<std::int64_t>(depth));
        // Inclusive: a voxel on the cone radius is resampled.
        if (cone[plane] < r2)
            continue;
        if (mayHoldOutsideAir && air.isOutsideAir(i))
            continue;
        const double v = spline(pointInSpotSystem);
        if (v > 0.0) {
            next->first = linearIndex + i;
            next->second = v;
            ++next;
        }
    }
    return next;
}

}  // namespace

// The voxels are visited row by row in ascending linear index, so the entries are found in the
// order the result lists them and go straight into it.
numerics::SparseArray3D<double> resampleSpotAlignedDose(const numerics::Spline3DOrder1<double>& spline,
                                                        const numerics::OrthonormalTransform3D& patientToSpot,
                                                        const numerics::SubGrid3D& subGrid,
                                                        const radio_therapy::PatientModel& patient,
                                                        const numerics::SampledFunction1D<double>& coneRadiusSquared,
                                                        internal::VoxelLoop voxelLoop)
{
    const numerics::UniformGrid3D& doseGrid = subGrid.masterGrid();
    const std::vector<double>& cone = coneRadiusSquared.values();
    const numerics::Index3D& first = subGrid.firstIndex();
    const numerics::Index3D last = subGrid.indexRange().lastIndex();
    SpotWorkspace& workspace = spotWorkspace();
    workspace.outsideAir.reset(patient, doseGrid, first, last);
    const internal::LaneResampleFunction resampleRowLanes = internal::laneUnit(voxelLoop).resampleRow;
    const boost::optional<internal::LaneResampling> lanes =
        resampleRowLanes != nullptr ? laneResampling(spline, patientToSpot, doseGrid, cone) : boost::none;

    std::vector<Entry>& entries = workspace.entries;
    const internal::RowsInCone rowsInCone(spline.grid(), patientToSpot, subGrid, cone);
    std::size_t stored = 0;
    for (numerics::shape_int k = first[2]; k <= last[2]; ++k) {
        for (numerics::shape_int j = first[1]; j <= last[1]; ++j) {
            const std::pair<numerics::shape_int, numerics::shape_int> voxels = rowsInCone.voxels(j, k);
            if (voxels.first > voxels.second)
                continue;
            // Room for every voxel of the row, and for the lanes' last writes.
            const auto room = static_cast<std::size_t>(voxels.second - voxels.first + 1 + internal::LANE_MAX_WIDTH);
            if (entries.size() < stored + room)
                entries.resize(std::max(2 * entries.size(), stored + room));
            const internal::OutsideAirMap::Row air = workspace.outsideAir.row(j, k);
            const bool mayHoldOutsideAir = air.mayHoldOutsideAir(voxels.first, voxels.second);
            // The dose grid's x stride is 1.
            const std::int64_t linearIndex = numerics::Index3D(0, j, k).dot(doseGrid.strides());
            Entry* const rowEntries = entries.data() + stored;
            Entry* end = nullptr;
            if (lanes) {
                internal::LaneResampleRow row{};
                row.begin = voxels.first;
                row.end = voxels.second + 1;
                const numerics::Point3D rowStart = doseGrid.position(first[0], j, k);
                for (int r = 0; r < 3; ++r) {
                    row.yTerm[r] = lanes->transform[r][1] * rowStart.y();
                    row.zTerm[r] = lanes->transform[r][2] * rowStart.z();
                }
                row.air = air.lanes();
                row.mayHoldOutsideAir = mayHoldOutsideAir;
                row.linearIndex = linearIndex;
                row.entries = rowEntries;
                end = resampleRowLanes(*lanes, row);
            } else {
                end = resampleRow(spline, patientToSpot, doseGrid, cone, air, mayHoldOutsideAir, j, k, voxels.first,
                                  voxels.second + 1, linearIndex, rowEntries);
            }
            stored += static_cast<std::size_t>(end - rowEntries);
        }
    }
    return numerics::SparseArray3D<double>(
        doseGrid.shape(), std::vector<Entry>(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(stored)));
}

}  // namespace dose_calculation
