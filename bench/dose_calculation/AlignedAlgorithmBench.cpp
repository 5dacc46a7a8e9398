// The benchmark spot (SpotBench.h) through the aligned algorithm on one thread at decomposition
// levels 0, 2 and 5, with and without the nuclear correction.
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "SpotBench.h"

namespace {

void AlignedSpot(benchmark::State& state)
{
    const dose_calculation::ProtonSpotPencilBeamAligned algorithm(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
    spot_bench::run(state, algorithm);
}
BENCHMARK(AlignedSpot)
    ->ArgsProduct({{0, 2, 5}, {0, 1}})
    ->ArgNames({"level", "nuclear"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
