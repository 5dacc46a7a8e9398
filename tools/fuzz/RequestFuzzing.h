#pragma once
// What the request fuzzers share: how an input is laid out, the sample data that replaces a
// request's paths, the fuzzer's own caps on what it computes, and one run of the program's request
// path with the checks that make a finding.
//
// An input is one choice byte followed by either the request in the wire encoding (byte-level
// inputs) or an edit script of an example request (structured inputs, RequestEdits.h). The choice
// byte: bits 0-2 pick the algorithm name among those that take the request kind; bit 4 moves the
// patient's densities into a continuous media indices file; the top three bits give the form of
// the rest: 0 a byte-level input, whose paths are replaced by the sample data's unless bit 3 is
// set; 1 to 4 a structured input run on one OpenMP thread, 5 to 7 one run on four, so that the
// spot loop's workers meet.
#include "ProtonPencilBeam/ContractMessages.h"
#include "tools/fuzz/FuzzCaps.h"
#include "tools/fuzz/RequestEdits.h"
#include "tools/request_builder/ExampleRequests.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace request_fuzzing {

struct Choice {
    std::size_t algorithm;   // index into the kind's algorithm names
    bool ownPaths;           // keep the request's paths instead of the sample data's
    bool indicesInFile;      // the patient's densities by reference to a file
    bool edits = false;      // a structured input: an edit script, not the request's bytes
    int threads = 1;         // OpenMP threads of the run
};

Choice choiceOf(std::uint8_t byte);
std::uint8_t choiceByte(const Choice& choice);
// The choice byte with the form of a structured input drawn anew from the number (one of the
// structured forms, and with it the thread count); a byte-level input keeps its form.
std::uint8_t withFormDrawnAnew(std::uint8_t byte, unsigned number);

// The sample data of the repository the fuzzer was built from.
const example_requests::SampleData& sampleData();

// Every path of the request that is present is replaced by the sample data's path of its kind;
// an absent path stays absent, so that the request's own refusal still comes.
void useSampleData(contract::ProtonPencilBeamDoseRequest& request);
void useSampleData(contract::BraggPeakPositionForEnergyRequest& request);
void useSampleData(contract::EnergyForBraggPeakPositionRequest& request);
void useSampleData(contract::AirScatteringRequest& request);

// Densities given in the request move into a continuous media indices file of the fuzzer's working
// folder, which the request then names.
void moveIndicesToFile(contract::PatientMaterialModel& patient);
// The air-scattering request names no patient.
inline void moveIndicesToFile(contract::AirScatteringRequest&) {}
template <typename Request>
void moveIndicesToFile(Request& request)
{
    if (request.has_patientmaterialmodel())
        moveIndicesToFile(*request.mutable_patientmaterialmodel());
}

// Whether the request lies within the fuzzer's caps (FuzzCaps.h).
bool withinCaps(const contract::ProtonPencilBeamDoseRequest& request);
bool withinCaps(const contract::BraggPeakPositionForEnergyRequest& request);
bool withinCaps(const contract::EnergyForBraggPeakPositionRequest& request);
bool withinCaps(const contract::AirScatteringRequest& request);

// Reports a broken promise of the program and aborts, which libFuzzer records as a crash.
[[noreturn]] void finding(const std::string& what);

// How far a run got, for the statistics.
struct RunOutcome {
    int exitCode = -1;
    bool reached = false;       // the request kind's algorithm ran
    bool rangeShifter = false;  // ... with a range shifter in the beam
    bool found = false;         // ... and found something: dose deposited, a peak or an energy
};

// Writes the request into the fuzzer's working folder and runs it as the program's entry does
// under the algorithm name, on the given number of OpenMP threads. Findings: an exit code other
// than 0, 6 or 9; a successful run whose result file or spot-dose file does not read back whole,
// or holds a number that is not finite (an infinite or undefined dose or weight reported as
// success); a failed run that leaves a result file.
RunOutcome runRequest(const std::string& algorithm, const google::protobuf::Message& request,
                      const google::protobuf::Message& resultPrototype, int threads);

// The statistics of the inputs, when the environment variable PPB_FUZZ_STATS names a folder: each
// process counts its inputs by kind, form, algorithm, threads, machine and how far they got, and
// writes the counts into FOLDER/stats-PID.txt from time to time and at its end, one line per
// class: the count, then "kind form algorithm threads machine outcome reached rangeShifter found".
// tools/fuzz.sh --reach sums them.
void countInput(const std::string& kind, const Choice& choice, const std::string& algorithm, const std::string& machine,
                const std::string& outcome, const RunOutcome& run);

// The name of a request kind in the statistics and the scripts: dose, bragg, energy, air.
template <typename Request>
const char* kindName();
template <>
inline const char* kindName<contract::ProtonPencilBeamDoseRequest>() { return "dose"; }
template <>
inline const char* kindName<contract::BraggPeakPositionForEnergyRequest>() { return "bragg"; }
template <>
inline const char* kindName<contract::EnergyForBraggPeakPositionRequest>() { return "energy"; }
template <>
inline const char* kindName<contract::AirScatteringRequest>() { return "air"; }

// Which treatment machine the request's beam names, for the statistics: "sample", "high" or "-".
std::string machineOf(const contract::ProtonPencilBeamDoseRequest& request);
std::string machineOf(const contract::BraggPeakPositionForEnergyRequest& request);
std::string machineOf(const contract::EnergyForBraggPeakPositionRequest& request);
std::string machineOf(const contract::AirScatteringRequest& request);

// An algorithm name that takes the request kind, and the result message it writes.
struct AlgorithmRun {
    std::string algorithm;
    const google::protobuf::Message& result;
};

// The algorithm names of each request kind, in the order of the choice byte.
template <typename Request>
const std::vector<AlgorithmRun>& algorithmRuns();
template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::ProtonPencilBeamDoseRequest>();
template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::BraggPeakPositionForEnergyRequest>();
template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::EnergyForBraggPeakPositionRequest>();
template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::AirScatteringRequest>();

// Prepares the process once: contract checks end through SIGTRAP, which is made an abort that
// libFuzzer sees; the working folder is made.
void initialise();

// Parses the request part of an input as the request runner parses a request file.
bool parseRequest(const std::uint8_t* data, std::size_t size, google::protobuf::Message& request);

// The request of an input, as the fuzzer runs it (before the densities move into a file): the
// parsed bytes with the sample data's paths, or the edited example. False when the bytes do not
// parse.
template <typename Request>
bool requestOf(const Choice& choice, const std::uint8_t* rest, std::size_t size, Request& request)
{
    if (choice.edits) {
        request = request_edits::editedRequest<Request>(rest, size);
        return true;
    }
    if (!parseRequest(rest, size, request))
        return false;
    if (!choice.ownPaths)
        useSampleData(request);
    return true;
}

// One fuzz input of a request kind: parse or edit, use the sample data (or not), validate, and,
// within the caps, run the request end to end.
template <typename Request, typename Validator>
void fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const Choice choice = choiceOf(data[0]);
    const std::vector<AlgorithmRun>& runs = algorithmRuns<Request>();
    const AlgorithmRun& run = runs[choice.algorithm % runs.size()];
    Request request;
    if (!requestOf(choice, data + 1, size - 1, request)) {
        countInput(kindName<Request>(), choice, run.algorithm, "-", "unparsed", {});
        return;
    }
    if (choice.indicesInFile)
        moveIndicesToFile(request);
    if (!withinCaps(request)) {
        std::string outcome = "overcaps-valid";
        try {
            Validator().validate(request);
        } catch (...) {
            // Refusals and errors of validation are the program's answers, not findings.
            outcome = "overcaps-refused";
        }
        countInput(kindName<Request>(), choice, run.algorithm, machineOf(request), outcome, {});
        return;
    }
    const RunOutcome outcome = runRequest(run.algorithm, request, run.result, choice.threads);
    countInput(kindName<Request>(), choice, run.algorithm, machineOf(request), "exit" + std::to_string(outcome.exitCode),
               outcome);
}

}  // namespace request_fuzzing
