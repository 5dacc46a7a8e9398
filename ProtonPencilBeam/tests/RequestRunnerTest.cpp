// The request runner with stand-in validators and calculators: which exit code each outcome
// gives, and that the result file is written only after a complete calculation.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "ProtonPencilBeam/RequestRunner.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    EXPECT_EQ(run(folder / "missing.bin", resultFile), 8);
    EXPECT_EQ(run(folderAsRequest, resultFile), 8);
    EXPECT_EQ(run(truncated, resultFile), 4);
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
    };
    const std::vector<Case> cases = {
        {"spot-dose file", [] { throw FailedToOpenFileExeption("Could not open file result.bin.bin"); }, 7},
        {"validation", [] { throw validation_error("Request is missing energies."); }, 9},
        {"invalid argument", [] { throw std::invalid_argument("bad machine"); }, 6},
        {"logic error", [] { throw std::logic_error("Filestream is bad"); }, 6},
        {"runtime error", [] { throw std::runtime_error("cannot open file"); }, 6},
        {"out of memory", [] { throw std::bad_alloc(); }, 6},
        {"not an exception", [] { throw 42; }, 6},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.what);
        validator.onValidate = failure.failure;
        EXPECT_EQ(run(requestFile, resultFile), failure.exitCode);
        validator.onValidate = [] {};
        calculator.onCalculate = [&failure](const Request&) -> std::unique_ptr<Result> {
            failure.failure();
            return nullptr;
        };
        EXPECT_EQ(run(requestFile, resultFile), failure.exitCode);
        calculator.onCalculate = answerWithIdOf;
        EXPECT_EQ(readFile(resultFile), earlier);
    }

    calculator.onCalculate = [](const Request&) { return std::unique_ptr<Result>(); };
    EXPECT_EQ(run(requestFile, resultFile), 6);
    EXPECT_EQ(readFile(resultFile), earlier);
}

TEST_F(RequestRunnerTest, AResultThatCannotBeWrittenIsReportedAfterTheCalculation)
{
    int calculations = 0;
    calculator.onCalculate = [&calculations](const Request& request) {
        ++calculations;
        return answerWithIdOf(request);
    };
    EXPECT_EQ(run(requestFile, folder / "no-such-folder/result.bin"), 7);
    EXPECT_EQ(calculations, 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder"));
}

}  // namespace
