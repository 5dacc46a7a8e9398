// Protobuf's headers come before the contract checks that the sample data's headers bring in.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/RequestRunner.h"

#include "tools/fuzz/RequestFuzzing.h"

#include "ProtonPencilBeam/AlgorithmNames.h"
#include "ProtonPencilBeam/AlgorithmRuns.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "tools/request_builder/SpotDoseFile.h"

#include <google/protobuf/stubs/logging.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace request_fuzzing {
namespace {

// The choice byte: the top three bits give the form of the input (0 byte-level, 1 to 7
// structured, 5 to 7 of them on several threads).
constexpr unsigned FORM_SHIFT = 5;
// Structured inputs take forms 1 to 7. withFormDrawnAnew maps any number onto this range, and
// fuzzOneInput treats every nonzero form as an edit script.
constexpr unsigned STRUCTURED_FORMS = 7;
// Forms from 5 upward run on SEVERAL_THREADS threads. choiceByte writes 5 for any threaded
// structured choice and 1 for a single-threaded one, so forms 2 to 4 and 6 to 7 come back only
// through withFormDrawnAnew.
constexpr unsigned FIRST_THREADED_FORM = 5;
constexpr unsigned INDICES_IN_FILE_BIT = 0x10;
// Bit 3 counts only for a byte-level input. choiceOf and choiceByte both drop it when the form is
// nonzero.
constexpr unsigned OWN_PATHS_BIT = 0x08;
// The algorithm bits are an index, taken modulo the kind's number of runs in fuzzOneInput. For
// example, 6 with the four dose runs picks index 2.
constexpr unsigned ALGORITHM_BITS = 0x07;
constexpr int SEVERAL_THREADS = 4;

// A function-local static, so it exists before initialise assigns it and is still there when
// removeWorkFolder runs at exit. It stays empty until initialise.
std::string& workFolder()
{
    static std::string folder;
    return folder;
}

// Registered with atexit by initialise. The error_code overload does not throw, so a folder that
// is already gone ends the process quietly.
void removeWorkFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(workFolder(), ignored);
}

// Plain concatenation, which relies on initialise having set the folder first.
std::string inWorkFolder(const std::string& name)
{
    return workFolder() + "/" + name;
}

// Extents below 1 count as 1: validation refuses them before anything is computed.
double voxelCount(const contract::UniformPointGrid& grid)
{
    // An absent grid reads as protobuf's default, with extents 0, so it counts as 1 voxel.
    const auto& size = grid.gridsize();
    // Computed in double so that large extents do not overflow an int product. Example: extents 0,
    // 5, 3 give 1 * 5 * 3 = 15.
    return std::max(1.0, double(size.x())) * std::max(1.0, double(size.y())) * std::max(1.0, double(size.z()));
}

// An absent patient model yields the default grid and so a count of 1, which passes this cap.
bool patientWithinCaps(const contract::PatientMaterialModel& patient)
{
    return voxelCount(patient.discretepatientmaterialmodel().uniformpointgrid()) <= MAXIMUM_VOXELS;
}

// The farthest a voxel centre of the grid lies from the point, mm.
double reachFrom(const contract::Point& point, const contract::UniformPointGrid& grid)
{
    // The x spacing serves every axis here, with its sign dropped.
    const double spacing = std::abs(grid.gridspacing().x());
    double squared = 0.0;
    const double first[3] = {grid.firstpoint().x(), grid.firstpoint().y(), grid.firstpoint().z()};
    const double centre[3] = {point.x(), point.y(), point.z()};
    const int extents[3] = {grid.gridsize().x(), grid.gridsize().y(), grid.gridsize().z()};
    for (int axis = 0; axis < 3; ++axis) {
        // The last centre along the axis. An extent below 1 collapses to the first point. Example:
        // first 0, extent 11, spacing 2 gives last 20.
        const double last = first[axis] + std::max(0, extents[axis] - 1) * spacing;
        // The nearer end cannot be farther than the other. For a centre at 5 and a span of 0 to 20
        // this gives 15.
        const double farthest = std::max(std::abs(first[axis] - centre[axis]), std::abs(last - centre[axis]));
        squared += farthest * farthest;
    }
    // The norm of the per-axis maxima is the distance to the farthest corner. Example: 12, 4 and 3
    // give sqrt(169) = 13.
    return std::sqrt(squared);
}

// The spot's squared spread is a parabola in the distance from its moments' plane, so its largest
// value over the planes within reach of the isocentre lies at one of the two ends.
bool spotWithinCaps(const contract::FermiEygesMoments& moments, double reach)
{
    // Second moment carried over a drift d: r² + 2·rθ·d + θ²·d². Example: radiussquare 4,
    // radiustheta 0, thetasquared 0.01 at d = 100 gives 4 + 100 = 104.
    const auto spread = [&moments](double drift) {
        return moments.radiussquare() + 2 * moments.radiustheta() * drift + moments.thetasquared() * drift * drift;
    };
    const double plane = moments.definitionplane();
    // Both ends are tried because the vertex of the parabola can lie between them. With the
    // numbers above and a plane at 0 with reach 100, both ends give 104.
    const double widest = std::max(spread(plane + reach), spread(plane - reach));
    // The sigma cap is compared squared, so no square root is taken. The definition plane itself
    // must also lie within its own cap.
    return widest <= MAXIMUM_SPOT_SIGMA * MAXIMUM_SPOT_SIGMA && std::abs(plane) <= MAXIMUM_DEFINITION_PLANE;
}

// Only a machine that already names a depth-dose location gets the sample one, so a missing
// location still reaches validation as missing.
template <typename Machines>
void useSampleMachines(Machines& machines)
{
    for (auto& machine : machines) {
        // has_ is checked so that a machine without a location is not given one.
        if (machine.has_iddlocation())
            machine.set_iddlocation(sampleData().iddLocation);
    }
}

// The reference is replaced only where both the material table and its reference are present.
void useSamplePatient(contract::PatientMaterialModel& patient)
{
    if (patient.has_materialtable() && patient.materialtable().has_densitytomaterialreference())
        patient.mutable_materialtable()->set_densitytomaterialreference(sampleData().densityToMaterial);
}

// Shared by the two search kinds, which both have settings, patientmaterialmodel and
// protontreatmentmachines fields.
template <typename Request>
void useSampleDataOfSearch(Request& request)
{
    if (request.has_settings() && request.settings().has_materialdatalocation())
        request.mutable_settings()->set_materialdatalocation(sampleData().materialDataLocation);
    if (request.has_patientmaterialmodel())
        useSamplePatient(*request.mutable_patientmaterialmodel());
    // Unconditional, because a repeated field has no presence. An empty machine list leaves
    // nothing to change.
    useSampleMachines(*request.mutable_protontreatmentmachines());
}

// What the converters of the current run were asked for: the spots that went on to the spot-dose
// algorithm and the range shifters put into beams. The spot loop's workers count at once.
std::atomic<int> spotsToAlgorithm{0};
// Reset by runRequest before each run and read after it. A count is made only when the converter
// actually returned a range shifter.
std::atomic<int> rangeShiftersInBeams{0};

// The converter of the program, except that the sample data's material tables and the depth-dose
// curves of the sample and the high-energy machine are read once per process: reading them is
// most of the time of a small request, and they never change while the fuzzer runs. A request that
// keeps its own paths reads them as the program does. It counts what the run reached.
class SampleDataReadOnce : public ProtonPencilBeamConverter {
public:
    // The cache applies only with the sample material location, because the cached sets were built
    // with it. Each of the two known depth-dose locations has its own static, initialised once
    // even under concurrent first calls, and each call returns a copy of that static set.
    radio_therapy::MeasuredIddSet createMeasuredIddSet(const std::string& iddLocation,
                                                       const std::string& materialDataLocation) const override
    {
        if (materialDataLocation != sampleData().materialDataLocation)
            return ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
        if (iddLocation == sampleData().iddLocation) {
            static const radio_therapy::MeasuredIddSet set =
                ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
            return set;
        }
        // The high-energy machine gets its own static, so requests that switch between the two
        // machines never re-read either one.
        if (iddLocation == request_edits::highEnergyMachineLocation()) {
            static const radio_therapy::MeasuredIddSet set =
                ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
            return set;
        }
        // Any other location is read afresh on every call.
        return ProtonPencilBeamConverter::createMeasuredIddSet(iddLocation, materialDataLocation);
    }

    // Called for each spot right before the spot-dose algorithm takes it.
    proton_spot_base::SpotId createSpotId(const contract::IonBeam& ionBeam, const contract::ControlPoint& controlPoint,
                                          const contract::ScanSpotPosition& scanSpot) const override
    {
        // runRequest turns a nonzero count into outcome.reached: at least one spot got as far as
        // the algorithm.
        ++spotsToAlgorithm;
        return ProtonPencilBeamConverter::createSpotId(ionBeam, controlPoint, scanSpot);
    }

    std::shared_ptr<radio_therapy::RangeShifter> createRangeShifter(
        const contract::ProtonTreatmentMachine& machine, const std::string& rangeShifterId,
        const physics::material::MaterialPropertiesTable& materialTable) const override
    {
        // A null range shifter is passed through uncounted.
        auto rangeShifter = ProtonPencilBeamConverter::createRangeShifter(machine, rangeShifterId, materialTable);
        if (rangeShifter)
            ++rangeShiftersInBeams;
        return rangeShifter;
    }

    // With the sample location, every run shares the one table made on the first call. Other
    // locations build a new table each time.
    std::shared_ptr<const physics::material::MaterialPropertiesTable> createMaterialPropertiesTable(
        const std::string& materialDataLocation) const override
    {
        if (materialDataLocation != sampleData().materialDataLocation)
            return ProtonPencilBeamConverter::createMaterialPropertiesTable(materialDataLocation);
        static const auto table = ProtonPencilBeamConverter::createMaterialPropertiesTable(materialDataLocation);
        return table;
    }
};

// SIGTRAP handler installed by initialise. abort raises SIGABRT, which libFuzzer records as a
// crash.
void abortOnTrap(int)
{
    std::abort();
}

// The first float or double field of the message, its sub-messages included, that holds a value
// which is not finite, as a path of field names; empty when there is none.
std::string nonFiniteField(const google::protobuf::Message& message)
{
    using google::protobuf::FieldDescriptor;
    // ListFields lists only set singular fields and non-empty repeated ones, so default values are
    // never inspected.
    const google::protobuf::Reflection& reflection = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection.ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        // A singular field is visited once, with i unused.
        const int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            const bool repeated = field->is_repeated();
            std::string inner;
            double value = 0.0;
            switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_FLOAT:
                value = repeated ? reflection.GetRepeatedFloat(message, field, i) : reflection.GetFloat(message, field);
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                value =
                    repeated ? reflection.GetRepeatedDouble(message, field, i) : reflection.GetDouble(message, field);
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Recursion into a sub-message. Its path comes back prefixed with this field's
                // name and index, for example "a[2].b = inf".
                inner = nonFiniteField(repeated ? reflection.GetRepeatedMessage(message, field, i)
                                                : reflection.GetMessage(message, field));
                if (!inner.empty())
                    return field->name() + (repeated ? "[" + std::to_string(i) + "]" : "") + "." + inner;
                // The sub-message was clean, so the finite check below does not apply to it.
                continue;
            default:
                continue;
            }
            // A float widened to double keeps its infinity or NaN, so one test serves both types.
            if (!std::isfinite(value))
                return field->name() + (repeated ? "[" + std::to_string(i) + "]" : "") + " = " + std::to_string(value);
        }
    }
    return {};
}

// The checks of a spot-dose run's spot-dose file, which the result names.
bool checkSpotDoseFile(const std::string& algorithm, const std::string& file, const contract::ProtonSpotDoses& result)
{
    // A zeroed buffer with one entry per voxel of the result's grid, at least 1 per axis, handed
    // to accumulateSpotDoseFile.
    std::vector<double> beamDose(static_cast<std::size_t>(voxelCount(result.relativespotdoses().uniformpointgrid())),
                                 0.0);
    result_summary::SpotDoseFileContents contents;
    try {
        contents = result_summary::accumulateSpotDoseFile(file, beamDose);
    } catch (const std::exception& error) {
        // finding aborts, so the default contents are never used after a throw.
        finding(algorithm + " succeeded, but its spot-dose file does not read back whole: " + error.what());
    }
    if (contents.nonFiniteWeights > 0 || contents.nonFiniteDoses > 0)
        finding(algorithm + " succeeded, but its spot-dose file holds " + std::to_string(contents.nonFiniteWeights) +
                " spot weights and " + std::to_string(contents.nonFiniteDoses) + " doses that are not finite");
    // The run counts as having found something when the file held at least one entry.
    return contents.entries > 0;
}

// Whether the request kind's algorithm ran, and found something, in a successful run.
void describe(const google::protobuf::Message& request, const google::protobuf::Message& result,
              const std::string& resultFile, const std::string& algorithm, RunOutcome& outcome)
{
    // The case is chosen by the result's dynamic type, except for air scattering, which is chosen
    // by the request. For the two dose kinds, reached stays as runRequest set it from the spot
    // count.
    if (const auto* spotDoses = dynamic_cast<const contract::ProtonSpotDoses*>(&result)) {
        // The spot-dose file sits beside the result file, under its name plus ".bin".
        outcome.found = checkSpotDoseFile(algorithm, resultFile + ".bin", *spotDoses);
    } else if (const auto* beamDoses = dynamic_cast<const contract::ProtonBeamDoses*>(&result)) {
        const auto& values = beamDoses->relativebeamdoses().relativebeamdosevalues().value();
        // Found when any beam-dose value is nonzero.
        outcome.found = std::any_of(values.begin(), values.end(), [](float dose) { return dose != 0; });
    } else if (const auto* peaks = dynamic_cast<const contract::BraggPeakPositionForEnergyResult*>(&result)) {
        for (const auto& entry : peaks->cpindexandpeakandtailpositions()) {
            // Reached when any control-point entry lists positions. Found when any of those
            // positions has a Bragg peak.
            outcome.reached = outcome.reached || entry.peakandtailpositions_size() > 0;
            for (const auto& position : entry.peakandtailpositions())
                outcome.found = outcome.found || position.has_braggpeak();
        }
    } else if (const auto* energies = dynamic_cast<const contract::EnergyForBraggPeakPositionResult*>(&result)) {
        // Any successful energy search counts as reached. Found needs an energy other than -1.
        outcome.reached = true;
        outcome.found = std::any_of(energies->energies().begin(), energies->energies().end(),
                                    [](float energy) { return energy != -1.0f; });
    } else if (const auto* air = dynamic_cast<const contract::AirScatteringRequest*>(&request)) {
        // The engine's scattering runs for an entry of a positive energy with a distance of at least 0.
        for (const auto& entry : air->energiesanddistances()) {
            const auto& distances = entry.distances();
            // Example: energy 100 with distances -5 and 3 has a maximum of 3, so it is reached. An
            // energy of 0 never is.
            outcome.reached = outcome.reached || (entry.energy() > 0 && !distances.empty() &&
                                                  *std::max_element(distances.begin(), distances.end()) >= 0);
        }
        // The air run table pairs this request with AirScatteringResult, so the reference cast
        // matches the result that runRequest made.
        const auto& sigmas = dynamic_cast<const contract::AirScatteringResult&>(result).idsandsigmas();
        for (const auto& entry : sigmas)
            outcome.found = outcome.found || std::any_of(entry.sigmas().begin(), entry.sigmas().end(),
                                                         [](double sigma) { return sigma > 0; });
    }
}

// ---- Statistics ----

constexpr int STATISTICS_PERIOD = 64;

// Keeps counts in memory and writes them every STATISTICS_PERIOD counts and once more at exit.
// When PPB_FUZZ_STATS is unset, it does nothing.
class Statistics {
public:
    // Never destroyed: it writes its counts from an exit handler.
    static Statistics& instance()
    {
        // Allocated on the heap and never deleted, so the atexit handler can still reach it after
        // static objects are destroyed.
        static Statistics* statistics = new Statistics;
        return *statistics;
    }

    void count(const std::string& key)
    {
        // With no folder configured, counting is off and nothing is kept.
        if (m_folder.empty())
            return;
        ++m_counts[key];
        // Writes on the 64th, 128th and later counts. write resets the counter to zero.
        if (++m_sinceWritten >= STATISTICS_PERIOD)
            write();
    }

    void write()
    {
        if (m_folder.empty() || m_counts.empty())
            return;
        // One file per process id, so several fuzzing processes writing into the same folder never
        // share a file.
        const std::string file = m_folder + "/stats-" + std::to_string(::getpid()) + ".txt";
        {
            // The counts go to a ".part" file, and the stream closes at the end of the block
            // before the rename. A reader summing the folder therefore sees either the old or the
            // new complete file.
            std::ofstream out(file + ".part");
            for (const auto& [key, count] : m_counts)
                out << count << ' ' << key << '\n';
        }
        std::error_code ignored;
        // When the rename fails, the old file stays and the ".part" file remains beside it.
        std::filesystem::rename(file + ".part", file, ignored);
        m_sinceWritten = 0;
    }

private:
    Statistics()
    {
        // The environment is read only once, at the first instance() call.
        if (const char* folder = std::getenv("PPB_FUZZ_STATS")) {
            m_folder = folder;
            std::error_code ignored;
            std::filesystem::create_directories(m_folder, ignored);
            // A lambda without captures converts to the function pointer that atexit takes.
            std::atexit([] { instance().write(); });
        }
    }

    std::string m_folder;
    // Being a std::map, the counts are written sorted by key.
    std::map<std::string, long> m_counts;
    int m_sinceWritten = 0;
};

// The first machine with the id decides. A location equal to the high-energy machine's gives
// "high", any other location gives "sample", and no match gives "-".
template <typename Machines>
std::string machineNamed(const Machines& machines, const std::string& id)
{
    for (const auto& machine : machines) {
        if (machine.treatmentmachineid() == id)
            return machine.iddlocation() == request_edits::highEnergyMachineLocation() ? "high" : "sample";
    }
    return "-";
}

}  // namespace

// Example: 0xB6 has form 5, so it is an edit script on 4 threads. Bit 4 is set, so indicesInFile
// is true. Bit 3 is clear, and the algorithm is 6. ownPaths would be dropped anyway because the
// input is structured.
Choice choiceOf(std::uint8_t byte)
{
    const unsigned form = byte >> FORM_SHIFT;
    // Aggregate order: algorithm, ownPaths (settled just below), then indicesInFile.
    Choice choice{byte & ALGORITHM_BITS, false, (byte & INDICES_IN_FILE_BIT) != 0};
    choice.edits = form != 0;
    choice.ownPaths = !choice.edits && (byte & OWN_PATHS_BIT) != 0;
    choice.threads = form >= FIRST_THREADED_FORM ? SEVERAL_THREADS : 1;
    return choice;
}

// Not an exact inverse of choiceOf. Forms 2 to 4 come back as 1, forms 6 and 7 as 5, and ownPaths
// is dropped for edits. Example: edits on 4 threads with algorithm 2 give 0xA2.
std::uint8_t choiceByte(const Choice& choice)
{
    const unsigned form = !choice.edits ? 0 : choice.threads > 1 ? FIRST_THREADED_FORM : 1;
    return static_cast<std::uint8_t>((choice.algorithm & ALGORITHM_BITS) | form << FORM_SHIFT |
                                     (choice.indicesInFile ? INDICES_IN_FILE_BIT : 0) |
                                     (choice.ownPaths && !choice.edits ? OWN_PATHS_BIT : 0));
}

// Keeps the low five bits. Example: number 9 gives form 1 + 9 % 7 = 3, a single-threaded
// structured form.
std::uint8_t withFormDrawnAnew(std::uint8_t byte, unsigned number)
{
    if (byte >> FORM_SHIFT == 0)
        return byte;
    // Form 0 never comes out of this, so a structured input stays structured.
    const unsigned form = 1 + number % STRUCTURED_FORMS;
    return static_cast<std::uint8_t>((byte & ((1u << FORM_SHIFT) - 1)) | form << FORM_SHIFT);
}

// The key holds nine space-separated words, for example "dose edits ALG 4 sample exit0 1 0 1",
// with the three flags written as '0' or '1'.
void countInput(const std::string& kind, const Choice& choice, const std::string& algorithm, const std::string& machine,
                const std::string& outcome, const RunOutcome& run)
{
    Statistics::instance().count(kind + ' ' + (choice.edits ? "edits" : "bytes") + ' ' + algorithm + ' ' +
                                 std::to_string(choice.threads) + ' ' + machine + ' ' + outcome + ' ' +
                                 (run.reached ? '1' : '0') + ' ' + (run.rangeShifter ? '1' : '0') + ' ' +
                                 (run.found ? '1' : '0'));
}

// Only the first beam's machine is named, so a plan that mixes machines counts under that beam's
// machine.
std::string machineOf(const contract::ProtonPencilBeamDoseRequest& request)
{
    const auto& beams = request.ionradiationset().ionbeams();
    return beams.empty() ? "-" : machineNamed(request.protontreatmentmachines(), beams.Get(0).treatmentmachineid());
}

std::string machineOf(const contract::BraggPeakPositionForEnergyRequest& request)
{
    return machineNamed(request.protontreatmentmachines(), request.ionbeam().treatmentmachineid());
}

std::string machineOf(const contract::EnergyForBraggPeakPositionRequest& request)
{
    return machineNamed(request.protontreatmentmachines(), request.ionbeam().treatmentmachineid());
}

std::string machineOf(const contract::AirScatteringRequest&)
{
    return "-";
}

// The order matters: the choice's algorithm bits index this list modulo its size. The result
// prototypes are default instances that live as long as the program, and runRequest calls New on
// them.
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

// Built on the first call from the directory compiled in as PPB_SAMPLE_DATA_DIR, then shared.
const example_requests::SampleData& sampleData()
{
    static const example_requests::SampleData data = example_requests::sampleDataUnder(PPB_SAMPLE_DATA_DIR);
    return data;
}

// A dose request keeps its material location under protonpencilbeamsettings rather than settings,
// so it cannot use the search template.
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

// An air-scattering request carries only the material location to replace.
void useSampleData(contract::AirScatteringRequest& request)
{
    if (request.has_materialdatalocation())
        request.set_materialdatalocation(sampleData().materialDataLocation);
}

// Each input overwrites the same indices.bin, so only the current input's densities are in the
// working folder.
void moveIndicesToFile(contract::PatientMaterialModel& patient)
{
    auto& indices = *patient.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices();
    // Nothing moves when the densities are already referenced or when there are none, so an empty
    // list never becomes a reference to an empty file.
    if (indices.has_reference() || indices.value_size() == 0)
        return;
    const std::string file = inWorkFolder("indices.bin");
    contract::ContinuousMediaIndices inFile;
    *inFile.mutable_value() = indices.value();
    // finding aborts, so the request is never left pointing at a file that was not written.
    if (!contracts::writeMessageToFile(file, inFile))
        finding("cannot write the continuous media indices file " + file);
    // The values are cleared before the reference is set, so the request carries the densities in
    // one place only.
    indices.clear_value();
    indices.set_reference(file);
}

// The checks run in order: patient grid, own dose grid, then every spot, returning false at the
// first spot over a cap. The control-point and spot totals are compared last.
bool withinCaps(const contract::ProtonPencilBeamDoseRequest& request)
{
    const auto& patientGrid = request.patientmaterialmodel().discretepatientmaterialmodel().uniformpointgrid();
    if (!patientWithinCaps(request.patientmaterialmodel()))
        return false;
    const bool ownDoseGrid = request.dosegrid().has_uniformpointgrid();
    if (ownDoseGrid && voxelCount(request.dosegrid().uniformpointgrid()) > MAXIMUM_VOXELS)
        return false;
    int controlPoints = 0;
    int spots = 0;
    for (const auto& beam : request.ionradiationset().ionbeams()) {
        controlPoints += beam.controlpoints_size();
        for (const auto& controlPoint : beam.controlpoints()) {
            spots += controlPoint.scanspotpositions_size();
            const auto& isocentre = controlPoint.isocenterposition();
            // The reach covers both grids when the request has its own dose grid, so the spread
            // check holds wherever dose could be computed.
            const double reach = std::max(reachFrom(isocentre, patientGrid),
                                          ownDoseGrid ? reachFrom(isocentre, request.dosegrid().uniformpointgrid()) : 0.0);
            for (const auto& spot : controlPoint.scanspotpositions()) {
                if (!spotWithinCaps(spot.fermieygesmomentsx(), reach) ||
                    !spotWithinCaps(spot.fermieygesmomentsy(), reach))
                    return false;
            }
        }
    }
    // The totals are summed over all beams, so many small beams can still exceed the caps.
    return controlPoints <= MAXIMUM_CONTROL_POINTS && spots <= MAXIMUM_DOSE_SPOTS;
}

// The Bragg search caps the patient, the control points and the total spots of its single beam.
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

// The air request is capped only by its number of energies and its total number of distances.
bool withinCaps(const contract::AirScatteringRequest& request)
{
    int distances = 0;
    for (const auto& entry : request.energiesanddistances())
        distances += entry.distances_size();
    return request.energiesanddistances_size() <= MAXIMUM_AIR_ENERGIES && distances <= MAXIMUM_AIR_DISTANCES;
}

void finding(const std::string& what)
{
    // Flushed before aborting so that the message reaches the log ahead of the crash report.
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

RunOutcome runRequest(const std::string& algorithm, const google::protobuf::Message& request,
                      const google::protobuf::Message& resultPrototype, int threads)
{
    // A fresh message of the run's result type, owned here.
    const std::unique_ptr<google::protobuf::Message> result(resultPrototype.New());
    const std::string requestFile = inWorkFolder("request.bin");
    const std::string resultFile = inWorkFolder("result.pb");
    std::error_code ignored;
    // Result files of the previous input are removed, so the existence check below refers to this
    // run alone.
    std::filesystem::remove(resultFile, ignored);
    std::filesystem::remove(resultFile + ".bin", ignored);
    if (!contracts::writeMessageToFile(requestFile, request))
        finding("cannot write the request file " + requestFile);

    // Sets the thread count for the parallel regions that this thread starts next.
    omp_set_num_threads(threads);
    // The counters are reset so that they measure only this run.
    spotsToAlgorithm = 0;
    rangeShiftersInBeams = 0;
    RunOutcome outcome;
    const int exitCode =
        runAlgorithm(algorithm, requestFile, resultFile, [] { return std::make_unique<SampleDataReadOnce>(); });
    outcome.exitCode = exitCode;
    // describe may override this value for the kinds that have no spot loop.
    outcome.reached = spotsToAlgorithm > 0;
    // The error_code overload does not throw.
    const bool resultLeft = std::filesystem::exists(resultFile, ignored);
    switch (exitCode) {
    case exit_code::SUCCESS:
        // Read with the same byte limit as a request. IsInitialized also requires every required
        // field to be present.
        if (contracts::readMessageFromFile(resultFile, *result, REQUEST_FILE_BYTES_LIMIT) != contracts::ReadResult::Ok ||
            !result->IsInitialized())
            finding(algorithm + " succeeded, but its result file does not read back whole");
        if (const std::string field = nonFiniteField(*result); !field.empty())
            finding(algorithm + " succeeded, but its result holds a number that is not finite: " + field);
        describe(request, *result, resultFile, algorithm, outcome);
        break;
    case exit_code::CALCULATION_FAILED:
    case exit_code::REQUEST_INVALID:
        // A failed or refused run must leave no result behind.
        if (resultLeft)
            finding(algorithm + " failed with " + std::to_string(exitCode) + ", but left a result file");
        break;
    default:
        // Any exit code other than these three is a finding, and finding aborts.
        finding(algorithm + " ended with the exit code " + std::to_string(exitCode));
    }
    // A range shifter counts only when the algorithm was reached, so a converter call on a request
    // that failed earlier is not counted.
    outcome.rangeShifter = outcome.reached && rangeShiftersInBeams > 0;
    return outcome;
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

    // mkdtemp replaces the XXXXXX in place, which works because std::string::data() is writable
    // since C++17.
    std::string pattern = (std::filesystem::temp_directory_path() / "ppb-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        finding("cannot make a working folder");
    workFolder() = pattern;
    // The working folder is removed when the process exits normally. An abort bypasses atexit
    // handlers, so a finding leaves the folder behind.
    std::atexit(removeWorkFolder);
}

bool parseRequest(const std::uint8_t* data, std::size_t size, google::protobuf::Message& request)
{
    // The bytes are copied into a string stream so that the same stream reader and limit as the
    // request runner apply.
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    return contracts::readMessageFromStream(input, request, REQUEST_FILE_BYTES_LIMIT) == contracts::ReadResult::Ok;
}

}  // namespace request_fuzzing
