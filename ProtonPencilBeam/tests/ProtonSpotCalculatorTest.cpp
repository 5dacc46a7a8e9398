// The spot calculator with fake spot-dose algorithms on the sample data: the spot-dose file and
// the result it writes, the parallel spot loop with one and with eight threads, and its failures
// as the request runner reports them.
// The runner reads message files: protobuf's headers come before the contract checks.
#include "ProtonPencilBeam/RequestRunner.h"
#include "ProtonPencilBeam/ProtonSpotCalculator.h"

#include "ProtonPencilBeam/FileWriter.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "SampleDoseRequests.h"
#include "SpotDoseFile.h"
#include "numerics/tests/ExceptionText.h"
#include "platform/tests/ThreadCount.h"

#include "platform/EscapedText.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <numeric>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using numerics_test::thrownText;

class ProtonSpotCalculatorTest : public ::testing::Test {
protected:
    std::unique_ptr<ProtonSpotCalculator> calculator(FakeSpotAlgorithm::DoseOfSpot doseOf) const
    {
        return std::make_unique<ProtonSpotCalculator>(fakeAlgorithm(std::move(doseOf)),
                                                      std::make_unique<FileWriter>(spotDoseFileName),
                                                      std::make_unique<ProtonPencilBeamConverter>());
    }

    // Runs the calculation on that many threads; the calculator, and with it the spot-dose file,
    // is closed before the file is read.
    std::unique_ptr<contract::ProtonSpotDoses> calculate(const contract::ProtonPencilBeamDoseRequest& request,
                                                         FakeSpotAlgorithm::DoseOfSpot doseOf, int threads) const
    {
        const ThreadCount count(threads);
        return calculator(std::move(doseOf))->calculate(request);
    }

    SpotDoseFile spotDoseFile() const { return readSpotDoseFile(spotDoseFileName); }

    TestFolder folder;
    const std::string spotDoseFileName = folder / "result.pb.bin";
};

// A spot of every fourth index has no dose; the others have one to three entries that depend on
// beam, control point and spot and overlap between spots. Spots take different times, so that
// with several threads the workers take the lock in a mixed order.
DoseEntries variedDose(const SpotCall& call)
{
    const int s = call.spotId.scanSpotPositionIndex;
    std::this_thread::sleep_for(std::chrono::microseconds((s * 37) % 300));
    DoseEntries entries;
    if (s % 4 == 0)
        return entries;
    const std::int64_t voxels = call.doseGrid.totalSize();
    for (int n = 0; n < s % 4; ++n)
        entries.emplace_back((7 * s + 13 * n + call.spotId.controlPointIndex) % voxels, 0.1 * s + n + 0.03);
    return entries;
}

void expectEntryMatchesRecord(const contract::SpotIdentification& entry, const SpotRecord& record)
{
    EXPECT_EQ(entry.beamnumber(), record.beamNumber);
    EXPECT_EQ(entry.controlpointindex(), record.controlPointIndex);
    EXPECT_EQ(entry.scanspotpositionindex(), record.scanSpotIndex);
    EXPECT_EQ(static_cast<float>(entry.spotintensity()), record.weight);
}

}  // namespace

TEST_F(ProtonSpotCalculatorTest, WritesTheSpotDoseFileByteForByteWithOneThread)
{
    // IEC extents (4, 5, 3); IEC voxel (i, j, k) is DICOM voxel (i, 2 - k, j) of size (4, 3, 5).
    const std::map<std::pair<int, int>, DoseEntries> doses = {
        {{0, 0}, {{9, 0.25}}},   // IEC (1, 2, 0) = 9 is DICOM (1, 2, 2) = 33
        {{0, 2}, {{59, 2.0}}},   // IEC (3, 4, 2) = 59 is DICOM (3, 0, 4) = 51
        {{1, 0}, {{20, 1.5}}},   // IEC (0, 0, 1) = 20 is DICOM (0, 1, 0) = 4
    };
    const auto request = sampleDoseRequest({3, 1});
    const auto result = calculate(request, [&doses](const SpotCall& call) {
        const auto found = doses.find({call.spotId.controlPointIndex, call.spotId.scanSpotPositionIndex});
        return found == doses.end() ? DoseEntries() : found->second;
    }, 1);

    const std::vector<unsigned char> expected = {
        0x04, 0x00, 0x00, 0x00,  // four spots
        // beam 3, control point 0, spot 0, weight 0.5f, one entry: voxel 33, dose 0.25f; end
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,
        0x01, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E, 0xFF, 0xFF, 0xFF, 0xFF,
        // spot 1, weight 0.625f, no dose: the 24-byte empty record
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3F,
        0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        // spot 2, weight 0.75f, voxel 51, dose 2.0f
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3F,
        0x01, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF,
        // control point 1, spot 0, weight 0.5f, voxel 4, dose 1.5f
        0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,
        0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(spotDoseFileName), expected);

    ASSERT_EQ(result->spotidentifications_size(), 4);
    const SpotDoseFile file = spotDoseFile();
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        expectEntryMatchesRecord(result->spotidentifications(n), file.records.at(n));
    }
    EXPECT_EQ(result->spotidentifications(1).spotintensity(), 0.625);
    EXPECT_EQ(result->primarydosimeterunit(), contract::MonitorUnits);
    EXPECT_EQ(result->relativespotdoses().relativedosevalues().reference(), spotDoseFileName);
    EXPECT_FALSE(result->relativespotdoses().relativedosevalues().has_value());
    // The reported grid is the request's dose grid, back in the DICOM system.
    EXPECT_EQ(result->relativespotdoses().uniformpointgrid().SerializeAsString(),
              request.dosegrid().uniformpointgrid().SerializeAsString());
}

TEST_F(ProtonSpotCalculatorTest, OneAndEightThreadsStoreTheSameRecordsEachWithItsEntry)
{
    const auto request = sampleDoseRequest({100, 7, 30});
    std::mutex threadsMutex;
    std::set<int> threads;
    const auto doseOf = [&](const SpotCall& call) {
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.insert(omp_get_thread_num());
        }
        return variedDose(call);
    };

    const auto oneThreadResult = calculate(request, doseOf, 1);
    const SpotDoseFile oneThread = spotDoseFile();
    threads.clear();
    const auto eightThreadResult = calculate(request, doseOf, 8);
    const SpotDoseFile eightThreads = spotDoseFile();
    EXPECT_GT(threads.size(), 1u) << "the spots did not run in parallel";

    // With one thread the records follow the request.
    ASSERT_EQ(oneThread.records.size(), 137u);
    int n = 0;
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < request.ionradiationset().ionbeams(0).controlpoints(c).scanspotpositions_size(); ++s, ++n) {
            EXPECT_EQ(oneThread.records[n].controlPointIndex, c);
            EXPECT_EQ(oneThread.records[n].scanSpotIndex, s);
        }

    for (const auto* run : {&oneThread, &eightThreads}) {
        EXPECT_EQ(run->spotCount, 137);
        EXPECT_EQ(run->records.size(), 137u);
    }
    for (const auto& [result, file] : {std::pair(oneThreadResult.get(), &oneThread),
                                       std::pair(eightThreadResult.get(), &eightThreads)}) {
        ASSERT_EQ(result->spotidentifications_size(), static_cast<int>(file->records.size()));
        for (std::size_t k = 0; k < file->records.size(); ++k) {
            SCOPED_TRACE(k);
            expectEntryMatchesRecord(result->spotidentifications(static_cast<int>(k)), file->records[k]);
        }
    }
    // Control points follow each other: only the order within one may differ.
    EXPECT_TRUE(std::is_sorted(eightThreads.records.begin(), eightThreads.records.end(),
                               [](const SpotRecord& a, const SpotRecord& b) {
                                   return a.controlPointIndex < b.controlPointIndex;
                               }));
    auto sorted = [](std::vector<SpotRecord> records) {
        std::sort(records.begin(), records.end());
        return records;
    };
    EXPECT_EQ(sorted(oneThread.records), sorted(eightThreads.records));
}

// The last spot of a control point does not hold up the next one: the other workers compute the
// next control point's spots meanwhile, and their records still follow every record of the
// earlier control point, each with its entry. When that last spot fails, nothing of the next
// control point reaches the file.
TEST_F(ProtonSpotCalculatorTest, TheNextControlPointsSpotsRunWhileTheLastOnesFinishAndAreStoredAfterThem)
{
    constexpr int FIRST_SPOTS = 9;
    constexpr int NEXT_SPOTS = 20;
    const auto request = sampleDoseRequest({FIRST_SPOTS, NEXT_SPOTS});
    for (const bool lastSpotFails : {false, true}) {
        SCOPED_TRACE(lastSpotFails ? "the last spot fails" : "every spot succeeds");
        std::mutex mutex;
        std::condition_variable nextDone;
        int nextComputed = 0;
        bool nextRanMeanwhile = false;
        const auto doseOf = [&](const SpotCall& call) {
            const int c = call.spotId.controlPointIndex;
            std::unique_lock<std::mutex> lock(mutex);
            if (c == 1 && ++nextComputed == NEXT_SPOTS)
                nextDone.notify_all();
            if (c == 0 && call.spotId.scanSpotPositionIndex == FIRST_SPOTS - 1) {
                // Before, the next control point began only once this spot had ended.
                nextRanMeanwhile =
                    nextDone.wait_for(lock, std::chrono::seconds(5), [&] { return nextComputed == NEXT_SPOTS; });
                if (lastSpotFails)
                    throw std::runtime_error("the last spot failed");
            }
            return DoseEntries{{c, 1.0 + call.spotId.scanSpotPositionIndex}};
        };

        std::unique_ptr<contract::ProtonSpotDoses> result;
        const std::string thrown = thrownText<std::runtime_error>([&] { result = calculate(request, doseOf, 8); });
        EXPECT_TRUE(nextRanMeanwhile);
        const SpotDoseFile file = spotDoseFile();
        EXPECT_EQ(thrown, lastSpotFails ? "the last spot failed" : "nothing thrown");
        if (lastSpotFails) {
            ASSERT_EQ(file.records.size(), static_cast<std::size_t>(FIRST_SPOTS - 1));
            for (const SpotRecord& record : file.records)
                EXPECT_EQ(record.controlPointIndex, 0);
            continue;
        }
        ASSERT_EQ(file.records.size(), static_cast<std::size_t>(FIRST_SPOTS + NEXT_SPOTS));
        ASSERT_EQ(result->spotidentifications_size(), FIRST_SPOTS + NEXT_SPOTS);
        for (std::size_t k = 0; k < file.records.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(file.records[k].controlPointIndex, k < FIRST_SPOTS ? 0 : 1);
            expectEntryMatchesRecord(result->spotidentifications(static_cast<int>(k)), file.records[k]);
        }
    }
}

// While the last spot of the first control point is computed, the next control point's records
// are held up to the recorder's bound, and workers beyond it wait. When that spot fails, the
// waiting workers let go and the run ends with its failure.
TEST_F(ProtonSpotCalculatorTest, AFailingSpotLetsTheWorkersWaitingBeyondTheHeldRecordsBoundGo)
{
    constexpr int FIRST_SPOTS = 2;
    constexpr int NEXT_SPOTS = 60;
    // Records of 800 kB: the bound of 32 MB holds 41 of them.
    constexpr std::int64_t ENTRIES = 100000;
    constexpr int PAST_THE_BOUND = 45;
    auto request = sampleDoseRequest({FIRST_SPOTS, NEXT_SPOTS});
    auto* doseGrid = request.mutable_dosegrid()->mutable_uniformpointgrid();
    setTriplet(doseGrid->mutable_gridsize(), 100, 100, 100);
    setTriplet(doseGrid->mutable_gridstride(), 1, 100, 10000);
    std::mutex mutex;
    std::condition_variable nextComputed;
    int computed = 0;
    const auto doseOf = [&](const SpotCall& call) {
        std::unique_lock<std::mutex> lock(mutex);
        if (call.spotId.controlPointIndex == 0 && call.spotId.scanSpotPositionIndex == FIRST_SPOTS - 1) {
            nextComputed.wait_for(lock, std::chrono::seconds(10), [&] { return computed >= PAST_THE_BOUND; });
            lock.unlock();
            // Time for the workers past the bound to reach it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            throw std::runtime_error("the last spot failed");
        }
        if (call.spotId.controlPointIndex == 1 && ++computed == PAST_THE_BOUND)
            nextComputed.notify_all();
        lock.unlock();
        DoseEntries entries(ENTRIES);
        for (std::int64_t n = 0; n < ENTRIES; ++n)
            entries[static_cast<std::size_t>(n)] = {n, 1.0};
        return entries;
    };
    EXPECT_EQ(thrownText<std::runtime_error>([&] { calculate(request, doseOf, 8); }), "the last spot failed");
    const SpotDoseFile file = spotDoseFile();
    ASSERT_EQ(file.records.size(), static_cast<std::size_t>(FIRST_SPOTS - 1));
    EXPECT_EQ(file.records[0].controlPointIndex, 0);
}

// What the algorithm keeps on a worker from spot to spot is released once the worker's last spot
// is done, on every worker that computed a spot.
TEST_F(ProtonSpotCalculatorTest, EveryWorkerReleasesTheAlgorithmsThreadStorageAfterItsLastSpot)
{
    class ReleasingAlgorithm : public FakeSpotAlgorithm {
    public:
        using FakeSpotAlgorithm::FakeSpotAlgorithm;
        void releaseThreadStorage() const override
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++releases[std::this_thread::get_id()];
        }
        mutable std::mutex mutex;
        mutable std::map<std::thread::id, int> releases;
        mutable std::map<std::thread::id, int> spotsAfterRelease;
    };
    ReleasingAlgorithm* algorithm = nullptr;
    std::set<std::thread::id> spotThreads;
    auto owned = std::make_unique<ReleasingAlgorithm>([&](const SpotCall& call) {
        {
            const std::lock_guard<std::mutex> lock(algorithm->mutex);
            spotThreads.insert(std::this_thread::get_id());
            if (algorithm->releases.count(std::this_thread::get_id()) != 0)
                ++algorithm->spotsAfterRelease[std::this_thread::get_id()];
        }
        return variedDose(call);
    });
    algorithm = owned.get();
    // The calculator owns the algorithm.
    ProtonSpotCalculator spotCalculator(std::move(owned), std::make_unique<FileWriter>(spotDoseFileName),
                                        std::make_unique<ProtonPencilBeamConverter>());
    {
        const ThreadCount count(8);
        spotCalculator.calculate(sampleDoseRequest({40, 40}));
    }
    EXPECT_GT(spotThreads.size(), 1u) << "the spots did not run in parallel";
    for (const std::thread::id& thread : spotThreads)
        EXPECT_EQ(algorithm->releases[thread], 1);
    EXPECT_TRUE(algorithm->spotsAfterRelease.empty());
}

namespace {

struct FailingSpotCase {
    const char* name;
    int threads;
    std::function<void()> fail;
    std::string fatalLine;
    int exitCode;
};

}  // namespace

// A spot that throws inside the parallel loop fails the run as a failure outside it would: one
// FATAL line chosen by the exception's type, and its exit code.
TEST_F(ProtonSpotCalculatorTest, AFailingSpotEndsTheRunWithItsOwnFatalLineAndExitCode)
{
    constexpr int FAILING_SPOT = 37;
    const std::vector<FailingSpotCase> cases = {
        {"no failure", 8, [] {}, "", exit_code::SUCCESS},
        {"std::runtime_error, one thread", 1, [] { throw std::runtime_error("spot 37 failed"); },
         "FATAL ExecutableLibrary - Calculation failed (error): spot 37 failed\n", exit_code::CALCULATION_FAILED},
        {"std::runtime_error, eight threads", 8, [] { throw std::runtime_error("spot 37 failed"); },
         "FATAL ExecutableLibrary - Calculation failed (error): spot 37 failed\n", exit_code::CALCULATION_FAILED},
        {"std::invalid_argument", 8, [] { throw std::invalid_argument("no curve"); },
         "FATAL ExecutableLibrary - Calculation failed (invalid argument): no curve\n", exit_code::CALCULATION_FAILED},
        {"not a std::exception", 8, [] { throw 42; }, "FATAL ExecutableLibrary - Calculation failed.\n",
         exit_code::CALCULATION_FAILED},
    };
    const std::string requestFile = folder.writeFile("request.pb", sampleDoseRequest({100}).SerializeAsString());
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.name);
        const std::string resultFile = folder / "result.pb";
        std::filesystem::remove(resultFile);
        const ThreadCount count(failing.threads);
        int exitCode = -1;
        ::testing::internal::CaptureStdout();
        {
            ProtonPencilBeamDoseRequestValidator validator;
            auto spotCalculator = calculator([&failing](const SpotCall& call) {
                if (call.spotId.scanSpotPositionIndex == FAILING_SPOT)
                    failing.fail();
                return variedDose(call);
            });
            exitCode = runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonSpotDoses>(
                requestFile, resultFile, validator, *spotCalculator);
        }
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(exitCode, failing.exitCode);
        EXPECT_EQ(log, failing.fatalLine);
        EXPECT_EQ(std::filesystem::exists(resultFile), failing.exitCode == exit_code::SUCCESS);

        // The spot-dose file keeps whole records of the spots stored before the failure.
        const SpotDoseFile file = spotDoseFile();
        EXPECT_EQ(file.spotCount, 100);
        const bool failingSpotStored =
            std::any_of(file.records.begin(), file.records.end(),
                        [](const SpotRecord& record) { return record.scanSpotIndex == FAILING_SPOT; });
        EXPECT_EQ(failingSpotStored, failing.exitCode == exit_code::SUCCESS);
        if (failing.threads == 1) {
            EXPECT_EQ(file.records.size(), static_cast<std::size_t>(FAILING_SPOT));
        }
    }
}

// An algorithm with grids of its own lays every spot out on them before the first spot is computed:
// whether a spot fits depends on its width, its depth and the patient grid, and a spot that did not
// failed after the spot-dose file had been opened. A spot that does not fit refuses the request,
// with a text that names the patient grid where it is finer than 0.3 mm and the spot elsewhere, the
// first such spot in request order whichever thread finds it.
namespace {

class LayingOutAlgorithm : public FakeSpotAlgorithm {
public:
    // Spots from firstTooLarge on (by their place in the control point) do not fit; -1: every spot fits.
    LayingOutAlgorithm(std::atomic<int>& layouts, int firstTooLarge)
        : FakeSpotAlgorithm([](const SpotCall&) { return DoseEntries{{0, 1.0}}; }),
          m_layouts(layouts),
          m_firstTooLarge(firstTooLarge)
    {
    }
    void layOutSpot(const std::shared_ptr<proton_spot_base::IProtonSpotSettings>&,
                    const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel&) const override
    {
        ++m_layouts;
        if (m_firstTooLarge >= 0 && spot.getSetupGeometry().spotPosition().x() >= 2.5 * m_firstTooLarge)
            throw std::length_error("The spot's aligned grid would hold more than 2147483647 cells.");
    }

private:
    std::atomic<int>& m_layouts;
    int m_firstTooLarge;
};

}  // namespace

TEST_F(ProtonSpotCalculatorTest, EverySpotIsLaidOutBeforeTheFirstIsComputed)
{
    const std::string tooFine =
        "Request patient material model grid spacing is too fine for the aligned algorithm: a spot's aligned "
        "grid, of cells 0.65 times that spacing across the spot's whole cone, would hold more than 2147483647 "
        "cells.";
    const std::string tooLarge =
        "Request control point 1 scan spot 3 is too wide or too deep for the aligned algorithm: its aligned grid, "
        "of cells 0.65 times the patient grid's spacing across the spot's whole cone, would hold more than "
        "2147483647 cells.";
    const struct {
        double patientSpacing;
        int firstTooLarge;
        std::string refusal;  // empty: every spot is computed
    } cases[] = {{2.0, -1, ""}, {0.01, -1, ""}, {2.0, 3, tooLarge}, {0.3, 3, tooLarge}, {0.29, 3, tooFine}};
    for (const auto& c : cases) {
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(std::to_string(c.patientSpacing) + " mm, " + std::to_string(threads) + " threads");
            const ThreadCount count(threads);
            // Spots 3 to 5 of control point 1 do not fit where any does.
            auto request = sampleDoseRequest({3, 6});
            setTriplet(request.mutable_patientmaterialmodel()->mutable_discretepatientmaterialmodel()
                           ->mutable_uniformpointgrid()->mutable_gridspacing(),
                       c.patientSpacing, c.patientSpacing, c.patientSpacing);
            std::atomic<int> layouts{0};
            ProtonSpotCalculator calculator(std::make_unique<LayingOutAlgorithm>(layouts, c.firstTooLarge),
                                            std::make_unique<FileWriter>(spotDoseFileName),
                                            std::make_unique<ProtonPencilBeamConverter>());
            if (c.refusal.empty()) {
                const auto result = calculator.calculate(request);
                EXPECT_EQ(layouts.load(), 9);
                EXPECT_EQ(result->spotidentifications_size(), 9);
                std::filesystem::remove(spotDoseFileName);
                continue;
            }
            EXPECT_EQ(thrownText<validation_error>([&] { calculator.calculate(request); }), c.refusal);
            EXPECT_FALSE(std::filesystem::exists(spotDoseFileName));
        }
    }
}

TEST_F(ProtonSpotCalculatorTest, ControlPointsWithoutSpotsStoreNothing)
{
    const std::vector<std::vector<int>> beams = {{2, 0, 1}, {}};
    for (const auto& spotsPerControlPoint : beams) {
        SCOPED_TRACE(spotsPerControlPoint.size());
        int calls = 0;
        const auto result = calculate(sampleDoseRequest(spotsPerControlPoint), [&calls](const SpotCall&) {
            ++calls;
            return DoseEntries{{0, 1.0}};
        }, 1);
        const int spots = std::accumulate(spotsPerControlPoint.begin(), spotsPerControlPoint.end(), 0);
        EXPECT_EQ(calls, spots);
        EXPECT_EQ(result->spotidentifications_size(), spots);
        const SpotDoseFile file = spotDoseFile();
        EXPECT_EQ(file.spotCount, spots);
        EXPECT_EQ(file.records.size(), static_cast<std::size_t>(spots));
        // The result is complete all the same.
        EXPECT_TRUE(result->relativespotdoses().has_uniformpointgrid());
        EXPECT_EQ(result->relativespotdoses().relativedosevalues().reference(), spotDoseFileName);
    }
}

TEST_F(ProtonSpotCalculatorTest, WhatEverySpotIsGiven)
{
    struct Case {
        const char* name;
        bool nuclearCorrection;
        bool manualPrecision;
        bool samePatientGrid;
        int expectedDecomposition;
    };
    const std::vector<Case> cases = {
        {"request's settings, own dose grid", false, true, false, 3},
        {"no manual precision, patient grid", true, false, true, 0},
    };
    for (const auto& settingsCase : cases) {
        SCOPED_TRACE(settingsCase.name);
        auto request = sampleDoseRequest({3});
        auto* settings = request.mutable_protonpencilbeamsettings();
        settings->set_applynuclearscatteringcorrection(settingsCase.nuclearCorrection);
        settings->mutable_spotdecomposition()->mutable_manualprecision()->set_value(3);
        if (!settingsCase.manualPrecision)
            settings->mutable_spotdecomposition()->clear_manualprecision();
        if (settingsCase.samePatientGrid) {
            request.mutable_dosegrid()->clear_uniformpointgrid();
            request.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
        }

        std::vector<std::string> problems;
        const auto result = calculate(request, [&](const SpotCall& call) {
            std::ostringstream problem;
            if (call.settings.applyNuclearScatteringCorrection() != settingsCase.nuclearCorrection ||
                call.settings.spotDecomposition() != settingsCase.expectedDecomposition || !call.settings.isDoseToWater())
                problem << "settings; ";
            // Spots at x 0, 2.5, 5 and y 0, -1, -2: (5 - 0 + 0 - -2) / 4.
            if (call.spot.m_residualDoseParameter != 1.75)
                problem << "residual-dose parameter " << call.spot.m_residualDoseParameter << "; ";
            if (call.spot.m_iddCurve->getNominalEnergy() != 150.0)
                problem << "curve; ";
            const bool doseGridIsPatientGrid = call.doseGrid == call.patient.materialMatrix().grid();
            if (doseGridIsPatientGrid != settingsCase.samePatientGrid)
                problem << "dose grid; ";
            problems.push_back(problem.str());
            return DoseEntries();
        }, 1);
        EXPECT_EQ(problems, std::vector<std::string>(3, ""));
        const auto& reportedGrid = settingsCase.samePatientGrid
                                       ? request.patientmaterialmodel().discretepatientmaterialmodel().uniformpointgrid()
                                       : request.dosegrid().uniformpointgrid();
        EXPECT_EQ(result->relativespotdoses().uniformpointgrid().gridsize().SerializeAsString(),
                  reportedGrid.gridsize().SerializeAsString());
    }
}

TEST_F(ProtonSpotCalculatorTest, ABeamNamingNoMachineFailsBeforeTheSpotDoseFileIsOpened)
{
    folder.writeFile("result.pb.bin", "earlier spot doses");
    auto request = sampleDoseRequest({2});
    request.mutable_ionradiationset()->mutable_ionbeams(0)->set_treatmentmachineid("Gantry9");
    const std::string requestFile = folder.writeFile("request.pb", request.SerializeAsString());
    int exitCode = -1;
    ::testing::internal::CaptureStdout();
    {
        ProtonPencilBeamDoseRequestValidator validator;
        auto spotCalculator = calculator(variedDose);
        exitCode = runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonSpotDoses>(
            requestFile, folder / "result.pb", validator, *spotCalculator);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "FATAL ExecutableLibrary - Calculation failed (invalid argument): Cannot find treatment machine for beam\n");
    EXPECT_EQ(exitCode, exit_code::CALCULATION_FAILED);
    EXPECT_EQ(readFile(spotDoseFileName), "earlier spot doses");
}

TEST_F(ProtonSpotCalculatorTest, AnIddLocationThatIsNotAnAccessibleFolderIsRefused)
{
    // The text is ready for the FATAL line: a quote in the location cannot end the quoted value.
    const struct {
        std::string location;
        std::string shown;
        std::string reason;
    } locations[] = {
        {folder.writeFile("idd.json", "{}"), folder / "idd.json", "Success"},
        {folder / "missing", folder / "missing", "No such file or directory"},
        {folder / "x' (idd): missing", folder / "x\\' (idd): missing", "No such file or directory"},
    };
    for (const auto& c : locations) {
        SCOPED_TRACE(c.location);
        auto request = sampleDoseRequest({2});
        request.mutable_protontreatmentmachines(0)->set_iddlocation(c.location);
        // As the FATAL line takes it.
        std::string logText = "nothing thrown";
        try {
            calculate(request, variedDose, 1);
        } catch (const std::invalid_argument& error) {
            logText = platform::logTextOf(error);
        }
        EXPECT_EQ(logText, "IDD location '" + c.shown +
                      "' does not exits or the user does not have the right to access it. " + c.reason);
    }
}
