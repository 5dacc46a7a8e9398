#pragma once
// The spot that the benchmarks of both spot algorithms compute, so that their figures compare:
// one 150 MeV spot of the sample machine through a water box of 160 x 160 x 300 mm on a 2 mm
// grid, 300 mm along the beam (gantry 0: the beam runs along -z and enters at z = 150).
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/VoxelLoop.h"
#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"
#include "dose_calculation/tests/SampleData.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace spot_bench {

// False, with the benchmark marked skipped, when this build or machine lacks the voxel loop.
inline bool runs(benchmark::State& state, dose_calculation::internal::VoxelLoop voxelLoop)
{
    if (dose_calculation::internal::isAvailable(voxelLoop))
        return true;
    state.SkipWithError("this build or machine lacks this voxel loop");
    return false;
}

inline const radio_therapy::PatientModel& waterBox()
{
    static const auto patient =
        dose_calculation_test::box(numerics::Point3D(-80, -80, -150), 2.0, numerics::Shape3D(80, 80, 150));
    return patient;
}

// 10 mm off the central axis (its subspots tilt), sigma 4 mm on the phase-space plane 500 mm
// upstream of the isocentre, in a control point whose spots spread over 160 mm.
inline proton_spot_base::ProtonSpotData spot()
{
    auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(dose_calculation_test::geometry(10.0, -5.0));
    const auto moments = dose_calculation_test::gantryMoments(1e-5, 0.004, 16.0, 500.0);
    return proton_spot_base::ProtonSpotData(moments, moments, dose_calculation_test::sampleCurve(150.0), geometry,
                                            nullptr, 40.0);
}

// Arguments: decomposition level, nuclear correction (0 or 1). Counts the voxels of the dose.
inline void run(benchmark::State& state, const proton_spot_base::IProtonSpotAlgorithm& algorithm)
{
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings =
        std::make_shared<dose_calculation::ProtonPencilBeamSettings>(state.range(1) != 0, true,
                                                                     static_cast<int>(state.range(0)));
    const proton_spot_base::ProtonSpotData spotData = spot();
    const numerics::UniformGrid3D& grid = waterBox().materialMatrix().grid();
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto dose =
            algorithm.calculateSpotDose(settings, proton_spot_base::SpotId(1, 0, 0, 1.0), spotData, waterBox(), grid);
        entries = dose ? dose->dose->values().size() : 0;
        benchmark::DoNotOptimize(dose);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["voxels"] = static_cast<double>(entries);
}

}  // namespace spot_bench
