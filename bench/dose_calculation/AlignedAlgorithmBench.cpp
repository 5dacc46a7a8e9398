// The benchmark spot (SpotBench.h) through the aligned algorithm on one thread at decomposition
// levels 0, 2 and 5, with and without the nuclear correction, with each voxel loop of its
// deposit and resampling (0 plain, 1 AVX2, 2 AVX-512) that the build and the machine have; and the
// resampling alone, onto the benchmark's dose grid, with each voxel loop.
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "SpotBench.h"

#include "numerics/function/SampledFunction3D.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using dose_calculation::internal::VoxelLoop;

void AlignedSpot(benchmark::State& state)
{
    const auto voxelLoop = static_cast<VoxelLoop>(state.range(2));
    if (!spot_bench::runs(state, voxelLoop))
        return;
    const dose_calculation::ProtonSpotPencilBeamAligned algorithm(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(voxelLoop),
        std::make_shared<dose_calculation::SubspotDepositionFactory>(), voxelLoop);
    spot_bench::run(state, algorithm);
}
BENCHMARK(AlignedSpot)
    ->ArgsProduct({{0, 2, 5}, {0, 1}, {0, 1, 2}})
    ->ArgNames({"level", "nuclear", "loop"})
    ->Unit(benchmark::kMillisecond);

// An aligned dose of 1.3 mm cells (0.65 of the water box's 2 mm voxels) along the benchmark spot's
// axis, 25 cells across and 130 planes from the box's surface on, a cone of 15 mm on every plane,
// resampled onto the 2 mm dose grid of the box: some 15,000 voxels in the cone.
void AlignedResampling(benchmark::State& state)
{
    const auto voxelLoop = static_cast<VoxelLoop>(state.range(0));
    if (!spot_bench::runs(state, voxelLoop))
        return;
    const proton_spot_base::ProtonSpotData spot = spot_bench::spot();
    const numerics::ProtonSpotSetupGeometry& geometry = spot.getSetupGeometry();
    const numerics::UniformGrid3D& doseGrid = spot_bench::waterBox().materialMatrix().grid();
    const double s = 1.3;
    const numerics::Point3D entry = geometry.patientToSpotTransform().transformPoint(numerics::Point3D(0, 0, 150));
    const numerics::UniformGrid1D axis(entry.z() + 0.5 * s, s, 130);
    const numerics::UniformGrid3D aligned(numerics::Point3D(-12 * s, -12 * s, axis.first()), s,
                                          numerics::Shape3D(25, 25, 130));
    auto values = numerics::makeArray3D<double>(aligned.shape());
    for (auto it = aligned.begin(); it != aligned.end(); ++it) {
        const numerics::Index3D& index = it.index();
        values.data()[it.linearIndex()] = 1.0 + 0.01 * static_cast<double>(index[0] * index[1] + index[2]);
    }
    const numerics::Spline3DOrder1<double> spline{numerics::SampledFunction3D<double>(aligned, values)};
    const numerics::SampledFunction1D<double> cone(axis, std::vector<double>(130, 15.0 * 15.0));
    const numerics::SubGrid3D subGrid = dose_calculation::DoseDepositPreparations().calculateDoseDepositionSubGrid(
        doseGrid, geometry.spotAxisInPatientSystem(), 15.0, axis.interval());
    std::size_t entries = 0;
    for (auto _ : state) {
        const numerics::SparseArray3D<double> dose = dose_calculation::resampleSpotAlignedDose(
            spline, geometry.patientToSpotTransform(), subGrid, spot_bench::waterBox(), cone, voxelLoop);
        entries = dose.size();
        benchmark::DoNotOptimize(dose.begin());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["voxels"] = static_cast<double>(entries);
}
BENCHMARK(AlignedResampling)->ArgNames({"loop"})->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
