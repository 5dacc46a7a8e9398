#pragma once
// What the request fuzzers share: how an input is laid out, the sample data that replaces a
// request's paths, the fuzzer's own caps on what it computes, and one run of the program's request
// path with the checks that make a finding.
//
// An input is one choice byte followed by the request in the wire encoding. The choice byte picks
// the algorithm name among those that take the request kind, and, for a few inputs, keeps the
// request's own paths or moves the patient's densities into a continuous media indices file.
#include "ProtonPencilBeam/ContractMessages.h"
#include "tools/request_builder/ExampleRequests.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace request_fuzzing {

struct Choice {
    std::size_t algorithm;  // index into the kind's algorithm names
    bool ownPaths;          // keep the request's paths instead of the sample data's
    bool indicesInFile;     // the patient's densities by reference to a file
};

Choice choiceOf(std::uint8_t byte);
std::uint8_t choiceByte(const Choice& choice);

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

// The fuzzer's caps on what it computes, so that a run stays well under a second: a patient or dose
// grid of at most 20^3 voxels, a few control points and spots of moderate width, a few energies
// and distances. The program itself takes far larger requests; one over the caps is only validated.
bool withinCaps(const contract::ProtonPencilBeamDoseRequest& request);
bool withinCaps(const contract::BraggPeakPositionForEnergyRequest& request);
bool withinCaps(const contract::EnergyForBraggPeakPositionRequest& request);
bool withinCaps(const contract::AirScatteringRequest& request);

// Reports a broken promise of the program and aborts, which libFuzzer records as a crash.
[[noreturn]] void finding(const std::string& what);

// Writes the request into the fuzzer's working folder and runs it as the program's entry does
// under the algorithm name. Findings: an exit code other than 0, 6 or 9; a successful run whose
// result file does not read back whole as a Result; a failed run that leaves a result file.
void runRequest(const std::string& algorithm, const google::protobuf::Message& request,
                const google::protobuf::Message& resultPrototype);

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

// One fuzz input of a request kind: parse, use the sample data (or not), validate, and, within the
// caps, run the request end to end.
template <typename Request, typename Validator>
void fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const Choice choice = choiceOf(data[0]);
    Request request;
    if (!parseRequest(data + 1, size - 1, request))
        return;
    if (!choice.ownPaths)
        useSampleData(request);
    if (choice.indicesInFile)
        moveIndicesToFile(request);
    if (!withinCaps(request)) {
        try {
            Validator().validate(request);
        } catch (...) {
            // Refusals and errors of validation are the program's answers, not findings.
        }
        return;
    }
    const std::vector<AlgorithmRun>& runs = algorithmRuns<Request>();
    const AlgorithmRun& run = runs[choice.algorithm % runs.size()];
    runRequest(run.algorithm, request, run.result);
}

}  // namespace request_fuzzing
