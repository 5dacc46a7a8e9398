#pragma once
// The INFO lines that open and close a run in the log: which build ran which request on which
// machine, and how the run ended after how long. A log read days later says what produced it.
#include <string>

// The program's version: the project's version and the commit it was built from,
// "1.0.0 (commit 3f2a9c1d0e4b)", or "1.0.0 (commit unknown)" where the source was no git checkout.
std::string programVersion();

// The seconds since the program started (its static objects were made, before main).
double secondsSinceStart();

// What identifies a run besides its command line.
struct RunFacts {
    std::string version;     // programVersion()
    std::string buildType;   // "Release", ...
    std::string vectorUnit;  // the voxel loop the algorithms take here: "plain", "AVX2" or "AVX-512"
    int threads;             // the OpenMP workers a parallel loop of the run gets

    // This build, on this machine, with this process's thread setting (OMP_NUM_THREADS).
    static RunFacts ofThisProcess();
};

// The line after "Starting dose calculation.", with the command line's texts escaped:
// "Version 1.0.0 (commit 3f2a9c1d0e4b), Release build, AVX2 voxel loop, 8 threads; algorithm
// 'AirScatteringAlgorithm', WORKDIR '/tmp/run', REQUEST 'air.req', RESULT 'air.pb'."
std::string runIdentityLine(const RunFacts& facts, const std::string& algorithm, const std::string& workingDirectory,
                            const std::string& request, const std::string& result);

// The line before "Done with dose calculation.": "Exit code 0 after 12.345 s."
std::string runEndLine(int exitCode, double seconds);
