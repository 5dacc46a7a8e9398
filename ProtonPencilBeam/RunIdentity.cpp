/*
 * Builds the texts of the INFO lines that open and close a run. These hold the build's version,
 * type, voxel loop and OpenMP thread count, the command line's texts quoted for the log, and the
 * exit code with the seconds since static initialisation.
 */
#include "ProtonPencilBeam/RunIdentity.h"

#include "ProtonPencilBeam/BuildInfo.h"
#include "dose_calculation/VoxelLoop.h"
#include "platform/EscapedText.h"

#include <omp.h>

#include <chrono>
#include <cstdio>

namespace {

// Made with the program's other static objects, before main: the run's clock starts within a
// millisecond of the process.
const std::chrono::steady_clock::time_point PROGRAM_START = std::chrono::steady_clock::now();

}  // namespace

std::string programVersion()
{
    return std::string(projectVersion()) + " (commit " + buildCommit() + ")";
}

double secondsSinceStart()
{
    // duration<double> counts seconds, so 12345 ms since PROGRAM_START gives 12.345.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - PROGRAM_START).count();
}

RunFacts RunFacts::ofThisProcess()
{
    // omp_get_max_threads is what a following parallel region gets, so OMP_NUM_THREADS is
    // reflected.
    return {programVersion(), ::buildType(), dose_calculation::runTimeVoxelLoopName(), omp_get_max_threads()};
}

std::string runIdentityLine(const RunFacts& facts, const std::string& algorithm, const std::string& workingDirectory,
                            const std::string& request, const std::string& result)
{
    // Singular only for exactly one: 1 gives "1 thread", 8 gives "8 threads".
    return "Version " + facts.version + ", " + facts.buildType + " build, " + facts.vectorUnit + " voxel loop, " +
           std::to_string(facts.threads) + (facts.threads == 1 ? " thread" : " threads") + "; algorithm " +
           platform::quotedText(algorithm) + ", WORKDIR " + platform::quotedText(workingDirectory) + ", REQUEST " +
           platform::quotedText(request) + ", RESULT " + platform::quotedText(result) + ".";
}

std::string runEndLine(int exitCode, double seconds)
{
    char text[64];
    // Exit code 0 and 12.3456 seconds give "Exit code 0 after 12.346 s."; snprintf truncates at 64
    // bytes.
    std::snprintf(text, sizeof text, "Exit code %d after %.3f s.", exitCode, seconds);
    return text;
}
