// The spot loop of one control point as the spot calculator runs it, on 8 threads, with the static
// and the dynamic schedule: a 10 x 10 cm field of spots on a 5 mm grid (441 spots) aimed 60 mm
// off the centre of the sample water box (160 x 300 x 160 mm, 2 mm voxels), so that the spots of
// one side miss the box and cost next to nothing while the others cost a full spot each. Each
// spot is computed by the standard algorithm, recorded under the control point's lock and then
// written into a spot-dose file (storer 0) or added into the beam-dose sum (storer 1) beside the
// other threads. Besides the time per control point
// the benchmark reports the time the lock is held per spot (averaged over all spots, those without
// dose included) and how many spots have no dose.
//
// SpotLoopOfSixControlPoints: the water box field of the request benchmark at level 0 (six layers
// of 441 spots, every spot in the box, into a spot-dose file), on 8 threads, computed as before
// (one parallel loop per control point, each ending when its last spot ends) or as the spot
// calculator does now (one loop over the run, each control point's spots recorded after those of
// the one before). Reports the time the threads spend outside a spot, as spot times per control
// point: 8 x wall time less the threads' time in their spots, over the mean time of a spot.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int THREADS = 8;
// mm along the spot x: the field spans 10 to 110 mm, the box ends at 80 mm.
constexpr double FIELD_OFFSET = 60.0;

// The model objects of one control point, built once as the spot calculator builds them.
struct ControlPointModels {
    explicit ControlPointModels(int level, int layers = 1, double offset = FIELD_OFFSET)
        : request(fieldRequest(level, layers, offset)),
          materials(converter.createMaterialPropertiesTable(
              request.protonpencilbeamsettings().materialdatalocation())),
          patient(converter.createPatientModel(request.patientmaterialmodel(), materials)),
          doseGrid(patient.materialMatrix().grid()),
          iddSet(converter.createMeasuredIddSet(request.protontreatmentmachines(0).iddlocation(),
                                                request.protonpencilbeamsettings().materialdatalocation())),
          curve(converter.createIddCurve(controlPoint(), iddSet)),
          settings(std::make_shared<dose_calculation::ProtonPencilBeamSettings>(true, true, level))
    {
        for (const contract::ControlPoint& layer : beam().controlpoints())
            curves.push_back(converter.createIddCurve(layer, iddSet));
    }

    static contract::ProtonPencilBeamDoseRequest fieldRequest(int level, int layers, double offset)
    {
        example_requests::DoseRequestOptions options;
        options.field.layers = layers;
        options.decompositionLevel = level;
        auto request = example_requests::doseRequest(example_requests::sampleDataUnder(PPB_SAMPLE_DATA_DIR), options);
        for (auto& controlPoint : *request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints())
            for (auto& spot : *controlPoint.mutable_scanspotpositions())
                spot.set_x(spot.x() + offset);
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
    // Every layer's curve.
    std::vector<std::shared_ptr<const radio_therapy::IddCurve>> curves;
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

// Arguments: 0 one loop per control point, 1 one loop over the run.
void SpotLoopOfSixControlPoints(benchmark::State& state)
{
    const bool oneLoop = state.range(0) == 1;
    static const ControlPointModels m(0, 6, 0.0);
    const contract::ProtonTreatmentMachine& machine = m.request.protontreatmentmachines(0);
    const dose_calculation::ProtonSpotPencilBeam algorithm;
    const auto logger = Tracelet::Logger::getLogger("ProtonSpotCalculator");
    const std::string fileName =
        (std::filesystem::temp_directory_path() / ("ppb-bench-six-" + std::to_string(::getpid()) + ".bin")).string();
    const double quarterSum = 50.0;
    const int layers = m.beam().controlpoints_size();
    std::vector<int> spotsPerLayer;
    std::vector<int> firstSpot;
    int spots = 0;
    for (const contract::ControlPoint& layer : m.beam().controlpoints()) {
        firstSpot.push_back(spots);
        spotsPerLayer.push_back(layer.scanspotpositions_size());
        spots += layer.scanspotpositions_size();
    }
    omp_set_num_threads(THREADS);

    double idleSeconds = 0.0;
    double spotSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        contract::ProtonSpotDoses result;
        FileWriter writer(fileName);
        writer.open();
        writer.setNumberOfSpots(spots);
        ControlPointOrderedRecorder recorder(result, writer, *logger, spotsPerLayer);
        std::atomic<std::int64_t> busyNanoseconds{0};
        // One spot of the layer, recorded in order; the time it takes counts as busy.
        const auto runSpot = [&](int c, int s) {
            const auto start = std::chrono::steady_clock::now();
            const contract::ControlPoint& layer = m.beam().controlpoints(c);
            const contract::ScanSpotPosition& scanSpot = layer.scanspotpositions(s);
            const auto spotData = m.converter.createProtonSpotData(layer, scanSpot, machine,
                                                                  m.curves[static_cast<std::size_t>(c)], *m.materials,
                                                                  quarterSum);
            const proton_spot_base::SpotId spotId = m.converter.createSpotId(m.beam(), layer, scanSpot);
            auto spotDose = algorithm.calculateSpotDose(m.settings, spotId, *spotData, m.patient, m.doseGrid);
            recorder.record(static_cast<std::size_t>(c), spotId,
                            spotDose ? writer.prepareSpotDose(std::move(spotDose), m.doseGrid) : nullptr);
            busyNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start).count();
        };
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        if (oneLoop) {
            runSpotLoop(spots, SpotSchedule::Dynamic, [&](int spotIndex) {
                const auto c = static_cast<int>(std::upper_bound(firstSpot.begin(), firstSpot.end(), spotIndex) -
                                                firstSpot.begin()) - 1;
                runSpot(c, spotIndex - firstSpot[static_cast<std::size_t>(c)]);
            });
        } else {
            for (int c = 0; c < layers; ++c)
                runSpotLoop(spotsPerLayer[static_cast<std::size_t>(c)], SpotSchedule::Dynamic,
                            [&](int s) { runSpot(c, s); });
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        const double busy = 1e-9 * static_cast<double>(busyNanoseconds.load());
        idleSeconds += THREADS * wall - busy;
        spotSeconds += busy;
        writer.close();
        std::filesystem::remove(fileName);
        state.ResumeTiming();
    }
    const double meanSpot = spotSeconds / static_cast<double>(state.iterations() * spots);
    state.counters["idle_spot_times_per_control_point"] =
        idleSeconds / meanSpot / static_cast<double>(state.iterations() * layers);
    state.counters["ms_per_spot"] = 1e3 * meanSpot;
    state.SetItemsProcessed(state.iterations() * spots);
}
BENCHMARK(SpotLoopOfSixControlPoints)->Arg(0)->Arg(1)->ArgName("one_loop")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
