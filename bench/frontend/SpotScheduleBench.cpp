// The spot loop of one control point as the spot calculator runs it, on 8 threads, with the static
// and the dynamic schedule: a 10 x 10 cm field of spots on a 5 mm grid (441 spots) aimed 60 mm
// off the centre of the sample water box (160 x 300 x 160 mm, 2 mm voxels), so that the spots of
// one side miss the box and cost next to nothing while the others cost a full spot each. Each
// spot is computed by the standard algorithm, recorded under the control point's lock and then
// written into a spot-dose file (storer 0) or added into the beam-dose sum (storer 1) beside the
// other threads. Besides the time per control point
// the benchmark reports the time the lock is held per spot (averaged over all spots, those without
// dose included) and how many spots have no dose.
#include "tools/request_builder/ExampleRequests.h"

#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"
#include "ProtonPencilBeam/FileWriter.h"
#include "ProtonPencilBeam/OMP_Mutex.h"
#include "ProtonPencilBeam/ParallelSpotLoop.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/SpotRecording.h"

#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeam.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

constexpr int THREADS = 8;
// mm along the spot x: the field spans 10 to 110 mm, the box ends at 80 mm.
constexpr double FIELD_OFFSET = 60.0;

// The model objects of one control point, built once as the spot calculator builds them.
struct ControlPointModels {
    explicit ControlPointModels(int level)
        : request(fieldRequest(level)),
          materials(converter.createMaterialPropertiesTable(
              request.protonpencilbeamsettings().materialdatalocation())),
          patient(converter.createPatientModel(request.patientmaterialmodel(), materials)),
          doseGrid(patient.materialMatrix().grid()),
          iddSet(converter.createMeasuredIddSet(request.protontreatmentmachines(0).iddlocation(),
                                                request.protonpencilbeamsettings().materialdatalocation())),
          curve(converter.createIddCurve(controlPoint(), iddSet)),
          settings(std::make_shared<dose_calculation::ProtonPencilBeamSettings>(true, true, level))
    {
    }

    static contract::ProtonPencilBeamDoseRequest fieldRequest(int level)
    {
        example_requests::DoseRequestOptions options;
        options.field.layers = 1;
        options.decompositionLevel = level;
        auto request = example_requests::doseRequest(example_requests::sampleDataUnder(PPB_SAMPLE_DATA_DIR), options);
        auto* controlPoint = request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
        for (auto& spot : *controlPoint->mutable_scanspotpositions())
            spot.set_x(spot.x() + FIELD_OFFSET);
        return request;
    }

    const contract::IonBeam& beam() const { return request.ionradiationset().ionbeams(0); }
    const contract::ControlPoint& controlPoint() const { return beam().controlpoints(0); }

    ProtonPencilBeamConverter converter;
    contract::ProtonPencilBeamDoseRequest request;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> materials;
    radio_therapy::PatientModel patient;
    numerics::UniformGrid3D doseGrid;
    radio_therapy::MeasuredIddSet iddSet;
    std::shared_ptr<const radio_therapy::IddCurve> curve;
    std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings;
};

const ControlPointModels& models(int level)
{
    static const ControlPointModels level0(0);
    static const ControlPointModels level2(2);
    return level == 0 ? level0 : level2;
}

std::unique_ptr<DoseStorer> storer(int kind, const std::string& fileName)
{
    if (kind == 1)
        return std::make_unique<CumulativeBeamDoseStorer>(nullptr);
    return std::make_unique<FileWriter>(fileName);
}

// Arguments: schedule (0 static, 1 dynamic), decomposition level, storer.
void SpotLoopOfOneControlPoint(benchmark::State& state)
{
    const SpotSchedule schedule = state.range(0) == 0 ? SpotSchedule::Static : SpotSchedule::Dynamic;
    const ControlPointModels& m = models(static_cast<int>(state.range(1)));
    const contract::ControlPoint& controlPoint = m.controlPoint();
    const contract::ProtonTreatmentMachine& machine = m.request.protontreatmentmachines(0);
    const dose_calculation::ProtonSpotPencilBeam algorithm;
    const auto logger = Tracelet::Logger::getLogger("ProtonSpotCalculator");
    const std::string fileName =
        (std::filesystem::temp_directory_path() / ("ppb-bench-schedule-" + std::to_string(::getpid()) + ".bin"))
            .string();
    // The field's bounding box is 100 mm a side.
    const double quarterSum = 50.0;
    const int spots = controlPoint.scanspotpositions_size();
    omp_set_num_threads(THREADS);

    double lockHeldSeconds = 0.0;
    std::int64_t recorded = 0;
    std::int64_t withoutDoseCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        contract::ProtonSpotDoses result;
        auto doseStorer = storer(static_cast<int>(state.range(2)), fileName);
        doseStorer->open();
        doseStorer->setNumberOfSpots(spots);
        OMP_Mutex fileWriteMutex;
        state.ResumeTiming();

        runSpotLoop(spots, schedule, [&](int spotIndex) {
            const contract::ScanSpotPosition& scanSpot = controlPoint.scanspotpositions(spotIndex);
            const auto spotData =
                m.converter.createProtonSpotData(controlPoint, scanSpot, machine, m.curve, *m.materials, quarterSum);
            const proton_spot_base::SpotId spotId = m.converter.createSpotId(m.beam(), controlPoint, scanSpot);
            auto spotDose = algorithm.calculateSpotDose(m.settings, spotId, *spotData, m.patient, m.doseGrid);
            const bool withoutDose = !spotDose || spotDose->dose->values().size() == 0;
            const std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose =
                spotDose ? doseStorer->prepareSpotDose(std::move(spotDose), m.doseGrid) : nullptr;
            {
                const OMP_SingleLock lock(fileWriteMutex);
                const auto start = std::chrono::steady_clock::now();
                recordSpot(result, *doseStorer, *logger, spotId, preparedDose.get());
                // Only the holder of the lock adds to these.
                lockHeldSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                ++recorded;
                withoutDoseCount += withoutDose ? 1 : 0;
            }
            if (preparedDose)
                doseStorer->completeSpotDose(*preparedDose);
        });

        state.PauseTiming();
        doseStorer->close();
        doseStorer.reset();
        std::filesystem::remove(fileName);
        state.ResumeTiming();
    }
    state.counters["spots"] = spots;
    state.counters["spots_without_dose"] =
        static_cast<double>(withoutDoseCount) / static_cast<double>(state.iterations());
    state.counters["lock_us_per_spot"] = 1e6 * lockHeldSeconds / static_cast<double>(recorded);
    state.SetItemsProcessed(state.iterations() * spots);
}
BENCHMARK(SpotLoopOfOneControlPoint)
    ->ArgsProduct({{0, 1}, {0, 2}, {0, 1}})
    ->ArgNames({"dynamic", "level", "storer"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
