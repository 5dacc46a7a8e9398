// The Bragg-peak search of a control point of 100 spots of the sample machine's 150 MeV curve
// through a 2 mm water box of 160 x 300 x 160 mm, and the air scattering of one energy read at
// 10 distances.
#include "dose_calculation/AirScattering.h"
#include "dose_calculation/BraggPeakSearch.h"
#include "dose_calculation/tests/SampleData.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BraggPeakSearch(benchmark::State& state)
{
    const auto patient =
        dose_calculation_test::box(numerics::Point3D(-80, -150, -80), 2.0, numerics::Shape3D(80, 150, 80));
    const auto curve = dose_calculation_test::sampleCurve(150.0);
    const numerics::ProtonSpotSetupGeometry geometry = dose_calculation_test::geometry();
    std::vector<numerics::Point2D> positions;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            positions.emplace_back(-36.0 + 8.0 * i, -36.0 + 8.0 * j);
    for (auto _ : state) {
        const auto peaks =
            dose_calculation::getBraggPeakPositionForEnergy(*curve, patient, geometry, boost::none, positions, 5.0);
        benchmark::DoNotOptimize(peaks.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * positions.size()));
}
BENCHMARK(BraggPeakSearch)->Unit(benchmark::kMillisecond);

void AirScattering(benchmark::State& state)
{
    const auto& table = dose_calculation_test::sampleTable();
    const auto air = table.getOutsideAirMedium().voxelProperties();
    for (auto _ : state) {
        const auto spline = dose_calculation::airScattering(150.0, 1000.0, table, air);
        for (double distance = 100.0; distance <= 1000.0; distance += 100.0)
            benchmark::DoNotOptimize(spline(distance));
    }
}
BENCHMARK(AirScattering)->Unit(benchmark::kMicrosecond);

}  // namespace
