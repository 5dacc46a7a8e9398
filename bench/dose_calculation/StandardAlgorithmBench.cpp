// The benchmark spot (SpotBench.h) through the standard algorithm on one thread at decomposition
// levels 0, 2 and 5, with and without the nuclear correction.
#include "dose_calculation/ProtonSpotPencilBeam.h"
#include "SpotBench.h"

namespace {

void StandardSpotDose(benchmark::State& state)
{
    const dose_calculation::ProtonSpotPencilBeam algorithm;
    spot_bench::run(state, algorithm);
}
BENCHMARK(StandardSpotDose)
    ->ArgsProduct({{0, 2, 5}, {0, 1}})
    ->ArgNames({"level", "nuclear"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
