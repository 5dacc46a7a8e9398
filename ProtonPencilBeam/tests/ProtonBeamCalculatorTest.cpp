// The beam calculator with fake spot-dose algorithms on the sample data: the summed beam dose
// against the spot-dose file of the same spots, its edge cases, the wrong storer, and the refusal
// of a beam dose too large for one result message.
// The runner reads message files: protobuf's headers come before the contract checks.
#include "ProtonPencilBeam/RequestRunner.h"
#include "ProtonPencilBeam/ProtonBeamCalculator.h"

#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"
#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/FileWriter.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ProtonSpotCalculator.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "SampleDoseRequests.h"
#include "SpotDoseFile.h"
#include "numerics/tests/ExceptionText.h"
#include "platform/tests/ThreadCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using numerics_test::thrownText;

std::unique_ptr<ProtonBeamCalculator> beamCalculator(FakeSpotAlgorithm::DoseOfSpot doseOf,
                                                     std::unique_ptr<DoseStorer> storer =
                                                         std::make_unique<CumulativeBeamDoseStorer>(nullptr))
{
    return std::make_unique<ProtonBeamCalculator>(fakeAlgorithm(std::move(doseOf)), std::move(storer),
                                                  std::make_unique<ProtonPencilBeamConverter>());
}

// Spots of control point c and index s: no dose when s is a multiple of 5, else up to four
// entries spread over the grid, overlapping between spots.
DoseEntries spreadDose(const SpotCall& call)
{
    const int s = call.spotId.scanSpotPositionIndex;
    DoseEntries entries;
    if (s % 5 == 0)
        return entries;
    const std::int64_t voxels = call.doseGrid.totalSize();
    for (int n = 0; n < 1 + s % 4; ++n)
        entries.emplace_back((11 * s + 17 * n + 5 * call.spotId.controlPointIndex) % voxels, 1.0 / (s + n + 3));
    return entries;
}

std::vector<float> valuesOf(const contract::ProtonBeamDoses& beamDoses)
{
    const auto& values = beamDoses.relativebeamdoses().relativebeamdosevalues().value();
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace

// The beam dose is what a reader of the spot-dose file of the same spots would add up: every
// record's doses times its weight, at the record's voxel indices.
TEST(ProtonBeamCalculator, TheBeamDoseIsTheWeightedSumOfTheSpotDoseFile)
{
    TestFolder folder;
    const auto request = sampleDoseRequest({40, 25, 3});
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const ThreadCount count(threads);
        const std::string spotDoseFileName = folder / "spots.bin";
        std::unique_ptr<contract::ProtonSpotDoses> spotDoses;
        {
            ProtonSpotCalculator spotCalculator(fakeAlgorithm(spreadDose), std::make_unique<FileWriter>(spotDoseFileName),
                                                std::make_unique<ProtonPencilBeamConverter>());
            spotDoses = spotCalculator.calculate(request);
        }
        const auto beamDoses = beamCalculator(spreadDose)->calculate(request);

        const auto& grid = beamDoses->relativebeamdoses().uniformpointgrid();
        EXPECT_EQ(grid.SerializeAsString(), spotDoses->relativespotdoses().uniformpointgrid().SerializeAsString());
        std::vector<double> expected(static_cast<std::size_t>(grid.gridsize().x() * grid.gridsize().y() *
                                                              grid.gridsize().z()),
                                     0.0);
        for (const SpotRecord& record : readSpotDoseFile(spotDoseFileName).records)
            for (const auto& [voxel, dose] : record.entries)
                expected.at(static_cast<std::size_t>(voxel)) += static_cast<double>(record.weight) * dose;

        const std::vector<float> values = valuesOf(*beamDoses);
        ASSERT_EQ(values.size(), expected.size());
        int voxelsWithDose = 0;
        for (std::size_t voxel = 0; voxel < values.size(); ++voxel) {
            EXPECT_NEAR(values[voxel], expected[voxel], 1e-6 * std::abs(expected[voxel])) << "voxel " << voxel;
            voxelsWithDose += expected[voxel] != 0.0;
        }
        EXPECT_GT(voxelsWithDose, 20);
        EXPECT_EQ(beamDoses->primarydosimeterunit(), contract::MonitorUnits);
        ASSERT_EQ(beamDoses->beamidentifications_size(), 1);
        EXPECT_EQ(beamDoses->beamidentifications(0).beamnumber(), 3);
        EXPECT_FALSE(beamDoses->relativebeamdoses().relativebeamdosevalues().has_reference());
    }
}

TEST(ProtonBeamCalculator, SpotsWithoutDoseAndOneWeightedVoxel)
{
    auto request = sampleDoseRequest({2});
    request.mutable_ionradiationset()->set_primarydosimeterunit(contract::NumberOfParticles);
    request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0)->mutable_scanspotpositions(1)
        ->set_spotintensity(2.0);

    const auto noDose = beamCalculator([](const SpotCall&) { return DoseEntries(); })->calculate(request);
    EXPECT_EQ(noDose->primarydosimeterunit(), contract::NumberOfParticles);
    EXPECT_EQ(noDose->beamidentifications(0).beamnumber(), 3);
    EXPECT_TRUE(noDose->relativebeamdoses().has_uniformpointgrid());
    EXPECT_FALSE(noDose->relativebeamdoses().has_relativebeamdosevalues());

    // Spot 1 of weight 2 puts 0.5 on IEC voxel (1, 2, 0) = 9, DICOM voxel (1, 2, 2) = 33 of the
    // 60 voxels.
    const auto oneVoxel = beamCalculator([](const SpotCall& call) {
        return call.spotId.scanSpotPositionIndex == 1 ? DoseEntries{{9, 0.5}} : DoseEntries();
    })->calculate(request);
    std::vector<float> expected(60, 0.0f);
    expected[33] = 1.0f;
    EXPECT_EQ(valuesOf(*oneVoxel), expected);
}

TEST(ProtonBeamCalculator, ABeamDoseBeyondSinglePrecisionFailsInsteadOfReportingInfinity)
{
    // Spots 0 and 1 put 1 and 0.5 on one voxel: with the largest float as their weights, alone or
    // with the second weight's sign turned, the sum fits a float; together it does not.
    const double largest = std::numeric_limits<float>::max();
    const auto dose = [](const SpotCall& call) {
        return DoseEntries{{9, call.spotId.scanSpotPositionIndex == 0 ? 1.0 : 0.5}};
    };
    const auto withWeights = [](double first, double second) {
        auto request = sampleDoseRequest({2});
        auto* controlPoint = request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
        controlPoint->mutable_scanspotpositions(0)->set_spotintensity(first);
        controlPoint->mutable_scanspotpositions(1)->set_spotintensity(second);
        return request;
    };
    const auto valueAt33 = [&](double first, double second) {
        return valuesOf(*beamCalculator(dose)->calculate(withWeights(first, second))).at(33);
    };
    EXPECT_EQ(valueAt33(largest, 0.0), std::numeric_limits<float>::max());
    EXPECT_EQ(valueAt33(largest, -largest), static_cast<float>(largest / 2));
    EXPECT_EQ(valueAt33(-largest, 0.0), -std::numeric_limits<float>::max());
    const std::string failure = "Beam dose cannot be written in single precision: the weighted sum of the spot doses "
                                "in a voxel exceeds the largest single-precision number or is not a number.";
    for (const auto& weights : {std::make_pair(largest, largest), std::make_pair(-largest, -largest)}) {
        const auto request = withWeights(weights.first, weights.second);
        EXPECT_EQ(thrownText<std::overflow_error>([&] { beamCalculator(dose)->calculate(request); }), failure);
    }
}

TEST(ProtonBeamCalculator, AnotherStorerIsALogicErrorAfterTheSpotCalculation)
{
    TestFolder folder;
    const std::string spotDoseFileName = folder / "spots.bin";
    auto calculator = beamCalculator(spreadDose, std::make_unique<FileWriter>(spotDoseFileName));
    EXPECT_EQ(thrownText<std::logic_error>([&] { calculator->calculate(sampleDoseRequest({4})); }),
              "Using wrong dose storer with the ProtonBeamDose calculator");
    EXPECT_EQ(readSpotDoseFile(spotDoseFileName).records.size(), 4u);
}

// Every dose value costs a tag byte and four bytes, and the rest of the largest possible result
// stays within the bytes kept for it: a beam dose of MAXIMUM_BEAM_DOSE_VOXELS values can be
// written as one message.
TEST(ProtonBeamCalculator, TheLargestAcceptedBeamDoseFitsOneResultMessage)
{
    // Every other field at its widest encoding: negative numbers take ten bytes.
    contract::ProtonBeamDoses beamDoses;
    beamDoses.set_primarydosimeterunit(contract::NumberOfParticles);
    beamDoses.add_beamidentifications()->set_beamnumber(std::numeric_limits<std::int32_t>::min());
    auto* grid = beamDoses.mutable_relativebeamdoses()->mutable_uniformpointgrid();
    const std::int32_t widest = std::numeric_limits<std::int32_t>::min();
    setTriplet(grid->mutable_firstpoint(), -1e300, -1e300, -1e300);
    setTriplet(grid->mutable_gridspacing(), 1e300, 1e300, 1e300);
    setTriplet(grid->mutable_gridsize(), widest, widest, widest);
    setTriplet(grid->mutable_gridstride(), widest, widest, widest);
    auto* values = beamDoses.mutable_relativebeamdoses()->mutable_relativebeamdosevalues();
    values->set_reference("");
    const long long withoutValues = static_cast<long long>(beamDoses.ByteSizeLong());
    constexpr int VALUES = 1000;
    for (int n = 0; n < VALUES; ++n)
        values->add_value(1.0f);
    const long long withValues = static_cast<long long>(beamDoses.ByteSizeLong());
    // The two enclosing length prefixes grow by at most four bytes each.
    EXPECT_LE(withValues - withoutValues, BEAM_DOSE_VALUE_BYTES * VALUES + 8);
    EXPECT_GE(withValues - withoutValues, BEAM_DOSE_VALUE_BYTES * VALUES);
    EXPECT_LE(withoutValues + 8, BEAM_DOSE_RESULT_OTHER_BYTES);
    EXPECT_LE(BEAM_DOSE_RESULT_OTHER_BYTES + BEAM_DOSE_VALUE_BYTES * MAXIMUM_BEAM_DOSE_VOXELS,
              static_cast<long long>(std::numeric_limits<int>::max()));
}

TEST(ProtonBeamCalculator, ABeamDoseTooLargeForOneResultIsRefusedBeforeAnySpot)
{
    const auto withDoseGridSize = [](std::int32_t x, std::int32_t y, std::int32_t z) {
        auto request = sampleDoseRequest({2});
        setTriplet(request.mutable_dosegrid()->mutable_uniformpointgrid()->mutable_gridsize(), x, y, z);
        return request;
    };
    const auto withPatientGridSize = [](std::int32_t x, std::int32_t y, std::int32_t z, bool sameGrid = true) {
        auto request = sampleDoseRequest({2});
        if (sameGrid) {
            request.mutable_dosegrid()->clear_uniformpointgrid();
            request.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
        }
        setTriplet(request.mutable_patientmaterialmodel()->mutable_discretepatientmaterialmodel()
                       ->mutable_uniformpointgrid()->mutable_gridsize(),
                   x, y, z);
        return request;
    };
    const auto largest = static_cast<std::int32_t>(MAXIMUM_BEAM_DOSE_VOXELS);
    EXPECT_NO_THROW(checkBeamDoseLimits(withDoseGridSize(largest, 1, 1)));
    EXPECT_NO_THROW(checkBeamDoseLimits(withPatientGridSize(1, largest, 1)));
    // A patient grid that is not the dose grid does not count.
    EXPECT_NO_THROW(checkBeamDoseLimits(withPatientGridSize(1, 1, largest + 1, false)));
    const std::string refusal =
        "Request dose grid is too large for a beam dose result: more than " + std::to_string(largest) + " voxels.";
    // 429496525 = 5^2 * 17179861
    for (const auto& request : {withDoseGridSize(largest + 1, 1, 1), withDoseGridSize(25, 1, 17179861),
                                withPatientGridSize(1, 17179861, 25), withDoseGridSize(1 << 30, 1, 1)}) {
        EXPECT_EQ(thrownText<validation_error>([&] { checkBeamDoseLimits(request); }), refusal);
    }

    // Through the runner: the beam-dose validation refuses it, before the result's temporary file
    // is made and before anything is read or a spot computed.
    TestFolder folder;
    const std::string requestFile =
        folder.writeFile("request.pb", withDoseGridSize(largest + 1, 1, 1).SerializeAsString());
    std::atomic<int> spots{0};
    ProtonPencilBeamDoseRequestValidator validator(DoseResult::BeamDose);
    auto calculator = beamCalculator([&spots](const SpotCall&) {
        ++spots;
        return DoseEntries();
    });
    ::testing::internal::CaptureStdout();
    const int exitCode = runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonBeamDoses>(
        requestFile, folder / "result.pb", validator, *calculator);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "FATAL ExecutableLibrary - Calculation failed (validation error): " + refusal + "\n");
    EXPECT_EQ(exitCode, exit_code::REQUEST_INVALID);
    EXPECT_EQ(spots.load(), 0);
}
