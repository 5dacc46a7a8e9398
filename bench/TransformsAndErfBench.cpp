// Table-driven erf against boost::math::erf and its bit-for-bit transcription libraryErf, which
// the Gaussians use, and the point transform of the spot geometry: they run for every voxel or
// aligned cell edge that every subspot reaches.
#include "numerics/geometry/Point3D.h"
#include "numerics/mathematics/FastErf.h"
#include "numerics/mathematics/LibraryErf.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

#include <benchmark/benchmark.h>
#include <boost/math/special_functions/erf.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Arguments spread over the table and a little beyond it, as cell-edge distances over sigma are.
std::vector<double> erfArguments()
{
    std::vector<double> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = -4.5 + 9.0 * static_cast<double>((i * 2654435761u) % x.size()) / static_cast<double>(x.size());
    }
    return x;
}

template <typename Erf>
void runErf(benchmark::State& state, Erf erf)
{
    const std::vector<double> x = erfArguments();
    for (auto _ : state) {
        double sum = 0.0;
        for (double v : x) {
            sum += erf(v);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
}

void BM_TabulatedErf(benchmark::State& state)
{
    runErf(state, [](double v) { return numerics::tabulatedErf(v); });
}
BENCHMARK(BM_TabulatedErf);

void BM_BoostErf(benchmark::State& state)
{
    runErf(state, [](double v) { return boost::math::erf(v); });
}
BENCHMARK(BM_BoostErf);

void BM_LibraryErf(benchmark::State& state)
{
    runErf(state, [](double v) { return numerics::libraryErf(v); });
}
BENCHMARK(BM_LibraryErf);

void BM_TransformPoint(benchmark::State& state)
{
    using numerics::OrthonormalTransform3D;
    using numerics::Point3D;
    // A spot-like chain: two deflections about their foci and the half turn.
    const OrthonormalTransform3D transform = OrthonormalTransform3D(2, -1.4, Point3D(0, 0, 2000)) *
                                             OrthonormalTransform3D(1, 0.9, Point3D(0, 0, -200)) *
                                             OrthonormalTransform3D(1, 180.0, Point3D(0, 0, 0));
    std::vector<Point3D> points;
    for (int i = 0; i < 1024; ++i) {
        points.emplace_back(0.5 * i - 256.0, 0.25 * i, 100.0 - 0.1 * i);
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (const Point3D& p : points) {
            const Point3D q = transform.transformPoint(p);
            sum += q.x() + q.y() + q.z();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_TransformPoint);

}  // namespace
