// One 150 MeV spot (sigma 3 mm) at the isocentre of a 2 mm water box of 160 x 160 x 300 mm (300
// along the beam) from the sample data set, through the aligned algorithm at decomposition levels
// 0, 2 and 5 with the nuclear correction on and off: spots per second on one core.
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "dose_calculation/tests/SampleData.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void AlignedSpot(benchmark::State& state)
{
    static const radio_therapy::PatientModel patient =
        dose_calculation_test::box(numerics::Point3D(-80, -80, -150), 2.0, numerics::Shape3D(80, 80, 150));
    static const dose_calculation::ProtonSpotPencilBeamAligned algorithm(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings =
        std::make_shared<dose_calculation::ProtonPencilBeamSettings>(state.range(1) != 0, true,
                                                                     static_cast<int>(state.range(0)));
    const auto moments = dose_calculation_test::gantryMoments(2e-5, 0.01, 9.0, 500.0);
    const proton_spot_base::ProtonSpotData spot(
        moments, moments, dose_calculation_test::sampleCurve(150.0),
        std::make_shared<numerics::ProtonSpotSetupGeometry>(dose_calculation_test::geometry()), nullptr, 10.0);
    const proton_spot_base::SpotId id(1, 0, 0, 1.0);
    const numerics::UniformGrid3D& doseGrid = patient.materialMatrix().grid();
    for (auto _ : state)
        benchmark::DoNotOptimize(algorithm.calculateSpotDose(settings, id, spot, patient, doseGrid));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(AlignedSpot)
    ->ArgNames({"level", "nuclear"})
    ->ArgsProduct({{0, 2, 5}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
