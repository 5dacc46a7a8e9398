// Requests that once crashed or broke a contract check of the program (found by the request
// fuzzers, tools/fuzz/) or took far more memory than they need, each run as the calling service
// runs the program, within the fixture's address space if it names one: it must end with the
// fixture's exit code and FATAL line, and a failed run leaves no result file.
#include "ProgramFixture.h"
#include "RequestFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::vector<RequestFixture>& fixtures()
{
    static const std::vector<RequestFixture> all = readRequestFixtures(PPB_REQUEST_FIXTURES_DIR, PPB_SAMPLE_DATA_DIR);
    return all;
}

class RequestFixtureTest : public ProgramFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RequestFixtureTest, EndsWithItsExitCodeAndFatalLine)
{
    const RequestFixture& fixture = fixtures()[GetParam()];
    ASSERT_GE(fixture.exitCode, 0) << fixture.name << ": no exit code in the head";
    writeRequest(*fixtureRequest(fixture));
    RunOptions options;
    if (!SANITIZED)
        options.addressSpaceLimit = static_cast<rlim_t>(fixture.addressSpaceMb) << 20;
    options.threads = fixture.threads;
    const ProgramRun run = this->run({fixture.algorithm, work, "request.bin", "result.pb"}, options);
    EXPECT_EQ(run.exitCode, fixture.exitCode) << run.log;
    if (fixture.exitCode == 0) {
        EXPECT_TRUE(std::filesystem::exists(work + "/result.pb"));
        return;
    }
    EXPECT_TRUE(run.logged("FATAL", fixture.fatal)) << run.log;
    EXPECT_FALSE(std::filesystem::exists(work + "/result.pb"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RequestFixtureTest, ::testing::Range<std::size_t>(0, fixtures().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) { return fixtures()[param.param].name; });

}  // namespace
