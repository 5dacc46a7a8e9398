// fuzz_seed_corpus OUT [FIXTURES]: writes the fuzzers' seed inputs into OUT/dose, OUT/bragg,
// OUT/energy and OUT/air: the requests of the validation tests and small example requests over
// the sample data, each behind choice bytes that spread them over the algorithm names and the
// density files, the request fixtures of the test suite, and structured inputs: every example
// request of the edit scripts, unedited, on one thread and on several.
// Protobuf's headers come before the contract checks that the sample data's headers bring in.
#include "ProtonPencilBeam/tests/RequestFixtures.h"
#include "ProtonPencilBeam/tests/ValidRequests.h"

#include "tools/fuzz/RequestFuzzing.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace {

using namespace example_requests;

// The coarsest voxels of the example box that still make a grid within the fuzzers' caps.
constexpr double SEED_VOXEL = 12.0;

class SeedWriter {
public:
    explicit SeedWriter(std::filesystem::path out) : m_out(std::move(out)) {}

    // The request behind each given choice byte, as OUT/KIND/NAME-CHOICE.
    void write(const std::string& kind, const std::string& name, const google::protobuf::Message& request,
               const std::vector<request_fuzzing::Choice>& choices)
    {
        write(kind, name, request.SerializeAsString(), choices);
    }

    // The input bytes after the choice byte, behind each given choice byte.
    void write(const std::string& kind, const std::string& name, const std::string& bytes,
               const std::vector<request_fuzzing::Choice>& choices)
    {
        std::filesystem::create_directories(m_out / kind);
        for (const auto& choice : choices) {
            const std::uint8_t byte = request_fuzzing::choiceByte(choice);
            std::ofstream file(m_out / kind / (name + "-" + std::to_string(byte)), std::ios::binary);
            file.put(static_cast<char>(byte));
            file << bytes;
            ++m_counts[kind];
        }
    }

    void report() const
    {
        for (const auto& [kind, count] : m_counts)
            std::cout << kind << ": " << count << " seeds\n";
    }

private:
    std::filesystem::path m_out;
    std::map<std::string, int> m_counts;
};

std::vector<request_fuzzing::Choice> everyAlgorithm(std::size_t algorithms, bool alsoIndicesInFile)
{
    std::vector<request_fuzzing::Choice> choices;
    for (std::size_t a = 0; a < algorithms; ++a) {
        choices.push_back({a, false, false});
        if (alsoIndicesInFile)
            choices.push_back({a, false, true});
    }
    return choices;
}

std::vector<request_fuzzing::Choice> structured(std::vector<request_fuzzing::Choice> choices, int threads)
{
    for (auto& choice : choices) {
        choice.edits = true;
        choice.threads = threads;
    }
    return choices;
}

// Every example request a script's first byte picks, unedited, on one thread and on several: the
// fuzzer's edits start there, and every other mutation keeps the thread count of its input.
template <typename Request>
void writeExamples(SeedWriter& seeds, std::size_t algorithms, const std::vector<std::uint8_t>& keys)
{
    const std::string kind = request_fuzzing::kindName<Request>();
    for (const std::uint8_t key : keys) {
        const std::string script(1, static_cast<char>(key));
        seeds.write(kind, "example-" + std::to_string(key), script, structured(everyAlgorithm(algorithms, false), 1));
        seeds.write(kind, "example-" + std::to_string(key) + "-threads", script,
                    structured(everyAlgorithm(algorithms, false), 4));
    }
}

std::string kindOf(const std::string& algorithm)
{
    if (algorithm == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM)
        return "bragg";
    if (algorithm == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM)
        return "energy";
    if (algorithm == AIR_SCATTERING_ALGORITHM)
        return "air";
    return "dose";
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: fuzz_seed_corpus OUT [FIXTURES]\n";
        return 2;
    }
    SeedWriter seeds(argv[1]);
    const SampleData& data = request_fuzzing::sampleData();
    const RequestFiles files(data.materialDataLocation, data.iddLocation, data.densityToMaterial);

    seeds.write("dose", "valid", validPencilBeamRequest(files), everyAlgorithm(4, true));
    seeds.write("bragg", "valid", validBraggPeakRequest(files), everyAlgorithm(1, true));
    seeds.write("energy", "valid", validEnergyRequest(files), everyAlgorithm(1, true));
    seeds.write("air", "valid", validAirScatteringRequest(files), everyAlgorithm(1, false));

    for (const Phantom phantom : {Phantom::WaterBox, Phantom::Heterogeneous}) {
        const std::string name = phantom == Phantom::WaterBox ? "water" : "heterogeneous";
        const PatientOptions patient{phantom, SEED_VOXEL};
        DoseRequestOptions field{patient, {10.0, 10.0, 1, false}, 2};
        seeds.write("dose", name + "-field", doseRequest(data, field), everyAlgorithm(4, false));
        field.field.singleSpot = true;
        field.decompositionLevel = 5;
        seeds.write("dose", name + "-spot", doseRequest(data, field), everyAlgorithm(4, true));
        seeds.write("bragg", name, braggPeakRequest(data, patient, 2), everyAlgorithm(1, false));
        seeds.write("energy", name, energyRequest(data, patient), everyAlgorithm(1, false));
    }
    seeds.write("air", "example", airScatteringRequest(data), everyAlgorithm(1, false));

    // The scripts' examples: bit 0 the phantom, bits 1-2 the field or the layers, bits 3-4 the
    // voxel size (RequestEdits.cpp).
    writeExamples<contract::ProtonPencilBeamDoseRequest>(seeds, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 27});
    writeExamples<contract::BraggPeakPositionForEnergyRequest>(seeds, 1, {0, 1, 2, 3, 4, 5, 6, 7, 16});
    writeExamples<contract::EnergyForBraggPeakPositionRequest>(seeds, 1, {0, 1, 8, 25});
    writeExamples<contract::AirScatteringRequest>(seeds, 1, {0});

    if (argc == 3) {
        for (const RequestFixture& fixture : readRequestFixtures(argv[2], PPB_SAMPLE_DATA_DIR))
            seeds.write(kindOf(fixture.algorithm), "fixture-" + fixture.name, *fixtureRequest(fixture),
                        everyAlgorithm(1, false));
    }
    seeds.report();
    return 0;
}
