// Protobuf's headers come before the contract checks that the sample data's headers bring in.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/RequestRunner.h"

#include "tools/fuzz/RequestFuzzing.h"

#include "ProtonPencilBeam/AlgorithmNames.h"
#include "ProtonPencilBeam/AlgorithmRuns.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace request_fuzzing {
namespace {

// The caps: a run stays well under a second under the sanitizers.
constexpr double MAXIMUM_VOXELS = 20.0 * 20.0 * 20.0;
constexpr int MAXIMUM_CONTROL_POINTS = 4;
constexpr int MAXIMUM_DOSE_SPOTS = 4;
constexpr int MAXIMUM_SEARCH_SPOTS = 8;
constexpr int MAXIMUM_BRAGG_PEAK_POSITIONS = 8;
constexpr int MAXIMUM_AIR_ENERGIES = 4;
constexpr int MAXIMUM_AIR_DISTANCES = 16;
// A spot's lateral spread (sigma, mm) at its moments' plane and 5 m from it: a wider spot is valid
// and computes, but takes seconds.
constexpr double MAXIMUM_SPOT_SIGMA = 50.0;
constexpr double SPOT_DRIFT = 5000.0;

// One input in eight keeps its own paths.
constexpr unsigned OWN_PATHS_BITS = 0xE0;
constexpr unsigned INDICES_IN_FILE_BIT = 0x10;
constexpr unsigned ALGORITHM_BITS = 0x0F;

std::string& workFolder()
{
    static std::string folder;
    return folder;
}

void removeWorkFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(workFolder(), ignored);
}

std::string inWorkFolder(const std::string& name)
{
    return workFolder() + "/" + name;
}

// Extents below 1 count as 1: validation refuses them before anything is computed.
double voxelCount(const contract::UniformPointGrid& grid)
{
    const auto& size = grid.gridsize();
    return std::max(1.0, double(size.x())) * std::max(1.0, double(size.y())) * std::max(1.0, double(size.z()));
}

bool patientWithinCaps(const contract::PatientMaterialModel& patient)
{
    return voxelCount(patient.discretepatientmaterialmodel().uniformpointgrid()) <= MAXIMUM_VOXELS;
}

bool spotWithinCaps(const contract::FermiEygesMoments& moments)
{
    const double spread = moments.radiussquare() + 2 * std::abs(moments.radiustheta()) * SPOT_DRIFT +
                          std::abs(moments.thetasquared()) * SPOT_DRIFT * SPOT_DRIFT;
    return spread <= MAXIMUM_SPOT_SIGMA * MAXIMUM_SPOT_SIGMA && std::abs(moments.definitionplane()) <= SPOT_DRIFT;
}

template <typename Machines>
void useSampleMachines(Machines& machines)
{
    for (auto& machine : machines) {
        if (machine.has_iddlocation())
            machine.set_iddlocation(sampleData().iddLocation);
    }
}

void useSamplePatient(contract::PatientMaterialModel& patient)
{
    if (patient.has_materialtable() && patient.materialtable().has_densitytomaterialreference())
        patient.mutable_materialtable()->set_densitytomaterialreference(sampleData().densityToMaterial);
}

template <typename Request>
void useSampleDataOfSearch(Request& request)
{
    if (request.has_settings() && request.settings().has_materialdatalocation())
        request.mutable_settings()->set_materialdatalocation(sampleData().materialDataLocation);
    if (request.has_patientmaterialmodel())
        useSamplePatient(*request.mutable_patientmaterialmodel());
    useSampleMachines(*request.mutable_protontreatmentmachines());
}

// The converter of the program, except that the sample data's material tables and depth-dose
// curves are read once per process: reading them is most of the time of a small request, and they
// never change while the fuzzer runs. A request that keeps its own paths reads them as the program
// does.
class SampleDataReadOnce : public ProtonPencilBeamConverter {
public:
    radio_therapy::MeasuredIddSet createMeasuredIddSet(const std::string& iddLocation,
                                                       const std::string& materialDataLocation) const override
    {
        if (iddLocation != sampleData().iddLocation || materialDataLocation != sampleData().materialDataLocation)
            return ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
        static const radio_therapy::MeasuredIddSet set =
            ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
        return set;
    }

    std::shared_ptr<const physics::material::MaterialPropertiesTable> createMaterialPropertiesTable(
        const std::string& materialDataLocation) const override
    {
        if (materialDataLocation != sampleData().materialDataLocation)
            return ProtonPencilBeamConverter::createMaterialPropertiesTable(materialDataLocation);
        static const auto table = ProtonPencilBeamConverter::createMaterialPropertiesTable(materialDataLocation);
        return table;
    }
};

void abortOnTrap(int)
{
    std::abort();
}

}  // namespace

Choice choiceOf(std::uint8_t byte)
{
    return {byte & ALGORITHM_BITS, (byte & OWN_PATHS_BITS) == OWN_PATHS_BITS, (byte & INDICES_IN_FILE_BIT) != 0};
}

std::uint8_t choiceByte(const Choice& choice)
{
    return static_cast<std::uint8_t>((choice.algorithm & ALGORITHM_BITS) | (choice.ownPaths ? OWN_PATHS_BITS : 0) |
                                     (choice.indicesInFile ? INDICES_IN_FILE_BIT : 0));
}

template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::ProtonPencilBeamDoseRequest>()
{
    static const std::vector<AlgorithmRun> runs = {
        {PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE, contract::ProtonSpotDoses::default_instance()},
        {PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE, contract::ProtonSpotDoses::default_instance()},
        {PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE, contract::ProtonBeamDoses::default_instance()},
        {PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE, contract::ProtonBeamDoses::default_instance()},
    };
    return runs;
}

template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::BraggPeakPositionForEnergyRequest>()
{
    static const std::vector<AlgorithmRun> runs = {
        {BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM, contract::BraggPeakPositionForEnergyResult::default_instance()}};
    return runs;
}

template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::EnergyForBraggPeakPositionRequest>()
{
    static const std::vector<AlgorithmRun> runs = {
        {ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM, contract::EnergyForBraggPeakPositionResult::default_instance()}};
    return runs;
}

template <>
const std::vector<AlgorithmRun>& algorithmRuns<contract::AirScatteringRequest>()
{
    static const std::vector<AlgorithmRun> runs = {
        {AIR_SCATTERING_ALGORITHM, contract::AirScatteringResult::default_instance()}};
    return runs;
}

const example_requests::SampleData& sampleData()
{
    static const example_requests::SampleData data = example_requests::sampleDataUnder(PPB_SAMPLE_DATA_DIR);
    return data;
}

void useSampleData(contract::ProtonPencilBeamDoseRequest& request)
{
    if (request.has_protonpencilbeamsettings() && request.protonpencilbeamsettings().has_materialdatalocation())
        request.mutable_protonpencilbeamsettings()->set_materialdatalocation(sampleData().materialDataLocation);
    if (request.has_patientmaterialmodel())
        useSamplePatient(*request.mutable_patientmaterialmodel());
    useSampleMachines(*request.mutable_protontreatmentmachines());
}

void useSampleData(contract::BraggPeakPositionForEnergyRequest& request)
{
    useSampleDataOfSearch(request);
}

void useSampleData(contract::EnergyForBraggPeakPositionRequest& request)
{
    useSampleDataOfSearch(request);
}

void useSampleData(contract::AirScatteringRequest& request)
{
    if (request.has_materialdatalocation())
        request.set_materialdatalocation(sampleData().materialDataLocation);
}

void moveIndicesToFile(contract::PatientMaterialModel& patient)
{
    auto& indices = *patient.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices();
    if (indices.has_reference() || indices.value_size() == 0)
        return;
    const std::string file = inWorkFolder("indices.bin");
    contract::ContinuousMediaIndices inFile;
    *inFile.mutable_value() = indices.value();
    if (!contracts::writeMessageToFile(file, inFile))
        finding("cannot write the continuous media indices file " + file);
    indices.clear_value();
    indices.set_reference(file);
}

bool withinCaps(const contract::ProtonPencilBeamDoseRequest& request)
{
    if (!patientWithinCaps(request.patientmaterialmodel()))
        return false;
    if (request.dosegrid().has_uniformpointgrid() && voxelCount(request.dosegrid().uniformpointgrid()) > MAXIMUM_VOXELS)
        return false;
    int controlPoints = 0;
    int spots = 0;
    for (const auto& beam : request.ionradiationset().ionbeams()) {
        controlPoints += beam.controlpoints_size();
        for (const auto& controlPoint : beam.controlpoints()) {
            spots += controlPoint.scanspotpositions_size();
            for (const auto& spot : controlPoint.scanspotpositions()) {
                if (!spotWithinCaps(spot.fermieygesmomentsx()) || !spotWithinCaps(spot.fermieygesmomentsy()))
                    return false;
            }
        }
    }
    return controlPoints <= MAXIMUM_CONTROL_POINTS && spots <= MAXIMUM_DOSE_SPOTS;
}

bool withinCaps(const contract::BraggPeakPositionForEnergyRequest& request)
{
    int spots = 0;
    for (const auto& controlPoint : request.ionbeam().controlpoints())
        spots += controlPoint.scanspotpositions_size();
    return patientWithinCaps(request.patientmaterialmodel()) &&
           request.ionbeam().controlpoints_size() <= MAXIMUM_CONTROL_POINTS && spots <= MAXIMUM_SEARCH_SPOTS;
}

bool withinCaps(const contract::EnergyForBraggPeakPositionRequest& request)
{
    return patientWithinCaps(request.patientmaterialmodel()) &&
           request.braggpeakpositions_size() <= MAXIMUM_BRAGG_PEAK_POSITIONS;
}

bool withinCaps(const contract::AirScatteringRequest& request)
{
    int distances = 0;
    for (const auto& entry : request.energiesanddistances())
        distances += entry.distances_size();
    return request.energiesanddistances_size() <= MAXIMUM_AIR_ENERGIES && distances <= MAXIMUM_AIR_DISTANCES;
}

void finding(const std::string& what)
{
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void runRequest(const std::string& algorithm, const google::protobuf::Message& request,
                const google::protobuf::Message& resultPrototype)
{
    const std::unique_ptr<google::protobuf::Message> result(resultPrototype.New());
    const std::string requestFile = inWorkFolder("request.bin");
    const std::string resultFile = inWorkFolder("result.pb");
    std::error_code ignored;
    std::filesystem::remove(resultFile, ignored);
    std::filesystem::remove(resultFile + ".bin", ignored);
    if (!contracts::writeMessageToFile(requestFile, request))
        finding("cannot write the request file " + requestFile);

    const int exitCode =
        runAlgorithm(algorithm, requestFile, resultFile, [] { return std::make_unique<SampleDataReadOnce>(); });
    const bool resultLeft = std::filesystem::exists(resultFile, ignored);
    switch (exitCode) {
    case exit_code::SUCCESS:
        if (contracts::readMessageFromFile(resultFile, *result, REQUEST_FILE_BYTES_LIMIT) != contracts::ReadResult::Ok ||
            !result->IsInitialized())
            finding(algorithm + " succeeded, but its result file does not read back whole");
        break;
    case exit_code::CALCULATION_FAILED:
    case exit_code::REQUEST_INVALID:
        if (resultLeft)
            finding(algorithm + " failed with " + std::to_string(exitCode) + ", but left a result file");
        break;
    default:
        finding(algorithm + " ended with the exit code " + std::to_string(exitCode));
    }
}

void initialise()
{
    // A failed contract check ends the process through a breakpoint; libFuzzer records aborts.
    struct sigaction action {};
    action.sa_handler = abortOnTrap;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTRAP, &action, nullptr);
    // Protobuf's complaints about strings that are not UTF-8 would drown everything else.
    google::protobuf::SetLogHandler(nullptr);

    std::string pattern = (std::filesystem::temp_directory_path() / "ppb-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        finding("cannot make a working folder");
    workFolder() = pattern;
    std::atexit(removeWorkFolder);
}

bool parseRequest(const std::uint8_t* data, std::size_t size, google::protobuf::Message& request)
{
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    return contracts::readMessageFromStream(input, request, REQUEST_FILE_BYTES_LIMIT) == contracts::ReadResult::Ok;
}

}  // namespace request_fuzzing
