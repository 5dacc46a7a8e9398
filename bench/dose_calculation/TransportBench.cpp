// One subspot ray at 150 MeV through 300 mm of water on a 2 mm grid, read from the sample data
// set: the ray trace, the beam-line transport, the ray properties, the scattering spline, the
// halo model and the whole ray data; and how ray tracing with ray properties scales over threads
// that share one patient model.
#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/RayProperties.h"
#include "dose_calculation/RaytraceData.h"
#include "dose_calculation/ResampleIdd.h"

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

struct Setup {
    Setup()
        : table(physics::material::MaterialPropertiesTableBuilder::createFromFile(DATA + "/materials",
                                                                                  "materials_List.txt")),
          curve(std::make_shared<const radio_therapy::IddCurve>(
              150.0, radio_therapy::MeasuredIddSet(
                         JsonIntegralDepthDoseFolderReader(DATA + "/machines/SampleMachine", DATA + "/materials").read()))),
          patient(waterCube(table))
    {
    }

    // 300 mm of water around the isocentre, 150 voxels of 2 mm per axis.
    static radio_therapy::PatientModel waterCube(const physics::material::MaterialPropertiesTable& materials)
    {
        const numerics::UniformGrid3D grid(numerics::Point3D(-149, -149, -149), 2.0, numerics::Shape3D(150, 150, 150));
        auto values = numerics::makeArray3D<physics::material::VoxelProperties>(grid.shape());
        std::fill_n(values.data(), values.num_elements(), physics::material::VoxelProperties(0, 0.001));
        return radio_therapy::PatientModel(radio_therapy::PatientModel::MaterialMatrix(grid, values), materials);
    }

    // A subspot of the spot at (x, y) mm in the isocentre plane, moments 500 mm upstream of it.
    std::shared_ptr<const proton_spot_base::ProtonSubSpotData> subspot(double x = 0.0, double y = 0.0) const
    {
        numerics::ProtonSpotSetupGeometry geometry(0.0, 0.0, 0, numerics::Point3D(0, 0, 0),
                                                   numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
        geometry.setSpotPosition(numerics::Point2D(x, y));
        const proton_spot_base::FermiEygesMoments moments(2e-5, 0.01, 9.0, 500.0, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
        return std::make_shared<const proton_spot_base::ProtonSubSpotData>(moments, moments, curve, geometry, nullptr,
                                                                           moments, moments, 1.0, true, 0.0);
    }

    physics::material::MaterialPropertiesTable table;
    std::shared_ptr<const radio_therapy::IddCurve> curve;
    radio_therapy::PatientModel patient;
};

const Setup& setup()
{
    static const Setup s;
    return s;
}

radio_therapy::MaterialRay centralRay()
{
    return *setup().patient.rayTrace(setup().subspot()->getSetupGeometry().subSpotAxisInPatientSystem());
}

// The central ray with its properties at 150 MeV.
struct CentralRay {
    CentralRay() : ray(centralRay()), properties(*dose_calculation::getPropertiesAlongRay(150.0, ray, 0.0)) {}

    radio_therapy::MaterialRay ray;
    dose_calculation::RayProperties properties;
};

// Runs the step on the central ray and counts its cells.
template <typename Step>
void perCell(benchmark::State& state, const Step& step)
{
    const CentralRay central;
    for (auto _ : state)
        benchmark::DoNotOptimize(step(central));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * central.ray.intervalGrid().size());
}

void RayTrace(benchmark::State& state)
{
    const auto axis = setup().subspot()->getSetupGeometry().subSpotAxisInPatientSystem();
    perCell(state, [&axis](const CentralRay&) { return setup().patient.rayTrace(axis); });
}
BENCHMARK(RayTrace);

void BeamLineTransport(benchmark::State& state)
{
    const auto subspot = setup().subspot();
    const auto air = setup().table.getOutsideAirMedium().voxelProperties();
    for (auto _ : state)
        benchmark::DoNotOptimize(dose_calculation::beamLineTransport(subspot, 1650.0, setup().table, air));
}
BENCHMARK(BeamLineTransport);

// At 150 MeV the proton stops halfway along the ray; at 230 MeV it crosses the whole ray.
void RayProperties(benchmark::State& state)
{
    const auto energy = static_cast<double>(state.range(0));
    perCell(state, [energy](const CentralRay& c) { return dose_calculation::getPropertiesAlongRay(energy, c.ray, 0.0); });
}
BENCHMARK(RayProperties)->Arg(150)->Arg(230);

void MultipleScatteringSpline(benchmark::State& state)
{
    perCell(state, [](const CentralRay& c) {
        return dose_calculation::multipleScatteringSigmaSpline(c.properties.energies,
                                                               c.properties.waterEquivalentDepths, c.ray,
                                                               setup().curve->getBraggDepth(), 1);
    });
}
BENCHMARK(MultipleScatteringSpline);

void NuclearInteraction(benchmark::State& state)
{
    perCell(state, [](const CentralRay& c) {
        return dose_calculation::NuclearInteraction(setup().curve->getBraggDepth(), c.properties.waterEquivalentDepths,
                                                    boost::none, boost::none, 1, true);
    });
}
BENCHMARK(NuclearInteraction);

void ResampleIdd(benchmark::State& state)
{
    perCell(state, [](const CentralRay& c) {
        return dose_calculation::resampleIdd(c.properties.waterEquivalentDepths, setup().curve, 1);
    });
}
BENCHMARK(ResampleIdd);

// Everything one subspot ray needs: trace, transport, properties, depth dose, width, halo.
void SubspotRaytraceData(benchmark::State& state)
{
    const auto subspot = setup().subspot();
    perCell(state, [&subspot](const CentralRay&) { return dose_calculation::RaytraceData(subspot, setup().patient, true); });
}
BENCHMARK(SubspotRaytraceData);

// Threads share the patient model and trace rays of spots spread over the field; the rate of
// ray cells over wall time shows how ray tracing scales.
void RayTraceScaling(benchmark::State& state)
{
    const Setup& s = setup();
    std::vector<numerics::Line3D> axes;
    for (int i = 0; i < 16; ++i)
        axes.push_back(s.subspot(-60.0 + 8.0 * i, 40.0 - 5.0 * i)->getSetupGeometry().subSpotAxisInPatientSystem());
    std::int64_t cells = 0;
    for (auto _ : state) {
        for (const auto& axis : axes) {
            const auto ray = s.patient.rayTrace(axis);
            const auto properties = dose_calculation::getPropertiesAlongRay(150.0, *ray, 0.0);
            cells += properties->energies.grid().size();
            benchmark::DoNotOptimize(properties);
        }
    }
    state.SetItemsProcessed(cells);
}
BENCHMARK(RayTraceScaling)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
