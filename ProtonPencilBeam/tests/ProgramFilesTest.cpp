// The program run as a subprocess, as the calling service runs it: request files that cannot be
// opened, parsed or held, and result files that are not regular files.
#include "ProtonPencilBeam/ContractMessages.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"
#include "SpotDoseFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ProgramFilesTest = ProgramFixture;

TEST_F(ProgramFilesTest, RequestFilesThatCannotBeOpenedOrParsed)
{
    const ProgramRun missing = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"});
    EXPECT_EQ(missing.exitCode, 8);
    EXPECT_TRUE(missing.logged("FATAL", "Could not open request file."));

    folder.makeFolder("work/a-folder");
    const ProgramRun aFolder = run({"AirScatteringAlgorithm", work, "a-folder", "result.bin"});
    EXPECT_EQ(aFolder.exitCode, 8);
    EXPECT_TRUE(aFolder.logged("FATAL", "Could not open request file."));
    std::filesystem::remove(folder / "work/a-folder");

    // Cut inside the last field.
    const RequestFiles files(folder);
    const std::string bytes = validAirScatteringRequest(files).SerializeAsString();
    folder.writeFile("work/request.bin", bytes.substr(0, bytes.size() - 2));
    const ProgramRun truncated = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"});
    EXPECT_EQ(truncated.exitCode, 4);
    EXPECT_TRUE(truncated.logged("FATAL", "Calculation request file could no be read."));
    expectNoResultLeftBehind();
}

// A request is read whole or refused: a file cut short and filled up with zeros (as after a crash)
// parsed as a shorter message, and zeros up to beyond the byte limit passed it. An air-scattering
// request of four entries whose last entry is zeroed computed three.
TEST_F(ProgramFilesTest, ARequestFileIsReadWholeOrRefusedOnEveryName)
{
    auto fourEntries = validAirScatteringRequest(sampleDataFiles());
    for (int id = 1; id < 4; ++id)
        *fourEntries.add_energiesanddistances() = fourEntries.energiesanddistances(0);
    const std::string whole = fourEntries.SerializeAsString();
    fourEntries.mutable_energiesanddistances()->RemoveLast();
    const std::size_t threeEntries = fourEntries.ByteSizeLong();
    folder.writeFile("work/zeroed.bin", whole.substr(0, threeEntries) + std::string(whole.size() - threeEntries, '\0'));
    const ProgramRun zeroed = run({"AirScatteringAlgorithm", work, "zeroed.bin", "result.bin"});
    EXPECT_EQ(zeroed.exitCode, 4);
    EXPECT_TRUE(zeroed.logged("ERROR", "Could not read file 'zeroed.bin' (" + work +
                                           "/zeroed.bin): not a AirScatteringRequest in the wire encoding: it stops "
                                           "at byte " + std::to_string(threeEntries + 1) +
                                           ", before the end of the input"))
        << zeroed.log;
    std::filesystem::remove(work + "/zeroed.bin");

    // An empty message followed by zeros, which each validator refused; and zeros beyond the limit
    // (sparse: no room taken on the disk).
    folder.writeFile("work/request.bin", std::string(4, '\0'));
    folder.writeFile("work/padded.bin", "");
    std::filesystem::resize_file(work + "/padded.bin", 1000000100);
    for (const auto& name : ALGORITHM_NAMES) {
        for (const std::string request : {"request.bin", "padded.bin"}) {
            SCOPED_TRACE(name + ", " + request);
            const ProgramRun result = run({name, work, request, "result.bin"});
            EXPECT_EQ(result.exitCode, 4);
            EXPECT_TRUE(result.logged("FATAL", "Calculation request file could no be read.")) << result.log;
        }
    }
    std::filesystem::remove(work + "/padded.bin");
    expectNoResultLeftBehind();
}

// What reading whole cannot catch, as the documents tell the caller: the wire encoding has no end
// mark, so a request cut exactly after an entry is a shorter valid message, and two requests in one
// file are one message with the entries of both.
TEST_F(ProgramFilesTest, ARequestCutBetweenEntriesOrTwoRequestsInOneFileParseAsOne)
{
    auto request = validAirScatteringRequest(sampleDataFiles());
    for (int id = 1; id < 4; ++id) {
        auto* entry = request.add_energiesanddistances();
        *entry = request.energiesanddistances(0);
        entry->set_id(id);
    }
    const std::string whole = request.SerializeAsString();
    request.mutable_energiesanddistances()->DeleteSubrange(1, 3);
    const std::string firstEntryOnly = whole.substr(0, request.ByteSizeLong());
    for (const auto& [bytes, entries] : {std::pair<std::string, int>{firstEntryOnly, 1}, {whole + whole, 8}}) {
        SCOPED_TRACE(entries);
        folder.writeFile("work/request.bin", bytes);
        const ProgramRun result = run({"AirScatteringAlgorithm", work, "request.bin", "result.pb"});
        ASSERT_EQ(result.exitCode, 0) << result.log;
        EXPECT_EQ(readResult<contract::AirScatteringResult>().idsandsigmas_size(), entries);
    }
}

// The wire encoding carries no message name: a request of another kind parses as far as its fields
// happen to fit. The documents' table of which kinds parse under which names, on this suite's
// requests over the sample data: 0 under its own names, 4 where it does not parse, 9 where it
// parses and validation refuses it. An air-scattering request's path is no nested message, so it
// parses under no other name.
TEST_F(ProgramFilesTest, RequestsOfAnotherKindParseOrNotAsTheDocumentsSay)
{
    const RequestFiles files = sampleDataFiles();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"dose", validPencilBeamRequest(files).SerializeAsString()},
        {"bragg", validBraggPeakRequest(files).SerializeAsString()},
        {"energy", validEnergyRequest(files).SerializeAsString()},
        {"air", validAirScatteringRequest(files).SerializeAsString()}};
    // Per request, the exit code under a dose name, the Bragg-peak, energy and air-scattering names.
    const std::map<std::string, std::vector<int>> expected = {
        {"dose", {0, 4, 9, 9}}, {"bragg", {4, 0, 9, 9}}, {"energy", {4, 4, 0, 9}}, {"air", {4, 4, 4, 0}}};
    const std::vector<std::string> names = {"ProtonPencilBeamAlgorithmAsBeamDose", "BraggPeakPositionForEnergyAlgorithm",
                                            "EnergyForBraggPeakPositionAlgorithm", "AirScatteringAlgorithm"};
    for (const auto& [kind, bytes] : requests) {
        folder.writeFile("work/request.bin", bytes);
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(kind + " under " + names[i]);
            const ProgramRun result = run({names[i], work, "request.bin", "result.pb"});
            EXPECT_EQ(result.exitCode, expected.at(kind)[i]) << result.log;
        }
    }
}

TEST_F(ProgramFilesTest, RunningOutOfMemoryWhileParsingIsAFailedCalculation)
{
    contract::AirScatteringRequest request;
    auto* entry = request.add_energiesanddistances();
    for (int i = 0; i < 4000000; ++i) {
        entry->add_distances(150.0);
    }
    writeRequest(request);
    folder.writeFile("work/empty.bin", "");
    constexpr rlim_t addressSpace = 40u << 20;

    // With the same limit an empty request gets as far as its validation.
    const ProgramRun small = run({"AirScatteringAlgorithm", work, "empty.bin", "result.bin"}, {addressSpace});
    EXPECT_EQ(small.exitCode, 9);

    const ProgramRun large = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"}, {addressSpace});
    EXPECT_EQ(large.exitCode, 6);
    EXPECT_TRUE(large.logged("FATAL", "Calculation failed (error): std::bad_alloc")) << large.log;
    EXPECT_TRUE(large.logged("INFO", "Done with dose calculation."));
    std::filesystem::remove(folder / "work/empty.bin");
    expectNoResultLeftBehind();
}

// The spot-dose file may be something other than a regular file: a character device that throws
// the records away, or a pipe into a reader that takes them as they come, in the order they are
// stored. Neither can be synced, and neither needs to be.
TEST_F(ProgramFilesTest, ASpotDoseFileOnADeviceOrAPipeTakesTheRecordsAndTheRunSucceeds)
{
    writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                      {-6.0, 0.0, 6.0, 40.0}, 0));
    const std::string spotDoses = work + "/result.pb.bin";
    const ProgramRun regular =
        run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, {0, 1});
    ASSERT_EQ(regular.exitCode, 0) << regular.log;
    const std::string regularBytes = readFile(spotDoses);
    std::filesystem::remove(spotDoses);

    std::filesystem::create_symlink("/dev/null", spotDoses);
    for (const std::string& name : SPOT_DOSE_NAMES) {
        SCOPED_TRACE(name + " into /dev/null");
        const ProgramRun result = run({name, work, "request.bin", "result.pb"});
        EXPECT_EQ(result.exitCode, 0) << result.log;
        EXPECT_FALSE(readFile(work + "/result.pb").empty());
        std::filesystem::remove(work + "/result.pb");
    }
    std::filesystem::remove(spotDoses);

    ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads into a pipe");
        std::string received;
        std::thread reader([&] { received = readFile(spotDoses); });
        const ProgramRun result =
            run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, {0, threads});
        reader.join();
        EXPECT_EQ(result.exitCode, 0) << result.log;
        if (threads == 1) {
            EXPECT_EQ(received, regularBytes);
        } else {
            folder.writeFile("received.bin", received);
            folder.writeFile("regular.bin", regularBytes);
            auto records = readSpotDoseFile(folder / "received.bin").records;
            auto expected = readSpotDoseFile(folder / "regular.bin").records;
            std::sort(records.begin(), records.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(records, expected);
        }
        std::filesystem::remove(work + "/result.pb");
    }
}

// A reader that goes away early: the next write fails, the run ends with the failed write's
// reason in the log and exit code 6, not by the SIGPIPE the system raises (the fixture fails a
// run that ends by a signal), and no result names the spot doses.
TEST_F(ProgramFilesTest, APipeWhoseReaderGoesAwayFailsTheRunWithoutASignal)
{
    writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                      {-6.0, 0.0, 6.0, 40.0}, 0));
    const std::string spotDoses = work + "/result.pb.bin";
    ASSERT_EQ(run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}).exitCode, 0);
    // More than a pipe holds, so that the program still writes after the reader has gone.
    ASSERT_GT(std::filesystem::file_size(spotDoses), 256u * 1024);
    std::filesystem::remove(spotDoses);
    std::filesystem::remove(work + "/result.pb");

    ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
    for (const std::string& name : SPOT_DOSE_NAMES) {
        SCOPED_TRACE(name);
        std::thread reader([&] {
            const int pipe = ::open(spotDoses.c_str(), O_RDONLY);
            char count[4];
            EXPECT_EQ(::read(pipe, count, sizeof count), 4);
            ::close(pipe);
        });
        const ProgramRun result = runFailing(name, "Calculation failed (logic error): Filestream is bad");
        reader.join();
        EXPECT_TRUE(result.logged("ERROR", "Could not write file 'result.pb.bin' (" + spotDoses + "): Broken pipe"))
            << result.log;
    }
}

}  // namespace
