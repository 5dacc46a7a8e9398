// One 150 MeV spot (sigma 3 mm, nuclear correction on and off) at the isocentre of a 2 mm water box of
// 160 x 160 x 300 mm (300 along the beam), read from the sample data set, through the aligned
// algorithm at decomposition levels 0, 2 and 5: spots per second on one core.
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"

#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"
#include "radio_therapy/MeasuredIddSet.h"
#include "radio_therapy/PatientModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

const std::string DATA = PPB_SAMPLE_DATA_DIR;

struct AlignedSetup {
    AlignedSetup()
        : table(physics::material::MaterialPropertiesTableBuilder::createFromFile(DATA + "/materials",
                                                                                  "materials_List.txt")),
          curve(std::make_shared<const radio_therapy::IddCurve>(
              150.0, radio_therapy::MeasuredIddSet(
                         JsonIntegralDepthDoseFolderReader(DATA + "/machines/SampleMachine", DATA + "/materials").read()))),
          patient(waterBox(table)),
          algorithm(std::make_shared<dose_calculation::RectangularDoseDeposit>(),
                    std::make_shared<dose_calculation::SubspotDepositionFactory>())
    {
    }

    static radio_therapy::PatientModel waterBox(const physics::material::MaterialPropertiesTable& materials)
    {
        const numerics::UniformGrid3D grid(numerics::Point3D(-79, -79, -149), 2.0, numerics::Shape3D(80, 80, 150));
        auto values = numerics::makeArray3D<physics::material::VoxelProperties>(grid.shape());
        std::fill_n(values.data(), values.num_elements(), physics::material::VoxelProperties(0, 0.001));
        return radio_therapy::PatientModel(radio_therapy::PatientModel::MaterialMatrix(grid, values), materials);
    }

    proton_spot_base::ProtonSpotData spot() const
    {
        auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(
            0.0, 0.0, 0, numerics::Point3D(0, 0, 0), numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
        const proton_spot_base::FermiEygesMoments moments(2e-5, 0.01, 9.0, 500.0, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
        return proton_spot_base::ProtonSpotData(moments, moments, curve, std::move(geometry), nullptr, 10.0);
    }

    physics::material::MaterialPropertiesTable table;
    std::shared_ptr<const radio_therapy::IddCurve> curve;
    radio_therapy::PatientModel patient;
    dose_calculation::ProtonSpotPencilBeamAligned algorithm;
};

const AlignedSetup& setup()
{
    static const AlignedSetup s;
    return s;
}

void AlignedSpot(benchmark::State& state)
{
    const AlignedSetup& s = setup();
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings =
        std::make_shared<dose_calculation::ProtonPencilBeamSettings>(state.range(1) != 0, true,
                                                                     static_cast<int>(state.range(0)));
    const proton_spot_base::SpotId id(1, 0, 0, 1.0);
    const proton_spot_base::ProtonSpotData spot = s.spot();
    const numerics::UniformGrid3D& doseGrid = s.patient.materialMatrix().grid();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.algorithm.calculateSpotDose(settings, id, spot, s.patient, doseGrid));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(AlignedSpot)
    ->ArgNames({"level", "nuclear"})
    ->ArgsProduct({{0, 2, 5}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
