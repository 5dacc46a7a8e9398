// The benchmark spot (SpotBench.h) through the standard algorithm on one thread at decomposition
// levels 0, 2 and 5, with and without the nuclear correction, with each voxel loop (0 plain,
// 1 AVX2, 2 AVX-512) that the build and the machine have.
#include "dose_calculation/ProtonSpotPencilBeam.h"
#include "SpotBench.h"

namespace {

void StandardSpotDose(benchmark::State& state)
{
    const auto voxelLoop = static_cast<dose_calculation::internal::VoxelLoop>(state.range(2));
    if (!spot_bench::runs(state, voxelLoop))
        return;
    const dose_calculation::ProtonSpotPencilBeam algorithm(voxelLoop);
    spot_bench::run(state, algorithm);
}
BENCHMARK(StandardSpotDose)
    ->ArgsProduct({{0, 2, 5}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"level", "nuclear", "loop"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
