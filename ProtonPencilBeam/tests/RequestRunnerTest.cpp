// The request runner with stand-in validators and calculators: which exit code and which FATAL
// line each outcome gives, and that the result file is written only after a complete
// calculation. The logger.config beside the test program sends the lines to standard output.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "ProtonPencilBeam/RequestRunner.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "TestFolder.h"
#include "platform/Files.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Request = contract::AirScatteringRequest;
using Result = contract::AirScatteringResult;

struct RecordingValidator {
    std::function<void()> onValidate = [] {};
    int calls = 0;
    void validate(const Request&)
    {
        ++calls;
        onValidate();
    }
};

struct ScriptedCalculator {
    std::function<std::unique_ptr<Result>(const Request&)> onCalculate;
    std::unique_ptr<Result> calculate(const Request& request) { return onCalculate(request); }
};

std::unique_ptr<Result> answerWithIdOf(const Request& request)
{
    auto result = std::make_unique<Result>();
    const int id = request.energiesanddistances().empty() ? -1 : request.energiesanddistances(0).id();
    result->add_idsandsigmas()->set_id(id);
    result->mutable_idsandsigmas(0)->add_sigmas(2.5);
    return result;
}

class RequestRunnerTest : public ::testing::Test {
protected:
    RequestRunnerTest()
    {
        Request request;
        auto* entry = request.add_energiesanddistances();
        entry->set_id(17);
        entry->set_energy(100.0);
        entry->add_distances(150.0);
        requestBytes = request.SerializeAsString();
        requestFile = folder.writeFile("request.bin", requestBytes);
        calculator.onCalculate = answerWithIdOf;
    }

    int run(const std::string& request, const std::string& result)
    {
        return runCalculationRequest<Request, Result>(request, result, validator, calculator);
    }

    struct Outcome {
        int exitCode;
        std::string log;  // the lines the run logged at WARN and above
    };
    Outcome runLogged(const std::string& request, const std::string& result)
    {
        ::testing::internal::CaptureStdout();
        const int exitCode = run(request, result);
        return {exitCode, ::testing::internal::GetCapturedStdout()};
    }
    static std::string fatal(const std::string& message) { return "FATAL ExecutableLibrary - " + message + "\n"; }
    static std::string error(const std::string& message) { return "ERROR ExecutableLibrary - " + message + "\n"; }

    // Only the request and the result file: no temporary file is left.
    std::vector<std::string> folderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TestFolder folder;
    std::string requestBytes;
    std::string requestFile;
    std::string resultFile = folder / "result.bin";
    RecordingValidator validator;
    ScriptedCalculator calculator;
};

TEST_F(RequestRunnerTest, WritesTheCalculatedResultWhole)
{
    ASSERT_EQ(run(requestFile, resultFile), 0);
    Result written;
    ASSERT_TRUE(written.ParseFromString(readFile(resultFile)));
    ASSERT_EQ(written.idsandsigmas_size(), 1);
    EXPECT_EQ(written.idsandsigmas(0).id(), 17);
    EXPECT_EQ(written.idsandsigmas(0).sigmas(0), 2.5);
    EXPECT_EQ(validator.calls, 1);
    // Nothing but the result itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

TEST_F(RequestRunnerTest, RequestFilesThatCannotBeReadStopBeforeValidation)
{
    const std::string folderAsRequest = folder.makeFolder("a-folder");
    const std::string truncated = folder.writeFile("truncated.bin", requestBytes.substr(0, requestBytes.size() - 3));
    const std::string empty = folder.writeFile("empty.bin", "");
    const struct {
        std::string request;
        int exitCode;
        std::string log;
    } unreadable[] = {
        {folder / "missing.bin", 8,
         error("Could not open file '" + folder / "missing.bin" + "' (" + folder / "missing.bin" +
               "): No such file or directory") +
             fatal("Could not open request file.")},
        {folderAsRequest, 8,
         error("Could not open file '" + folderAsRequest + "' (" + folderAsRequest + "): Is a directory") +
             fatal("Could not open request file.")},
        {truncated, 4,
         error("Could not read file '" + truncated + "' (" + truncated +
               "): not a AirScatteringRequest in the wire encoding") +
             fatal("Calculation request file could no be read.")},
    };
    for (const auto& c : unreadable) {
        const Outcome outcome = runLogged(c.request, resultFile);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.request;
        EXPECT_EQ(outcome.log, c.log) << c.request;
    }
    EXPECT_EQ(validator.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(resultFile));

    // An empty file is an empty request; validation decides on it.
    EXPECT_EQ(run(empty, resultFile), 0);
    EXPECT_EQ(validator.calls, 1);
}

TEST_F(RequestRunnerTest, EachFailureGivesItsExitCodeAndLeavesAnEarlierResultAlone)
{
    const std::string earlier = "an earlier result";
    folder.writeFile("result.bin", earlier);
    struct Case {
        const char* what;
        std::function<void()> failure;
        int exitCode;
        std::string log;
    };
    const std::string indicesFailure = "Could not open file 'p.cmi' (/run/p.cmi): No such file or directory";
    const std::vector<Case> cases = {
        {"spot-dose file", [] { throw FailedToOpenFileExeption("result.bin.bin"); }, 7,
         fatal("Calculation failed: Could not open file 'result.bin.bin'")},
        {"validation", [] { throw validation_error("Request is missing energies."); }, 9,
         fatal("Calculation failed (validation error): Request is missing energies.")},
        {"invalid argument", [] { throw std::invalid_argument("bad machine"); }, 6,
         fatal("Calculation failed (invalid argument): bad machine")},
        {"logic error", [] { throw std::logic_error("Filestream is bad"); }, 6,
         fatal("Calculation failed (logic error): Filestream is bad")},
        {"runtime error", [] { throw std::runtime_error("cannot open file"); }, 6,
         fatal("Calculation failed (error): cannot open file")},
        {"file error",
         [&indicesFailure] { throw platform::FileError("Cannot read input patient material model.", indicesFailure); },
         6, error(indicesFailure) + fatal("Calculation failed (error): Cannot read input patient material model.")},
        {"out of memory", [] { throw std::bad_alloc(); }, 6, fatal("Calculation failed (error): std::bad_alloc")},
        {"not an exception", [] { throw 42; }, 6, fatal("Calculation failed.")},
    };
    const std::vector<std::string> entries = {"request.bin", "result.bin"};
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.what);
        validator.onValidate = failure.failure;
        Outcome outcome = runLogged(requestFile, resultFile);
        EXPECT_EQ(outcome.exitCode, failure.exitCode);
        EXPECT_EQ(outcome.log, failure.log);
        validator.onValidate = [] {};
        calculator.onCalculate = [&failure](const Request&) -> std::unique_ptr<Result> {
            failure.failure();
            return nullptr;
        };
        outcome = runLogged(requestFile, resultFile);
        EXPECT_EQ(outcome.exitCode, failure.exitCode);
        EXPECT_EQ(outcome.log, failure.log);
        calculator.onCalculate = answerWithIdOf;
        EXPECT_EQ(readFile(resultFile), earlier);
        EXPECT_EQ(folderEntries(), entries);
    }

    calculator.onCalculate = [](const Request&) { return std::unique_ptr<Result>(); };
    const Outcome noResult = runLogged(requestFile, resultFile);
    EXPECT_EQ(noResult.exitCode, 6);
    EXPECT_EQ(noResult.log, fatal("Calculation failed: Calculation did not calculate any result."));
    EXPECT_EQ(readFile(resultFile), earlier);
    EXPECT_EQ(folderEntries(), entries);
}

// Read, validate, make the result's temporary file, calculate: a result that cannot be saved ends
// the run after validation and before the calculation; one that fails only when it is renamed at
// the end fails the run all the same, with no temporary file left.
TEST_F(RequestRunnerTest, AResultThatCannotBeSavedIsReportedBeforeTheCalculation)
{
    int calculations = 0;
    calculator.onCalculate = [&calculations](const Request& request) {
        ++calculations;
        return answerWithIdOf(request);
    };
    const std::string unsaveable = folder / "no-such-folder/result.bin";
    const Outcome outcome = runLogged(requestFile, unsaveable);
    EXPECT_EQ(outcome.exitCode, 7);
    EXPECT_EQ(outcome.log, error("Could not create a temporary file beside '" + unsaveable + "' (" + unsaveable +
                                 "): No such file or directory") +
                               fatal("Result could not be saved to file."));
    EXPECT_EQ(calculations, 0);
    EXPECT_EQ(validator.calls, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder"));

    validator.onValidate = [] { throw validation_error("Request is missing energies."); };
    const Outcome invalid = runLogged(requestFile, unsaveable);
    EXPECT_EQ(invalid.exitCode, 9);
    EXPECT_EQ(invalid.log, fatal("Calculation failed (validation error): Request is missing energies."));
    EXPECT_EQ(calculations, 0);

    validator.onValidate = [] {};
    // What could be made before may still fail at the end: here a folder takes the result's name
    // while the calculation runs, and the rename fails after it.
    calculator.onCalculate = [this, &calculations](const Request& request) {
        ++calculations;
        std::filesystem::create_directory(resultFile);
        folder.writeFile("result.bin/inside", "");
        return answerWithIdOf(request);
    };
    const Outcome renamed = runLogged(requestFile, resultFile);
    EXPECT_EQ(renamed.exitCode, 7);
    EXPECT_EQ(renamed.log, error("Could not rename a temporary file to '" + resultFile + "' (" + resultFile +
                                 "): Is a directory") +
                               fatal("Result could not be saved to file."));
    EXPECT_EQ(calculations, 1);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"request.bin", "result.bin"}));
}

// A failure that follows a stop signal (the reader of a pipe gone with the caller that stopped the
// run) is the stop's: its line is logged at ERROR, and the run ends with the stop's FATAL line and
// code 10, so that the caller can tell its own stop from a failed calculation. Each case runs in a
// child process that watches the stop signals, as the program does.
TEST_F(RequestRunnerTest, AFailureAfterAStopSignalEndsTheRunAsStopped)
{
    const auto stopThen = [](std::function<std::unique_ptr<Result>()> failure) {
        return [failure](const Request&) {
            ::kill(::getpid(), SIGTERM);
            while (platform::stopSignal() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return failure();
        };
    };
    const struct {
        std::function<std::unique_ptr<Result>()> failure;
        std::string error;
    } cases[] = {
        {[]() -> std::unique_ptr<Result> { throw std::logic_error("Filestream is bad"); },
         "Calculation failed \\(logic error\\): Filestream is bad"},
        {[] { return std::unique_ptr<Result>(); }, "Calculation failed: Calculation did not calculate any result\\."},
    };
    for (const auto& c : cases) {
        calculator.onCalculate = stopThen(c.failure);
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_DFL);
                platform::watchStopSignals(nullptr, exit_code::STOPPED_BY_SIGNAL, std::chrono::seconds(60));
                const Outcome outcome = runLogged(requestFile, resultFile);
                std::fputs(outcome.log.c_str(), stderr);
                std::_Exit(outcome.exitCode);
            },
            ::testing::ExitedWithCode(exit_code::STOPPED_BY_SIGNAL),
            "^ERROR ExecutableLibrary - " + c.error +
                "\nFATAL ExecutableLibrary - Calculation stopped by signal SIGTERM\\.\n$");
    }
}

}  // namespace
