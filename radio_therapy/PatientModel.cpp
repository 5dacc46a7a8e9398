#include "radio_therapy/PatientModel.h"

#include "diagnostics/Contract.h"

#include "numerics/geometry/Intersections.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace numerics {

bool encloses(const Interval1D& outer, const Interval1D& inner)
{
    return outer.min() <= inner.min() && outer.max() >= inner.max();
}

}  // namespace numerics

namespace radio_therapy {

namespace {

constexpr int SAMPLES_PER_VOXEL = 8;
constexpr double OVERSAMPLING_EPSILON = 1e-6;

bool isAir(const physics::material::VoxelProperties& voxel)
{
    return voxel.materialIndex == physics::material::MaterialPropertiesTable::OUTSIDE_AIR_INDEX;
}

}  // namespace

PatientModel::PatientModel(MaterialMatrix materialMatrix, physics::material::MaterialPropertiesTable table)
    : m_table(std::move(table))
    , m_materialMatrix(std::move(materialMatrix))
{
    Require(m_materialMatrix.grid().spacing() >= constants::LOWEST_ALLOWED_MATERIAL_MATRIX_SPACING);
    const numerics::UniformGrid3D& grid = m_materialMatrix.grid();
    const numerics::Shape3D& shape = grid.shape();
    const numerics::Index3D& strides = grid.strides();
    const physics::material::VoxelProperties* const voxels = m_materialMatrix.values().data();
    auto alongX = std::make_shared<std::vector<OutsideAirAlongX>>();
    alongX->reserve(static_cast<std::size_t>(shape[1] * shape[2]));
    for (numerics::shape_int z = 0; z < shape[2]; ++z) {
        for (numerics::shape_int y = 0; y < shape[1]; ++y) {
            const physics::material::VoxelProperties* const row = voxels + y * strides[1] + z * strides[2];
            const auto airAt = [&](numerics::shape_int x) { return isAir(row[x * strides[0]]); };
            // Most rows hold none: one pass without branches tells, four voxels a step.
            bool any = false;
            numerics::shape_int x = 0;
            for (; x + 4 <= shape[0]; x += 4)
                any |= airAt(x) | airAt(x + 1) | airAt(x + 2) | airAt(x + 3);
            for (; x < shape[0]; ++x)
                any |= airAt(x);
            OutsideAirAlongX air{shape[0], -1, 0, shape[0] - 1};
            if (any) {
                air.first = 0;
                while (!airAt(air.first))
                    ++air.first;
                air.last = shape[0] - 1;
                while (!airAt(air.last))
                    --air.last;
                // A body in outside air has it at both ends of its rows: the stretch between
                // is what lets a block within the body look nothing up.
                air.freeFirst = 0;
                air.freeLast = air.first - 1;
                for (numerics::shape_int start = air.first + 1; start <= air.last;) {
                    numerics::shape_int end = start;
                    while (!airAt(end))
                        ++end;
                    if (end - start > air.freeLast - air.freeFirst + 1) {
                        air.freeFirst = start;
                        air.freeLast = end - 1;
                    }
                    start = end + 1;
                }
                if (shape[0] - 1 - air.last > air.freeLast - air.freeFirst + 1) {
                    air.freeFirst = air.last + 1;
                    air.freeLast = shape[0] - 1;
                }
            }
            alongX->push_back(air);
        }
    }
    m_outsideAirAlongX = std::move(alongX);
}

bool PatientModel::isOutsideAir(const numerics::Point3D& point) const
{
    return isAir(m_materialMatrix(point));
}

boost::optional<MaterialRay> PatientModel::rayTrace(const numerics::Line3D& ray) const
{
    const auto& grid = m_materialMatrix.grid();
    const auto crossing = numerics::intersectLineWithBox(ray, grid.interval());
    if (!crossing || crossing->first == crossing->second) {
        return boost::none;
    }
    const numerics::Interval1D lineInterval(crossing->first, crossing->second);
    const auto axisGrid = raytraceOversampling(lineInterval, grid.spacing());
    if (!axisGrid) {
        return boost::none;
    }

    std::vector<physics::material::VoxelProperties> voxels;
    voxels.reserve(static_cast<std::size_t>(axisGrid->size()));
    for (std::int32_t i = 0; i < axisGrid->size(); ++i) {
        voxels.push_back(m_materialMatrix(ray.pointAt((*axisGrid)[static_cast<std::uint64_t>(i)])));
    }
    const VoxelSamples samples(*axisGrid, std::move(voxels));

    const auto spotPatientIntersection = findPatientInterval(samples);
    if (!spotPatientIntersection) {
        return boost::none;
    }
    // A material ray covers only cells it has samples for. The patient's interval is cut to the
    // line's crossing of the box, which is computed another way than the samples' cells: on voxels
    // of kilometres, far out, the two ends can differ by a unit of the last place.
    const auto patientInterval = numerics::intersection(
        lineInterval, numerics::Interval1D(std::get<0>(*spotPatientIntersection), std::get<1>(*spotPatientIntersection)));
    Check(!!patientInterval);
    const auto sampledInterval = numerics::intersection(*patientInterval, axisGrid->interval());
    if (!sampledInterval) {
        return boost::none;
    }
    // A piece of patient no longer than a material ray's shortest step is a graze that misses it,
    // as such a piece at either end of a longer one is left out of its ray; on matrices finer than
    // 16 micrometres the sampling alone lets such pieces through.
    if (sampledInterval->max() - sampledInterval->min() <= MaterialRay::MIN_STEP_LENGTH) {
        return boost::none;
    }
    return MaterialRay(samples, m_table, *sampledInterval);
}

boost::optional<numerics::UniformGrid1D> PatientModel::raytraceOversampling(const numerics::Interval1D& interval,
                                                                            double patientSpacing)
{
    Require(patientSpacing > 0);
    const double spacing = patientSpacing / SAMPLES_PER_VOXEL;
    const double length = interval.max() - interval.min();
    const double epsilon = OVERSAMPLING_EPSILON;
    if (spacing * 0.5 + epsilon * 2 > length) {
        return boost::none;
    }
    const double cells = length / spacing;
    auto count = static_cast<std::int32_t>(std::floor(cells));
    const double frac = cells - std::floor(cells);
    // A remainder of more than half a spacing gets one more point.
    if (frac * spacing > 0.5 * spacing + epsilon) {
        ++count;
    }
    const numerics::UniformGrid1D ret(interval.min() + spacing * 0.5, spacing, static_cast<std::uint64_t>(count));

    if (ret.size() < 2) {
        Ensure(interval.isInside(ret.first()))
            << Note("Error in Raytrace Oversampling: The grid point is outside original interval.");
    } else {
        Ensure(encloses(interval,numerics::Interval1D(ret.first(),ret.last())))
            << Note("Error in Raytrace Oversampling: Grid points are outside original interval.");
    }
    Ensure(encloses(numerics::Interval1D(ret.first() - spacing, ret.last() + spacing + epsilon * 2), interval))
        << Note("There should be no room for more sample points");
    return ret;
}

boost::optional<PatientModel::PatientInterval> PatientModel::findPatientInterval(const VoxelSamples& samples)
{
    const auto& values = samples.values();
    const auto& grid = samples.grid();
    const int n = static_cast<int>(values.size());
    if (n == 0) {
        return boost::none;
    }
    int i = 0;
    while (isAir(values[static_cast<std::size_t>(i)]) && i < n - 1) {
        ++i;
    }
    if (i == n - 1 && isAir(values[static_cast<std::size_t>(n - 1)])) {
        return boost::none;
    }
    const double halfSpacing = grid.spacing() / 2;
    const int entryIndex = i;
    const double entryDistance = grid[static_cast<std::uint64_t>(i)] - halfSpacing;

    int j = n - 1;
    while (isAir(values[static_cast<std::size_t>(j)]) && j > entryIndex) {
        --j;
    }
    const int exitIndex = j;
    const double exitDistance = grid[static_cast<std::uint64_t>(j)] + halfSpacing;
    return PatientInterval(entryDistance, exitDistance, entryIndex, exitIndex);
}

}  // namespace radio_therapy
