// One 150 MeV spot of the sample machine through a water box of 160 x 300 x 160 mm on a 2 mm grid,
// computed by the standard algorithm on one thread at decomposition levels 0, 2 and 5, with and
// without the nuclear correction.
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeam.h"
#include "dose_calculation/tests/SampleData.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// 80 x 150 x 80 voxels of 2 mm around the isocentre; the beam runs along -z.
const radio_therapy::PatientModel& waterBox()
{
    static const auto patient =
        dose_calculation_test::box(numerics::Point3D(-80, -150, -80), 2.0, numerics::Shape3D(80, 150, 80));
    return patient;
}

// A spot 10 mm off the central axis, sigma 4 mm on the phase-space plane 500 mm upstream of the
// isocentre, in a control point whose spots spread over 160 mm.
proton_spot_base::ProtonSpotData spot()
{
    auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(dose_calculation_test::geometry(10.0, -5.0));
    const auto moments = dose_calculation_test::gantryMoments(1e-5, 0.004, 16.0, 500.0);
    return proton_spot_base::ProtonSpotData(moments, moments, dose_calculation_test::sampleCurve(150.0), geometry,
                                            nullptr, 40.0);
}

// Arguments: decomposition level, nuclear correction (0 or 1).
void StandardSpotDose(benchmark::State& state)
{
    const auto level = static_cast<int>(state.range(0));
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings =
        std::make_shared<dose_calculation::ProtonPencilBeamSettings>(state.range(1) != 0, true, level);
    const proton_spot_base::ProtonSpotData spotData = spot();
    const numerics::UniformGrid3D& grid = waterBox().materialMatrix().grid();
    const dose_calculation::ProtonSpotPencilBeam algorithm;
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto dose =
            algorithm.calculateSpotDose(settings, proton_spot_base::SpotId(1, 0, 0, 1.0), spotData, waterBox(), grid);
        entries = dose->dose->values().size();
        benchmark::DoNotOptimize(dose);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["voxels"] = static_cast<double>(entries);
}
BENCHMARK(StandardSpotDose)
    ->ArgsProduct({{0, 2, 5}, {0, 1}})
    ->ArgNames({"level", "nuclear"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
