#pragma once
// Request files kept as fixtures (tests/fixtures/*.textproto): requests that once ended the
// program badly, each with the answer the program must give. A fixture is the request in the
// protocol-buffers text format, after a head of comment lines:
//
//   # algorithm: ProtonPencilBeamAlgorithmAsSpotDose
//   # exit code: 9
//   # fatal: Calculation failed (validation error): Request ...
//
// and, for a request that once took far more memory than it needs, the address space (MB) the
// run must fit in and the number of spot threads it runs on:
//
//   # address space: 1024
//   # threads: 1
//
// Other comment lines say what went wrong. "@DATA@" in the text stands for the sample data folder.
#include "ProtonPencilBeam/AlgorithmNames.h"
#include "ProtonPencilBeam/ContractMessages.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct RequestFixture {
    std::string name;       // the file name without its extension
    std::string algorithm;
    int exitCode = -1;
    std::string fatal;      // the FATAL line of the run, empty for a run that succeeds
    int addressSpaceMb = 0; // 0: unlimited
    int threads = 0;        // 0: the run time's default
    std::string request;    // text format, the sample data folder in place of @DATA@
};

inline std::string fixtureHeadValue(const std::string& line, const std::string& key)
{
    const std::string prefix = "# " + key + ": ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

inline RequestFixture readRequestFixture(const std::filesystem::path& file, const std::string& dataFolder)
{
    RequestFixture fixture;
    fixture.name = file.stem().string();
    std::ifstream input(file);
    std::string line;
    std::ostringstream request;
    while (std::getline(input, line)) {
        if (line.rfind("#", 0) == 0) {
            if (const std::string value = fixtureHeadValue(line, "algorithm"); !value.empty())
                fixture.algorithm = value;
            if (const std::string value = fixtureHeadValue(line, "exit code"); !value.empty())
                fixture.exitCode = std::stoi(value);
            if (const std::string value = fixtureHeadValue(line, "fatal"); !value.empty())
                fixture.fatal = value;
            if (const std::string value = fixtureHeadValue(line, "address space"); !value.empty())
                fixture.addressSpaceMb = std::stoi(value);
            if (const std::string value = fixtureHeadValue(line, "threads"); !value.empty())
                fixture.threads = std::stoi(value);
            continue;
        }
        for (std::size_t at = line.find("@DATA@"); at != std::string::npos; at = line.find("@DATA@", at))
            line.replace(at, 6, dataFolder);
        request << line << '\n';
    }
    fixture.request = request.str();
    return fixture;
}

// Every fixture of the folder, in name order.
inline std::vector<RequestFixture> readRequestFixtures(const std::string& folder, const std::string& dataFolder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".textproto")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<RequestFixture> fixtures;
    for (const auto& file : files)
        fixtures.push_back(readRequestFixture(file, dataFolder));
    return fixtures;
}

// The request message of the fixture's algorithm, parsed from its text; throws when the text does
// not parse or the algorithm is none of the eight.
inline std::unique_ptr<google::protobuf::Message> fixtureRequest(const RequestFixture& fixture)
{
    std::unique_ptr<google::protobuf::Message> request;
    const std::string& name = fixture.algorithm;
    if (name == PROTON_PENCIL_BEAM_ALGORITHM || name == PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE ||
        name == PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE || name == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE ||
        name == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE)
        request = std::make_unique<contract::ProtonPencilBeamDoseRequest>();
    else if (name == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM)
        request = std::make_unique<contract::BraggPeakPositionForEnergyRequest>();
    else if (name == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM)
        request = std::make_unique<contract::EnergyForBraggPeakPositionRequest>();
    else if (name == AIR_SCATTERING_ALGORITHM)
        request = std::make_unique<contract::AirScatteringRequest>();
    else
        throw std::invalid_argument("fixture " + fixture.name + ": unknown algorithm '" + name + "'");
    if (!google::protobuf::TextFormat::ParseFromString(fixture.request, request.get()))
        throw std::invalid_argument("fixture " + fixture.name + ": the request does not parse");
    return request;
}
