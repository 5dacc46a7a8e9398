// The data files that every request reads before its first spot, read as the converter reads them
// for a request over the sample data set: the material table (the materials list and one
// stopping-power table per material) and a machine's measured depth-dose folder (one JSON file per
// energy, calibrated with the water table). The argument is the OpenMP thread count, which also
// bounds the threads that read the files side by side; wall time.
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <string>

namespace {

const std::string DATA = PPB_SAMPLE_DATA_DIR;

void BM_MaterialTable(benchmark::State& state)
{
    // The benchmarks that follow get the thread count back.
    const int threadsBefore = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    const ProtonPencilBeamConverter converter;
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.createMaterialPropertiesTable(DATA + "/materials"));
    omp_set_num_threads(threadsBefore);
}
BENCHMARK(BM_MaterialTable)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IddFolder(benchmark::State& state)
{
    // The benchmarks that follow get the thread count back.
    const int threadsBefore = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    const ProtonPencilBeamConverter converter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            converter.createMeasuredIddSet(DATA + "/machines/SampleMachine", DATA + "/materials"));
    }
    omp_set_num_threads(threadsBefore);
}
BENCHMARK(BM_IddFolder)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
