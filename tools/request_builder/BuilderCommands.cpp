#include "tools/request_builder/BuilderCommands.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "platform/EscapedText.h"
#include "tools/request_builder/ExampleRequests.h"
#include "tools/request_builder/ProcessLauncher.h"
#include "tools/request_builder/ResultSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace request_builder {

namespace {

using namespace example_requests;

const char* const USAGE = R"(usage:
  request_builder dose OUT [--phantom water|heterogeneous] [--voxel MM] [--level N]
                           [--field-size MM] [--spot-spacing MM] [--layers N] [--data DIR]
  request_builder dose OUT --single-spot [--phantom water|heterogeneous] [--voxel MM] [--level N]
                           [--data DIR]
  request_builder bragg OUT [--phantom water|heterogeneous] [--voxel MM] [--layers N] [--data DIR]
  request_builder energy OUT [--phantom water|heterogeneous] [--voxel MM] [--data DIR]
  request_builder air OUT [--data DIR]
      write a request of that kind over the sample data (--data DIR, default the repository's data/)
  request_builder launch [--log FILE] -- PROGRAM [ARGUMENT...]
      run PROGRAM and print "exit=C signal=S seconds=T peak_rss_mb=M"
  request_builder summary ALGORITHM WORKDIR REQUEST RESULT [--exit-code C] [--signal S]
                          [--seconds T] [--log FILE] [--label TEXT] [--header]
                          [--compare RESULT [--compare-label TEXT]]
      print what the run's result holds (the program's arguments after its name);
      --compare adds the distal 80 % depth of another dose result of the same algorithm
  request_builder summary --header
      print the header of the summary lines
  request_builder --help | -h
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options each mode takes, valued and flags. An option of another mode is named as such
// when it is refused.
struct ModeOptions {
    std::vector<std::string> valued;
    std::vector<std::string> flags;
};

const std::map<std::string, ModeOptions>& modeOptions()
{
    static const std::map<std::string, ModeOptions> modes = {
        {"dose",
         {{"--data", "--phantom", "--voxel", "--level", "--field-size", "--spot-spacing", "--layers"},
          {"--single-spot"}}},
        {"bragg", {{"--data", "--phantom", "--voxel", "--layers"}, {}}},
        {"energy", {{"--data", "--phantom", "--voxel"}, {}}},
        {"air", {{"--data"}, {}}},
        {"launch", {{"--log"}, {}}},
        {"summary",
         {{"--exit-code", "--signal", "--seconds", "--log", "--label", "--compare", "--compare-label"},
          {"--header"}}},
    };
    return modes;
}

bool among(const std::vector<std::string>& names, const std::string& word)
{
    return std::find(names.begin(), names.end(), word) != names.end();
}

bool isOptionOfAnyMode(const std::string& word)
{
    for (const auto& mode : modeOptions())
        if (among(mode.second.valued, word) || among(mode.second.flags, word))
            return true;
    return false;
}

bool isHelp(const std::string& word) { return word == "--help" || word == "-h"; }

// Positional arguments, "--name value" options and flags (options without a value).
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    Arguments(const std::string& mode, const std::vector<std::string>& words)
    {
        const ModeOptions& accepted = modeOptions().at(mode);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.rfind("--", 0) != 0)
                positional.push_back(word);
            else if (among(accepted.flags, word))
                options[word] = "";
            else if (!among(accepted.valued, word))
                throw UsageError(isOptionOfAnyMode(word) ? mode + " takes no " + word : "unknown option " + word);
            else if (i + 1 < words.size())
                options[word] = words[++i];
            else
                throw UsageError(word + " needs a value");
        }
    }
    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string text(const std::string& name, const std::string& otherwise) const
    {
        const auto found = options.find(name);
        return found == options.end() ? otherwise : found->second;
    }
    double number(const std::string& name, double otherwise) const
    {
        const auto found = options.find(name);
        if (found == options.end())
            return otherwise;
        std::size_t used = 0;
        double value = 0.0;
        try {
            value = std::stod(found->second, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != found->second.size())
            throw UsageError(name + " needs a number, not " + platform::quotedText(found->second));
        return value;
    }
    int integer(const std::string& name, int otherwise) const
    {
        const double value = number(name, otherwise);
        if (!(std::abs(value) < 1e9) || value != std::trunc(value))
            throw UsageError(name + " needs a whole number");
        return static_cast<int>(value);
    }
    void expectPositional(std::size_t count) const
    {
        if (positional.size() != count)
            throw UsageError("expected " + std::to_string(count) + " arguments, got " +
                             std::to_string(positional.size()));
    }
    // Refuses every option of the list that was given, saying why it does not apply.
    void refuse(const std::vector<std::string>& names, const std::string& reason) const
    {
        for (const auto& name : names)
            if (has(name))
                throw UsageError(reason + ": it takes no " + name);
    }
};

PatientOptions patientOptions(const Arguments& arguments)
{
    PatientOptions patient;
    const std::string phantom = arguments.text("--phantom", "water");
    if (phantom == "heterogeneous")
        patient.phantom = Phantom::Heterogeneous;
    else if (phantom != "water")
        throw UsageError("--phantom is water or heterogeneous");
    patient.voxelSize = arguments.number("--voxel", patient.voxelSize);
    if (!(patient.voxelSize >= 0.5 && patient.voxelSize <= 20.0))
        throw UsageError("--voxel must be from 0.5 to 20 mm");
    return patient;
}

std::string patientText(const PatientOptions& patient)
{
    const BoxShape shape = boxShape(patient.voxelSize);
    std::ostringstream text;
    text << (patient.phantom == Phantom::WaterBox ? "water box" : "heterogeneous phantom") << " of " << shape.nx
         << " x " << shape.ny << " x " << shape.nz << " voxels of " << patient.voxelSize << " mm";
    return text.str();
}

class Builder {
public:
    Builder(const std::string& dataFolder, std::ostream& out) : m_dataFolder(dataFolder), m_out(out) {}

    int dispatch(const std::string& mode, const std::vector<std::string>& words)
    {
        if (mode == "launch")
            return launch(words);
        if (modeOptions().count(mode) == 0)
            throw UsageError("unknown mode " + mode);
        const Arguments arguments(mode, words);
        if (mode == "dose")
            return buildDose(arguments);
        if (mode == "bragg")
            return buildBraggPeak(arguments);
        if (mode == "energy")
            return buildEnergy(arguments);
        if (mode == "air")
            return buildAirScattering(arguments);
        return summary(arguments);
    }

private:
    SampleData sampleData(const Arguments& arguments) const
    {
        return sampleDataUnder(arguments.text("--data", m_dataFolder));
    }

    void write(const std::string& path, const google::protobuf::Message& request, const std::string& description)
    {
        if (!contracts::writeMessageToFile(path, request))
            throw std::runtime_error("cannot write " + path);
        m_out << path << ": " << description << "\n";
    }

    int buildDose(const Arguments& arguments)
    {
        arguments.expectPositional(1);
        DoseRequestOptions options;
        options.field.singleSpot = arguments.has("--single-spot");
        if (options.field.singleSpot)
            arguments.refuse({"--layers", "--field-size", "--spot-spacing"},
                             "--single-spot writes one spot in one layer");
        options.patient = patientOptions(arguments);
        options.decompositionLevel = arguments.integer("--level", options.decompositionLevel);
        options.field.fieldSize = arguments.number("--field-size", options.field.fieldSize);
        options.field.spotSpacing = arguments.number("--spot-spacing", options.field.spotSpacing);
        options.field.layers = arguments.integer("--layers", options.field.layers);
        if (options.field.layers < 1 || options.field.layers > 100)
            throw UsageError("--layers must be from 1 to 100");
        if (options.decompositionLevel < 0 || options.decompositionLevel > 5)
            throw UsageError("--level must be from 0 to 5");
        const auto request = doseRequest(sampleData(arguments), options);
        const auto& controlPoints = request.ionradiationset().ionbeams(0).controlpoints();
        std::ostringstream description;
        description << "pencil-beam dose, " << patientText(options.patient) << ", level "
                    << options.decompositionLevel << ", " << controlPoints.size()
                    << (controlPoints.size() == 1 ? " layer" : " layers") << " of "
                    << controlPoints[0].scanspotpositions_size()
                    << (controlPoints[0].scanspotpositions_size() == 1 ? " spot at" : " spots at");
        for (const auto& controlPoint : controlPoints)
            description << " " << controlPoint.nominalbeamenergy() << (controlPoint.has_rangeshifterid() ? " (+RS)" : "");
        description << " MeV";
        write(arguments.positional[0], request, description.str());
        return 0;
    }

    int buildBraggPeak(const Arguments& arguments)
    {
        arguments.expectPositional(1);
        const PatientOptions patient = patientOptions(arguments);
        const int layers = arguments.integer("--layers", FieldOptions().layers);
        if (layers < 1 || layers > 100)
            throw UsageError("--layers must be from 1 to 100");
        write(arguments.positional[0], braggPeakRequest(sampleData(arguments), patient, layers),
              "Bragg-peak position for " + std::to_string(layers) + " energies, " + patientText(patient));
        return 0;
    }

    int buildEnergy(const Arguments& arguments)
    {
        arguments.expectPositional(1);
        const PatientOptions patient = patientOptions(arguments);
        write(arguments.positional[0], energyRequest(sampleData(arguments), patient),
              "energy for " + std::to_string(energySearchDepths().size()) + " Bragg-peak positions, " +
                  patientText(patient));
        return 0;
    }

    int buildAirScattering(const Arguments& arguments)
    {
        arguments.expectPositional(1);
        const auto request = airScatteringRequest(sampleData(arguments));
        write(arguments.positional[0], request,
              "air scattering at " + std::to_string(request.energiesanddistances_size()) + " energies");
        return 0;
    }

    int launch(const std::vector<std::string>& words)
    {
        std::string logFile;
        std::size_t i = 0;
        for (; i < words.size() && words[i] != "--"; ++i) {
            if (words[i] == "--log" && i + 1 < words.size())
                logFile = words[++i];
            else
                throw UsageError("unknown launch option " + words[i]);
        }
        if (i + 1 >= words.size())
            throw UsageError("launch needs -- and a program");
        const auto outcome = process_launcher::launch(
            std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()), logFile);
        char line[128];
        std::snprintf(line, sizeof line, "exit=%d signal=%d seconds=%.3f peak_rss_mb=%.1f\n", outcome.exitCode,
                      outcome.signal, outcome.seconds, outcome.peakRssKb / 1024.0);
        m_out << line;
        return 0;
    }

    int summary(const Arguments& arguments)
    {
        if (arguments.has("--header")) {
            if (arguments.positional.empty()) {
                for (const auto& option : arguments.options)
                    if (option.first != "--header")
                        throw UsageError("summary --header alone prints the header: it takes no " + option.first);
            }
            m_out << result_summary::summaryHeader() << "\n";
            if (arguments.positional.empty())
                return 0;
        }
        arguments.expectPositional(4);
        if (!arguments.has("--compare"))
            arguments.refuse({"--compare-label"}, "a summary without --compare");
        result_summary::RunRecord run;
        run.algorithm = arguments.positional[0];
        run.workingDirectory = arguments.positional[1];
        run.requestFile = arguments.positional[2];
        run.resultFile = arguments.positional[3];
        run.label = arguments.text("--label", run.algorithm);
        run.exitCode = arguments.integer("--exit-code", 0);
        run.signal = arguments.integer("--signal", 0);
        if (arguments.has("--seconds"))
            run.seconds = arguments.number("--seconds", 0.0);
        if (arguments.has("--compare")) {
            if (!result_summary::isDoseAlgorithm(run.algorithm))
                throw UsageError("--compare is for the dose algorithms, not " + run.algorithm);
            run.compareResultFile = arguments.text("--compare", "");
            run.compareLabel = arguments.text("--compare-label", run.compareResultFile);
        }
        if (arguments.has("--log")) {
            std::ifstream log(arguments.text("--log", ""), std::ios::binary);
            std::ostringstream text;
            text << log.rdbuf();
            run.log = text.str();
        }
        const auto result = result_summary::summarizeRun(run);
        m_out << result.text;
        return result.ok ? 0 : 1;
    }

    std::string m_dataFolder;
    std::ostream& m_out;
};

// Whether the words ask for the usage: the mode itself, or any word of a mode, but for launch
// only the words before the program's own.
bool asksForHelp(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return false;
    if (isHelp(arguments[0]))
        return true;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[0] == "launch" && arguments[i] == "--")
            return false;
        if (isHelp(arguments[i]))
            return true;
    }
    return false;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const std::string& dataFolder, std::ostream& out,
        std::ostream& err)
{
    if (asksForHelp(arguments)) {
        out << USAGE;
        return 0;
    }
    if (arguments.empty()) {
        err << USAGE;
        return 2;
    }
    try {
        Builder builder(dataFolder, out);
        return builder.dispatch(arguments[0], std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    } catch (const UsageError& error) {
        err << "request_builder: " << error.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& error) {
        err << "request_builder: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace request_builder
