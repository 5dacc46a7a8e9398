// Inner loops of a spot calculation: 1-D spline evaluation along a ray, the nearest-voxel lookup
// in the patient matrix and accumulating subspot doses into a sparse spot dose.
#include "numerics/function/SampledFunction3D.h"
#include "numerics/function/SparseArray3D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/IndexRange3D.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace numerics;

namespace {

Spline1D<double> depthDoseLikeSpline(int order)
{
    std::vector<double> samples(2000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::exp(-0.001 * static_cast<double>(i)) + 0.5 * std::sin(0.01 * static_cast<double>(i));
    return Spline1D<double>(SampledFunction1D<double>(UniformGrid1D(0.05, 0.1, samples.size()), samples), order,
                            SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(0),
                                                             SplineBoundaryCondition<double>(0)));
}

void Spline1DEvaluation(benchmark::State& state)
{
    const Spline1D<double> spline = depthDoseLikeSpline(static_cast<int>(state.range(0)));
    // Depths spread over the whole range and a little beyond it.
    std::vector<double> depths(4096);
    for (std::size_t i = 0; i < depths.size(); ++i)
        depths[i] = -1.0 + 203.0 * static_cast<double>((i * 2654435761u) % 4096) / 4096.0;
    for (auto _ : state) {
        double sum = 0;
        for (double x : depths)
            sum += spline(x);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depths.size()));
}
BENCHMARK(Spline1DEvaluation)->Arg(0)->Arg(1);

void NearestVoxelLookup(benchmark::State& state)
{
    const UniformGrid3D grid(Point3D(-200, -200, -150), 2, Shape3D(200, 200, 150));
    auto values = makeArray3D<double>(grid.shape());
    for (shape_int l = 0; l < grid.totalSize(); ++l)
        values.data()[l] = static_cast<double>(l % 97);
    const SampledFunction3D<double> matrix(grid, values);
    // Points along a slanted ray that leaves the grid at its far end.
    std::vector<Point3D> points;
    for (int i = 0; i < 4096; ++i)
        points.emplace_back(-210 + 0.11 * i, -150 + 0.07 * i, -160 + 0.09 * i);
    for (auto _ : state) {
        double sum = 0;
        for (const Point3D& p : points)
            sum += matrix(p);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(NearestVoxelLookup);

// Subspot blocks of 21 x 21 x 100 voxels, shifted against each other, accumulated into one spot
// dose on a 200 x 200 x 150 dose grid, as the deposition loop does.
void SparseAccumulation(benchmark::State& state)
{
    const Shape3D doseGrid(200, 200, 150);
    const Shape3D block(21, 21, 100);
    const int subspots = 9;
    std::int64_t contributions = 0;
    for (auto _ : state) {
        SparseArray3D<double> dose(doseGrid);
        for (int s = 0; s < subspots; ++s) {
            const IndexRange3D range(block, doseGrid, Index3D(90 + s % 3, 90 + s / 3, 20));
            for (auto it = range.begin(); it.linearIndex() < range.end().linearIndex(); ++it)
                dose[it.linearIndex()] += 0.5;
            contributions += block.totalSize();
        }
        benchmark::DoNotOptimize(dose.size());
    }
    state.SetItemsProcessed(contributions);
}
BENCHMARK(SparseAccumulation)->Unit(benchmark::kMillisecond);

// The same into a store that already holds every voxel: no allocation at all.
void SparseAccumulationIntoExistingEntries(benchmark::State& state)
{
    const Shape3D doseGrid(200, 200, 150);
    const IndexRange3D range(Shape3D(21, 21, 100), doseGrid, Index3D(90, 90, 20));
    SparseArray3D<double> dose(doseGrid);
    for (auto it = range.begin(); it != range.end(); ++it)
        dose[it.linearIndex()] = 0;
    for (auto _ : state) {
        for (auto it = range.begin(); it.linearIndex() < range.end().linearIndex(); ++it)
            dose[it.linearIndex()] += 0.5;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * range.shape().totalSize()));
}
BENCHMARK(SparseAccumulationIntoExistingEntries);

}  // namespace
