// Storing one spot dose of a level-0 spot (about 7e4 entries): the whole store, the encoding a
// spot thread does before the control point's lock, and the part under the lock.
#include "ProtonPencilBeam/SpotRecording.h"

#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"
#include "ProtonPencilBeam/FileWriter.h"
#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/geometry/SubGrid3D.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

const numerics::UniformGrid3D& doseGrid()
{
    static const numerics::UniformGrid3D grid(numerics::Point3D(-200, -200, -150), 2.0, numerics::Shape3D(200, 200, 150));
    return grid;
}

// A block of 40 x 40 x 44 = 70400 voxels around the grid's centre, filled x fastest as the
// deposition fills it.
std::shared_ptr<proton_spot_base::SpotDose::Dose> levelZeroSpotDose()
{
    const numerics::UniformGrid3D& grid = doseGrid();
    const numerics::SubGrid3D block(numerics::Index3D(80, 80, 53), numerics::Shape3D(40, 40, 44), grid);
    numerics::SparseArray3D<double> values(grid.shape());
    double value = 1e-3;
    for (auto voxel = block.begin(); voxel != block.end(); ++voxel) {
        values[voxel.linearIndex()] = value;
        value *= 1.0001;
    }
    return std::make_shared<proton_spot_base::SpotDose::Dose>(block, std::move(values));
}

// The spot record shares the dose, so making it costs no copy of the entries.
std::unique_ptr<proton_spot_base::SpotDose> spotOf(const std::shared_ptr<proton_spot_base::SpotDose::Dose>& dose)
{
    return std::make_unique<proton_spot_base::SpotDose>(proton_spot_base::SpotId(1, 0, 0, 0.37), dose);
}

// Stores one spot dose per iteration into a spot-dose file, through store(writer, spot dose).
template <typename Store>
void storeIntoFile(benchmark::State& state, const Store& store)
{
    const auto dose = levelZeroSpotDose();
    const std::string fileName =
        (std::filesystem::temp_directory_path() / ("ppb-bench-spots-" + std::to_string(::getpid()) + ".bin")).string();
    auto writer = std::make_unique<FileWriter>(fileName);
    writer->open();
    std::int64_t stored = 0;
    for (auto _ : state) {
        // Start a fresh file now and then, so the benchmark does not fill the disk.
        if (++stored % 256 == 0) {
            state.PauseTiming();
            writer = std::make_unique<FileWriter>(fileName);
            writer->open();
            state.ResumeTiming();
        }
        store(*writer, spotOf(dose));
    }
    writer.reset();
    std::filesystem::remove(fileName);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dose->values().size()));
}

void FileWriterStoreSpotDose(benchmark::State& state)
{
    storeIntoFile(state, [](FileWriter& writer, std::unique_ptr<proton_spot_base::SpotDose> spotDose) {
        writer.storeSpotDose(std::move(spotDose), doseGrid());
    });
}
BENCHMARK(FileWriterStoreSpotDose)->Unit(benchmark::kMicrosecond);

// Encoding the spot's record, which the spot thread does before it takes the lock.
void FileWriterPrepareSpotDose(benchmark::State& state)
{
    const auto dose = levelZeroSpotDose();
    const FileWriter writer("unused.bin");
    for (auto _ : state)
        benchmark::DoNotOptimize(writer.prepareSpotDose(spotOf(dose), doseGrid()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dose->values().size()));
}
BENCHMARK(FileWriterPrepareSpotDose)->Unit(benchmark::kMicrosecond);

// Everything the spot calculator does under the control point's lock for one spot of a
// spot-dose run: the result entry and the record's place in the file. The record is written
// after the lock, untimed.
void RecordSpotIntoFile(benchmark::State& state)
{
    contract::ProtonSpotDoses result;
    const auto logger = Tracelet::Logger::getLogger("ProtonSpotCalculator");
    storeIntoFile(state, [&](FileWriter& writer, std::unique_ptr<proton_spot_base::SpotDose> spotDose) {
        const proton_spot_base::SpotId spotId = spotDose->spotId;
        state.PauseTiming();
        auto preparedDose = writer.prepareSpotDose(std::move(spotDose), doseGrid());
        state.ResumeTiming();
        recordSpot(result, writer, *logger, spotId, preparedDose.get());
        state.PauseTiming();
        writer.completeSpotDose(*preparedDose);
        preparedDose.reset();
        state.ResumeTiming();
    });
}
BENCHMARK(RecordSpotIntoFile)->Unit(benchmark::kMicrosecond);

void CumulativeBeamDoseStorerStoreSpotDose(benchmark::State& state)
{
    const auto dose = levelZeroSpotDose();
    CumulativeBeamDoseStorer storer(nullptr);
    // The first store allocates the beam dose; the loop measures the stores after it.
    storer.storeSpotDose(spotOf(dose), doseGrid());
    for (auto _ : state)
        storer.storeSpotDose(spotOf(dose), doseGrid());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dose->values().size()));
}
BENCHMARK(CumulativeBeamDoseStorerStoreSpotDose)->Unit(benchmark::kMicrosecond);

}  // namespace
