#pragma once
// The program run as a subprocess, as the calling service runs it. The program is a copy in a
// temporary folder with a "logger.config" beside it that sends every line of every logger to the
// default log file; each run's log is read back.
#include "ProtonPencilBeam/ContractMessages.h"
#include "SpotDoseFile.h"
#include "TestFolder.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A sanitizer reserves terabytes of address space for its shadow memory before the program runs,
// so under one an address-space limit cannot be kept: such runs go without the limit there, and
// the plain build keeps the memory bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The names that compute doses.
inline const std::vector<std::string> DOSE_NAMES = {
    "ProtonPencilBeamAlgorithm",          "ProtonPencilBeamAlgorithmAsSpotDose",
    "ProtonPencilBeamAlgorithmAsBeamDose", "ProtonPencilBeamAlignedAlgorithmAsSpotDose",
    "ProtonPencilBeamAlignedAlgorithmAsBeamDose",
};

// Every algorithm name the program takes, the dose names first (defined after them, so made after
// them).
inline const std::vector<std::string> ALGORITHM_NAMES = [] {
    std::vector<std::string> names = DOSE_NAMES;
    names.insert(names.end(), {"BraggPeakPositionForEnergyAlgorithm", "EnergyForBraggPeakPositionAlgorithm",
                               "AirScatteringAlgorithm"});
    return names;
}();

// The names that write a spot-dose file.
inline const std::vector<std::string> SPOT_DOSE_NAMES = {
    "ProtonPencilBeamAlgorithm", "ProtonPencilBeamAlgorithmAsSpotDose", "ProtonPencilBeamAlignedAlgorithmAsSpotDose"};

struct ProgramRun {
    int exitCode;
    std::string log;
    std::string standardError;

    // A line of the logger "ExecutableLibrary" unless another logger is named.
    bool logged(const std::string& level, const std::string& message,
                const std::string& loggerName = "ExecutableLibrary") const
    {
        return log.find(level + " " + loggerName + " - " + message + "\n") != std::string::npos;
    }
};

struct RunOptions {
    rlim_t addressSpaceLimit = 0;  // bytes; 0 leaves the address space unlimited
    int threads = 0;               // OpenMP workers; 0 leaves the run time's default
    rlim_t fileSizeLimit = 0;      // bytes (ulimit -f); 0 leaves the file size unlimited
    int standardOutput = -1;       // the program's standard output; -1 leaves this process's
    int standardError = -1;        // the program's standard error; -1: a file that finish() reads
    std::string programName = {};  // argv[0]; empty: the program's path
    std::function<bool()> beforeProgram = {};  // run in the started process before the program; false: exit 127
};

// A program started by start(), for finish() to wait for.
struct StartedRun {
    pid_t pid;
};

class ProgramFixture : public ::testing::Test {
protected:
    ProgramFixture()
    {
        const std::string bin = folder.makeFolder("bin");
        program = bin + "/ProtonPencilBeam";
        std::filesystem::copy_file(PROTON_PENCIL_BEAM_EXECUTABLE, program);
        folder.writeFile("bin/logger.config", "logger=TRACE\nlogeventhandler=filelogeventhandler\n");
        work = folder.makeFolder("work");
    }

    // Runs the program with the arguments (the program name excluded) and collects its log.
    ProgramRun run(const std::vector<std::string>& arguments, const RunOptions& options = {}) const
    {
        return finish(start(arguments, options));
    }

    // Starts the program as run() does, and returns while it runs.
    StartedRun start(const std::vector<std::string>& arguments, const RunOptions& options = {}) const
    {
        std::vector<char*> argv{const_cast<char*>(options.programName.empty() ? program.c_str()
                                                                               : options.programName.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const std::string threads = std::to_string(options.threads);
        const std::string errors = folder / "stderr.txt";
        const pid_t pid = fork();
        if (pid == 0) {
            // As a calling service starts it: the signals at their default actions, none blocked,
            // whatever this test's process does with them.
            for (const int signalNumber :
                 {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU, SIGPIPE, SIGXFSZ})
                std::signal(signalNumber, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const rlimit addressSpace{options.addressSpaceLimit, options.addressSpaceLimit};
            const rlimit fileSize{options.fileSizeLimit, options.fileSizeLimit};
            const bool limited = (options.addressSpaceLimit == 0 || setrlimit(RLIMIT_AS, &addressSpace) == 0) &&
                                 (options.fileSizeLimit == 0 || setrlimit(RLIMIT_FSIZE, &fileSize) == 0);
            const bool threaded = options.threads == 0 || setenv("OMP_NUM_THREADS", threads.c_str(), 1) == 0;
            const bool prepared = !options.beforeProgram || options.beforeProgram();
            const int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool output = options.standardOutput < 0 || dup2(options.standardOutput, STDOUT_FILENO) >= 0;
            const int error = options.standardError < 0 ? errorFile : options.standardError;
            if (prepared && limited && threaded && output && errorFile >= 0 && dup2(error, STDERR_FILENO) >= 0) {
                execv(program.c_str(), argv.data());
            }
            _exit(127);
        }
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << program;
        }
        return {pid};
    }

    // Waits for the started program to end, at most for the bound (then it is killed, and the
    // test fails), and collects its log.
    ProgramRun finish(const StartedRun& started, std::chrono::seconds bound = std::chrono::seconds(600)) const
    {
        if (started.pid < 0) {
            return {-1, "", ""};
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (waitpid(started.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program did not end within " << bound.count() << " s";
                kill(started.pid, SIGKILL);
                waitpid(started.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status)) << "the program did not exit normally, status " << status;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                readFile(program + "." + std::to_string(started.pid) + ".log"), readFile(folder / "stderr.txt")};
    }

    // Runs the algorithm on the request, written as "request.bin" into the working folder, with
    // the result file "result.pb"; a run that does not end with 0 fails the test.
    ProgramRun runRequest(const std::string& algorithm, const google::protobuf::Message& request,
                          const RunOptions& options = {}) const
    {
        writeRequest(request);
        const ProgramRun result = run({algorithm, work, "request.bin", "result.pb"}, options);
        EXPECT_EQ(result.exitCode, 0) << algorithm << "\n" << result.log;
        return result;
    }

    // Runs the algorithm on "request.bin" with the result file "result.pb": the run must end with
    // exit code 6 and the FATAL line (its text after "FATAL ExecutableLibrary - "), and leave no
    // result file.
    ProgramRun runFailing(const std::string& algorithm, const std::string& fatalLine,
                          const RunOptions& options = {}) const
    {
        const ProgramRun result = run({algorithm, work, "request.bin", "result.pb"}, options);
        EXPECT_EQ(result.exitCode, 6) << algorithm << "\n" << result.log;
        EXPECT_TRUE(result.logged("FATAL", fatalLine)) << algorithm << "\n" << result.log;
        EXPECT_FALSE(std::filesystem::exists(work + "/result.pb")) << algorithm;
        return result;
    }

    std::string writeRequest(const google::protobuf::Message& request) const
    {
        return folder.writeFile("work/request.bin", request.SerializeAsString());
    }

    // The result file of runRequest read as a message of its type; a file that does not parse
    // fails the test.
    template <typename Result>
    Result readResult() const
    {
        Result result;
        EXPECT_TRUE(result.ParseFromString(readFile(work + "/result.pb"))) << "the result does not parse";
        return result;
    }

    // Every dose of a successful run of the algorithm: the spot-dose file's entries, or the beam dose.
    std::vector<float> resultDoses(const std::string& algorithm) const
    {
        std::vector<float> doses;
        if (algorithm.find("BeamDose") == std::string::npos) {
            for (const SpotRecord& record : readSpotDoseFile(work + "/result.pb.bin").records)
                for (const auto& entry : record.entries)
                    doses.push_back(entry.second);
        } else {
            const auto beamDoses = readResult<contract::ProtonBeamDoses>();
            const auto& values = beamDoses.relativebeamdoses().relativebeamdosevalues().value();
            doses.assign(values.begin(), values.end());
        }
        return doses;
    }

    // Only the request file may stand in the working folder after a run that wrote no result.
    void expectNoResultLeftBehind() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            EXPECT_EQ(entry.path().filename(), "request.bin") << "left behind: " << entry.path();
        }
    }

    TestFolder folder;
    std::string program;
    std::string work;
};
