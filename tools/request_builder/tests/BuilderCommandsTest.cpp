// The request builder's command line: help on request, options a mode would ignore refused with
// a reason and nothing written, and a summary that shows no run time it was not given.
#include "tools/request_builder/BuilderCommands.h"

#include "ProtonPencilBeam/tests/TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The status `run` returns and everything it wrote to each stream, kept as whole strings so a test
// can check exactly what a person would see.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the builder in this process against the sample data folder; nothing goes to the real
// console, so the tests can also check that a stream stayed empty.
Outcome runBuilder(const std::vector<std::string>& arguments)
{
    std::ostringstream out, err;
    const int status = request_builder::run(arguments, PPB_SAMPLE_DATA_DIR, out, err);
    return {status, out.str(), err.str()};
}

TEST(BuilderCommands, HelpPrintsTheUsageAndSucceeds)
{
    // Help is asked for in its long and short form, alone or after a mode and its file, and before
    // the "--" that starts a launched program's own arguments.
    const std::vector<std::vector<std::string>> asks = {
        {"--help"}, {"-h"}, {"dose", "x.req", "--help"}, {"summary", "-h"}, {"launch", "--help", "--", "true"},
    };
    for (const auto& arguments : asks) {
        SCOPED_TRACE(arguments[0] + " " + arguments.back());
        const Outcome outcome = runBuilder(arguments);
        EXPECT_EQ(outcome.status, 0);
        // `rfind` from position 0 only matches at the very start, so the usage text must open the
        // output rather than merely appear in it.
        EXPECT_EQ(outcome.out.rfind("usage:", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    // The program's own arguments after "--" are not the builder's.
    const Outcome launched = runBuilder({"launch", "--", "sh", "-c", "exit 0", "-h"});
    EXPECT_EQ(launched.status, 0);
    // Output that opens with the child's exit code shows that sh was run; had the trailing "-h"
    // been taken as a builder option, the usage text would come first instead.
    EXPECT_EQ(launched.out.rfind("exit=0 ", 0), 0u) << launched.out;
}

TEST(BuilderCommands, OptionsTheModeWouldIgnoreAreRefused)
{
    TestFolder folder;
    // The request path is never created here: every refused case must leave it absent.
    const std::string request = folder / "x.req";
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"dose", request, "--single-spot", "--layers", "3"},
         "--single-spot writes one spot in one layer: it takes no --layers"},
        {{"dose", request, "--field-size", "50", "--single-spot"},
         "--single-spot writes one spot in one layer: it takes no --field-size"},
        {{"dose", request, "--single-spot", "--spot-spacing", "3"},
         "--single-spot writes one spot in one layer: it takes no --spot-spacing"},
        {{"energy", request, "--layers", "3"}, "energy takes no --layers"},
        {{"air", request, "--voxel", "2"}, "air takes no --voxel"},
        {{"bragg", request, "--single-spot"}, "bragg takes no --single-spot"},
        {{"dose", request, "--colour", "red"}, "unknown option --colour"},
        {{"summary", "--header", "--exit-code", "3"}, "summary --header alone prints the header: it takes no --exit-code"},
        {{"summary", "AirScatteringAlgorithm", "w", "r", "s", "--compare-label", "water"},
         "a summary without --compare: it takes no --compare-label"},
        {{"summary", "AirScatteringAlgorithm", "w", "r", "s", "--compare", "t"},
         "--compare is for the dose algorithms, not AirScatteringAlgorithm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome outcome = runBuilder(c.arguments);
        // A refused option ends with status 2, unlike help, which ends with 0.
        EXPECT_EQ(outcome.status, 2);
        // The reason comes first, after the "request_builder: " prefix, and the usage follows on
        // the next line.
        EXPECT_EQ(outcome.err.rfind(std::string("request_builder: ") + c.message + "\nusage:", 0), 0u) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        // The file's absence shows the options are checked before any request is written.
        EXPECT_FALSE(std::filesystem::exists(request));
    }
}

TEST(BuilderCommands, SummaryShowsARunTimeOnlyWhenGiven)
{
    // A run that failed before it wrote anything: the summary reads no file.
    const std::vector<std::string> failed = {"summary", "AirScatteringAlgorithm", "w", "r", "s", "--exit-code", "8"};
    const Outcome untimed = runBuilder(failed);
    EXPECT_EQ(untimed.status, 0);
    // Without `--seconds` no time is printed, so "0.00" must not appear anywhere.
    EXPECT_EQ(untimed.out.find("0.00"), std::string::npos) << untimed.out;
    // The time column stays, blank.
    EXPECT_NE(untimed.out.find("    8" + std::string(1 + 9 + 2, ' ') + "failed: no FATAL line in the log"),
              std::string::npos)
        << untimed.out;

    std::vector<std::string> timed = failed;
    timed.insert(timed.end(), {"--seconds", "0"});
    // Here the column reads "0.00", right-aligned in the ten characters that the untimed summary
    // leaves blank.
    EXPECT_NE(runBuilder(timed).out.find("    8      0.00  failed:"), std::string::npos);
}

}  // namespace
