// fuzz_show_input dose|bragg|energy|air FILE: prints a fuzz input as a request fixture would hold
// it: the algorithm name its choice byte picks, then the request in the text format, after the
// fuzzer's path substitution or, for a structured input, after its edits, with the sample data
// folder written as @DATA@. The high-energy machine's folder stays as it is.
#include "ProtonPencilBeam/ContractMessages.h"

#include <google/protobuf/text_format.h>

#include "tools/fuzz/RequestFuzzing.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

template <typename Request>
int show(const std::string& bytes)
{
    const auto& runs = request_fuzzing::algorithmRuns<Request>();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.empty()) {
        std::cerr << "empty input\n";
        return 1;
    }
    const request_fuzzing::Choice choice = request_fuzzing::choiceOf(data[0]);
    Request request;
    if (!request_fuzzing::requestOf(choice, data + 1, bytes.size() - 1, request)) {
        std::cerr << "the request does not parse\n";
        return 1;
    }
    std::string text;
    google::protobuf::TextFormat::PrintToString(request, &text);
    const std::string data_folder = PPB_SAMPLE_DATA_DIR;
    for (std::size_t at = text.find(data_folder); at != std::string::npos; at = text.find(data_folder, at))
        text.replace(at, data_folder.size(), "@DATA@");
    std::cout << "# algorithm: " << runs[choice.algorithm % runs.size()].algorithm << "\n";
    if (choice.ownPaths)
        std::cout << "# (own paths)\n";
    if (choice.edits)
        std::cout << "# (structured input, run on " << choice.threads << " OpenMP thread"
                  << (choice.threads > 1 ? "s" : "") << ")\n";
    if (choice.indicesInFile)
        std::cout << "# (densities in a continuous media indices file)\n";
    if (text.find(request_edits::highEnergyMachineLocation()) != std::string::npos)
        std::cout << "# (" << request_edits::highEnergyMachineLocation()
                  << ": tools/sample_data/make_idd.py --energies " PPB_FUZZ_HIGH_ENERGY_CURVES " --out FOLDER/meas)\n";
    std::cout << text;
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: fuzz_show_input dose|bragg|energy|air FILE\n";
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string kind = argv[1];
    if (kind == "dose")
        return show<contract::ProtonPencilBeamDoseRequest>(bytes);
    if (kind == "bragg")
        return show<contract::BraggPeakPositionForEnergyRequest>(bytes);
    if (kind == "energy")
        return show<contract::EnergyForBraggPeakPositionRequest>(bytes);
    if (kind == "air")
        return show<contract::AirScatteringRequest>(bytes);
    std::cerr << "unknown kind " << kind << "\n";
    return 2;
}
