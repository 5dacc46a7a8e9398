/*
 * Builds the summary text of one run. resultDetails chooses a reader from the run's outcome and
 * algorithm. Each reader loads the request and result messages, and for spot-dose runs the
 * spot-dose file, then fills a Details with a headline, extra lines and an ok flag. summarizeRun
 * puts the label, exit code and time in front in the columns that summaryHeader names, and turns
 * any exception into a "cannot summarise" headline. For dose runs, centralAxisDose reduces the
 * dose grid to the voxel column through the isocentre and finds the maximum and the distal 80 %
 * depth of the deepest peak.
 */
#include "tools/request_builder/ResultSummary.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/AlgorithmNames.h"
#include "tools/request_builder/SpotDoseFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace result_summary {

namespace {

// Width of the label column in the header and in each first line.
constexpr int LABEL_WIDTH = 45;
// The size limit the engine itself reads requests with.
constexpr int MESSAGE_SIZE_LIMIT = 1000000000;

// Formats one number with a printf format; snprintf truncates rather than overruns the 64 bytes.
std::string printed(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Absolute paths are used as given and others are joined to the directory, e.g. "out/r.pb" in
// "/runs/a" becomes "/runs/a/out/r.pb".
std::string inDirectory(const std::string& directory, const std::string& file)
{
    const std::filesystem::path path(file);
    return path.is_absolute() ? file : (std::filesystem::path(directory) / path).string();
}

// Tells a file that cannot be opened apart from one that does not parse as this type; the second
// error names the type from its descriptor.
template <typename Message>
Message readMessage(const std::string& path)
{
    Message message;
    switch (contracts::readMessageFromFile(path, message, MESSAGE_SIZE_LIMIT)) {
    case contracts::ReadResult::Ok: return message;
    case contracts::ReadResult::CannotOpen: throw std::runtime_error("cannot open " + path);
    case contracts::ReadResult::CannotParse: break;
    }
    throw std::runtime_error("cannot parse " + path + " as " + Message::descriptor()->name());
}

// What one reader reports: the headline goes on the first line and each entry of lines below it,
// and any count mismatch turns ok false.
struct Details {
    std::string headline;
    std::vector<std::string> lines;
    bool ok = true;

    // Notes a result that holds another number of entries than the request asks for; returns
    // how many entries both have.
    int matchCounts(int results, int wanted, const std::string& resultName, const std::string& wantedName)
    {
        if (results != wanted) {
            ok = false;
            lines.push_back(std::to_string(results) + " " + resultName + " for " + std::to_string(wanted) + " " +
                            wantedName);
        }
        // Returning the smaller count keeps the caller's loop inside both repeated fields, e.g. 5
        // results for 4 control points notes the mismatch and walks 4.
        return std::min(results, wanted);
    }
};

template <typename Request, typename Result>
struct RequestAndResult {
    // Both paths resolve against the run's working directory; a missing or unparsable file throws
    // from here.
    explicit RequestAndResult(const RunRecord& run)
        : request(readMessage<Request>(inDirectory(run.workingDirectory, run.requestFile))),
          result(readMessage<Result>(inDirectory(run.workingDirectory, run.resultFile)))
    {
    }
    Request request;
    Result result;
};

// The DICOM y of the face of the patient grid through which a gantry-0 beam enters.
double entryFaceY(const contract::PatientMaterialModel& patient)
{
    const auto& grid = patient.discretepatientmaterialmodel().uniformpointgrid();
    // Half a voxel before the first voxel centre along y, with the x spacing standing for all axes
    // as in doseGridOf, e.g. first y -150 and spacing 2 give -151.
    return grid.firstpoint().y() - 0.5 * grid.gridspacing().x();
}

bool isSpotDoseRun(const std::string& algorithm)
{
    // These names give a ProtonSpotDoses result with a spot-dose file; the other dose names give
    // ProtonBeamDoses.
    return algorithm == PROTON_PENCIL_BEAM_ALGORITHM || algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE ||
           algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE;
}

// The dose of one result on its grid: spot doses weighted and summed, or the beam dose as given.
struct DoseOnGrid {
    DoseGrid grid{};
    std::vector<double> dose;
    long long spots = 0;  // spot identifications of a spot-dose result
    std::vector<std::string> notes;
    bool ok = true;
};

DoseOnGrid readDose(const std::string& algorithm, const std::string& workingDirectory, const std::string& resultFile)
{
    const std::string resultPath = inDirectory(workingDirectory, resultFile);
    DoseOnGrid read;
    if (isSpotDoseRun(algorithm)) {
        const auto result = readMessage<contract::ProtonSpotDoses>(resultPath);
        read.grid = doseGridOf(result.relativespotdoses().uniformpointgrid());
        // The dose starts at zero and collects each spot's weighted dose.
        read.dose.assign(read.grid.voxelCount(), 0.0);
        // The program writes the reference as it got the result name: relative to its working directory.
        const auto contents = accumulateSpotDoseFile(
            inDirectory(workingDirectory, result.relativespotdoses().relativedosevalues().reference()), read.dose);
        read.spots = result.spotidentifications_size();
        // A record-count mismatch makes the run not ok but still shows the summed dose; spots
        // without dose are only noted.
        if (contents.records != read.spots) {
            read.ok = false;
            read.notes.push_back("the spot-dose file holds " + std::to_string(contents.records) + " records for " +
                                 std::to_string(read.spots) + " spot identifications");
        }
        if (contents.emptyRecords > 0)
            read.notes.push_back(std::to_string(contents.emptyRecords) + " spots without dose");
        return read;
    }
    const auto result = readMessage<contract::ProtonBeamDoses>(resultPath);
    read.grid = doseGridOf(result.relativebeamdoses().uniformpointgrid());
    read.dose.assign(read.grid.voxelCount(), 0.0);
    const auto& values = result.relativebeamdoses().relativebeamdosevalues().value();
    // Without dose values the dose stays all zero; with them, their count must equal the grid's
    // voxel count.
    if (result.relativebeamdoses().has_relativebeamdosevalues()) {
        if (static_cast<std::size_t>(values.size()) != read.dose.size())
            throw std::runtime_error("the beam dose holds " + std::to_string(values.size()) +
                                     " values for a grid of " + std::to_string(read.dose.size()) + " voxels");
        std::copy(values.begin(), values.end(), read.dose.begin());
    }
    return read;
}

bool sameGrid(const DoseGrid& a, const DoseGrid& b)
{
    // Exact comparison of origin, spacing and size, the condition for comparing two results column
    // by column.
    return std::equal(a.first, a.first + 3, b.first) && a.spacing == b.spacing && std::equal(a.size, a.size + 3, b.size);
}

std::string distalText(const CentralAxisDose& axis)
{
    // The fallback covers a dose that never falls below 80 % of the deepest peak within the grid.
    return axis.distal80Depth ? "at " + printed("%.1f", *axis.distal80Depth) + " mm" : std::string("not within the grid");
}

Details doseDetails(const RunRecord& run)
{
    const auto request = readMessage<contract::ProtonPencilBeamDoseRequest>(
        inDirectory(run.workingDirectory, run.requestFile));
    const DoseOnGrid read = readDose(run.algorithm, run.workingDirectory, run.resultFile);
    Details details;
    details.ok = read.ok;
    details.lines = read.notes;
    // A spot-dose result counts its spot identifications; for a beam dose the spots are counted in
    // the request over every beam and control point.
    long long spots = read.spots;
    if (!isSpotDoseRun(run.algorithm)) {
        for (const auto& beam : request.ionradiationset().ionbeams())
            for (const auto& controlPoint : beam.controlpoints())
                spots += controlPoint.scanspotpositions_size();
    }

    std::ostringstream headline;
    headline << spots << (spots == 1 ? " spot" : " spots");
    // The rate is left out when no time was measured or the time is zero, which avoids a division
    // by zero.
    if (run.seconds && *run.seconds > 0.0)
        headline << ", " << printed("%.1f", spots / *run.seconds) << " spots/s";
    const auto& dose = read.dose;
    headline << ", max dose " << printed("%.4g", dose.empty() ? 0.0 : *std::max_element(dose.begin(), dose.end()));

    const auto& beams = request.ionradiationset().ionbeams();
    const contract::ControlPoint* first =
        beams.empty() || beams[0].controlpoints().empty() ? nullptr : &beams[0].controlpoints(0);
    // Only the first control point of the first beam is checked, and its isocentre fixes the
    // column; any other angle stops the headline here.
    if (first == nullptr || first->gantryangle() != 0.0 || first->patientsupportangle() != 0.0) {
        headline << ", central axis only for gantry 0 and couch 0";
        details.headline = headline.str();
        return details;
    }
    const double surfaceY = entryFaceY(request.patientmaterialmodel());
    // The compared result uses the same isocentre column and entry face, so both depths refer to
    // one geometry.
    const auto axisOf = [&](const DoseOnGrid& onGrid) {
        return centralAxisDose(onGrid.grid, onGrid.dose, first->isocenterposition().x(),
                               first->isocenterposition().z(), surfaceY);
    };
    const auto axis = axisOf(read);
    if (!axis.found) {
        headline << ", central axis outside the dose grid";
        details.headline = headline.str();
        return details;
    }
    headline << ", on the central axis " << printed("%.4g", axis.dose) << " at " << printed("%.1f", axis.depth)
             << " mm, distal 80 % " << distalText(axis);
    if (!run.compareResultFile.empty()) {
        const DoseOnGrid other = readDose(run.algorithm, run.workingDirectory, run.compareResultFile);
        // A compared result on another grid throws, which turns the whole summary into a "cannot
        // summarise" line.
        if (!sameGrid(read.grid, other.grid))
            throw std::runtime_error(run.compareResultFile + " holds another dose grid");
        const auto otherAxis = axisOf(other);
        headline << " (" << run.compareLabel << " " << distalText(otherAxis);
        if (axis.distal80Depth && otherAxis.distal80Depth)
            headline << ", shift " << printed("%+.1f", *axis.distal80Depth - *otherAxis.distal80Depth) << " mm";
        headline << ")";
    }
    details.headline = headline.str();
    return details;
}

// Depth below the entry face, e.g. y -120 with surfaceY -151 gives "31.0 mm".
std::string depthText(double y, double surfaceY) { return printed("%.1f", y - surfaceY) + " mm"; }

Details braggPeakDetails(const RunRecord& run)
{
    const RequestAndResult<contract::BraggPeakPositionForEnergyRequest, contract::BraggPeakPositionForEnergyResult>
        files(run);
    const double surfaceY = entryFaceY(files.request.patientmaterialmodel());
    const auto& controlPoints = files.request.ionbeam().controlpoints();
    Details details;
    // The tail is the point the request's offset of water beyond the peak.
    const auto& offsets = files.request.offsetfrompeak();
    // The headline states the offset only when every entry holds the same value; with differing
    // offsets, or none, it uses a general wording.
    const bool oneOffset =
        !offsets.empty() && std::all_of(offsets.begin(), offsets.end(), [&](double o) { return o == offsets[0]; });
    details.headline = "Bragg-peak and tail depths per energy (tail: " +
                       (oneOffset ? printed("%g", offsets[0]) + " mm" : std::string("the request's offset")) +
                       " of water beyond the peak)";
    const int entries = details.matchCounts(files.result.cpindexandpeakandtailpositions_size(), controlPoints.size(),
                                            "entries", "control points");
    for (int i = 0; i < entries; ++i) {
        const auto& controlPoint = controlPoints[i];
        std::string line = printed("%.1f", controlPoint.nominalbeamenergy()) + " MeV" +
                           (controlPoint.has_rangeshifterid() ? " + range shifter" : "") + ":";
        for (const auto& spot : files.result.cpindexandpeakandtailpositions(i).peakandtailpositions()) {
            line += spot.has_braggpeak() ? " peak " + depthText(spot.braggpeak().y(), surfaceY) : " no peak";
            if (spot.has_tailend())
                line += ", tail " + depthText(spot.tailend().y(), surfaceY);
            line += ";";
        }
        // Drops the trailing ';', or the ':' when the control point has no spots.
        line.pop_back();
        details.lines.push_back(line);
    }
    return details;
}

Details energyDetails(const RunRecord& run)
{
    const RequestAndResult<contract::EnergyForBraggPeakPositionRequest, contract::EnergyForBraggPeakPositionResult>
        files(run);
    const double surfaceY = entryFaceY(files.request.patientmaterialmodel());
    Details details;
    details.headline = "energy for a Bragg peak at each depth";
    const int entries = details.matchCounts(files.result.energies_size(), files.request.braggpeakpositions_size(),
                                            "energies", "positions");
    std::string line;
    for (int i = 0; i < entries; ++i) {
        const float energy = files.result.energies(i);
        // All positions share one line, separated by "; ", and a negative energy is shown as
        // "none".
        line += (line.empty() ? "" : "; ") + depthText(files.request.braggpeakpositions(i).y(), surfaceY) + ": " +
                (energy < 0.0f ? std::string("none") : printed("%.1f", energy) + " MeV");
    }
    details.lines.push_back(line);
    return details;
}

Details airScatteringDetails(const RunRecord& run)
{
    const RequestAndResult<contract::AirScatteringRequest, contract::AirScatteringResult> files(run);
    Details details;
    details.headline = "sigma^2 in air [mm2] after each distance";
    const int entries = details.matchCounts(files.result.idsandsigmas_size(),
                                            files.request.energiesanddistances_size(), "entries", "energies");
    for (int i = 0; i < entries; ++i) {
        const auto& entry = files.request.energiesanddistances(i);
        const auto& sigmas = files.result.idsandsigmas(i);
        std::string line = printed("%.1f", entry.energy()) + " MeV:";
        // Each energy's sigma list is also checked against its distances; either mismatch makes ok
        // false.
        const int values = details.matchCounts(sigmas.sigmas_size(), entry.distances_size(), "values", "distances");
        for (int k = 0; k < values; ++k)
            line += (k == 0 ? " " : ", ") + printed("%.0f", entry.distances(k)) + " mm " +
                    printed("%.4g", sigmas.sigmas(k));
        details.lines.push_back(line);
    }
    return details;
}

Details resultDetails(const RunRecord& run)
{
    // A signal outranks the exit code, which is -1 then, and is not ok; a nonzero exit is reported
    // but keeps ok true.
    if (run.signal != 0)
        return {"ended by signal " + std::to_string(run.signal), {}, false};
    if (run.exitCode != 0) {
        const std::string fatal = lastFatalMessage(run.log);
        return {"failed: " + (fatal.empty() ? std::string("no FATAL line in the log") : fatal), {}, true};
    }
    if (isDoseAlgorithm(run.algorithm))
        return doseDetails(run);
    if (run.algorithm == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM)
        return braggPeakDetails(run);
    if (run.algorithm == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM)
        return energyDetails(run);
    if (run.algorithm == AIR_SCATTERING_ALGORITHM)
        return airScatteringDetails(run);
    // An unknown algorithm is reported without reading any file.
    return {"no calculation runs under this name", {}, true};
}

}  // namespace

bool isDoseAlgorithm(const std::string& algorithm)
{
    return isSpotDoseRun(algorithm) || algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE ||
           algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE;
}

std::size_t DoseGrid::voxelCount() const
{
    // Negative sizes count as zero, so a malformed grid yields zero voxels instead of a wrapped
    // product.
    return static_cast<std::size_t>(std::max(size[0], 0)) * static_cast<std::size_t>(std::max(size[1], 0)) *
           static_cast<std::size_t>(std::max(size[2], 0));
}

DoseGrid doseGridOf(const contract::UniformPointGrid& grid)
{
    return {{grid.firstpoint().x(), grid.firstpoint().y(), grid.firstpoint().z()},
            grid.gridspacing().x(),
            {grid.gridsize().x(), grid.gridsize().y(), grid.gridsize().z()}};
}

CentralAxisDose centralAxisDose(const DoseGrid& grid, const std::vector<double>& dose, double isocentreX,
                                double isocentreZ, double surfaceY)
{
    CentralAxisDose axis;
    // A spacing that is not positive (NaN included), or a dose vector of another length than the
    // grid, leaves found false.
    if (!(grid.spacing > 0.0) || dose.size() != grid.voxelCount())
        return axis;
    // Nearest voxel centre, e.g. isocentre x 10.4 with first x 0 and spacing 2 gives index 5.
    const double ix = std::round((isocentreX - grid.first[0]) / grid.spacing);
    const double iz = std::round((isocentreZ - grid.first[2]) / grid.spacing);
    // The check is written negated so that a NaN index also fails.
    if (!(ix >= 0 && ix < grid.size[0] && iz >= 0 && iz < grid.size[2]))
        return axis;
    const std::size_t nx = static_cast<std::size_t>(grid.size[0]);
    const std::size_t ny = static_cast<std::size_t>(grid.size[1]);
    const auto at = [&](std::size_t iy) {
        // Linear index with x fastest, then y, then z.
        return dose[static_cast<std::size_t>(ix) + nx * (iy + ny * static_cast<std::size_t>(iz))];
    };
    const auto depthOf = [&](double iy) { return grid.first[1] + iy * grid.spacing - surfaceY; };
    std::size_t maximum = 0;
    // Ties keep the shallowest voxel because only a strictly larger dose replaces the maximum; a
    // column with ny 0 leaves found false.
    for (std::size_t iy = 0; iy < ny; ++iy) {
        if (!axis.found || at(iy) > axis.dose) {
            axis.found = true;
            axis.dose = at(iy);
            maximum = iy;
        }
    }
    if (!axis.found)
        return axis;
    axis.depth = depthOf(static_cast<double>(maximum));
    // Without a positive maximum there is no peak, and distal80Depth stays empty.
    if (!(axis.dose > 0.0))
        return axis;
    // The deepest peak: from the deepest voxel that holds a tenth of the maximum, up its distal
    // fall-off to where the dose stops rising. A field's shallower layers may peak higher.
    std::size_t peak = ny - 1;
    // Stops at the latest at the maximum voxel, which holds at least a tenth of a positive
    // maximum.
    while (at(peak) < 0.1 * axis.dose)
        --peak;
    // Moves toward the surface while the shallower voxel is at least as high, so a flat top is
    // followed to its shallow end.
    while (peak > 0 && at(peak - 1) >= at(peak))
        --peak;
    const double level = 0.8 * at(peak);
    for (std::size_t iy = peak + 1; iy < ny; ++iy) {
        if (at(iy) < level) {
            // Linear crossing between voxels iy-1 and iy, e.g. doses 100 and 60 with level 80 give
            // fraction 0.5, half a spacing beyond iy-1.
            const double fraction = (at(iy - 1) - level) / (at(iy - 1) - at(iy));
            axis.distal80Depth = depthOf(static_cast<double>(iy - 1) + fraction);
            break;
        }
    }
    return axis;
}

std::string lastFatalMessage(const std::string& log)
{
    std::istringstream lines(log);
    std::string line, message;
    while (std::getline(lines, line)) {
        // Each FATAL line overwrites the message, so the last one wins; the text after the first "
        // - " that follows the level is kept, or else everything after "FATAL ".
        const auto level = line.find("FATAL ");
        if (level == std::string::npos)
            continue;
        const auto separator = line.find(" - ", level);
        message = separator == std::string::npos ? line.substr(level + 6) : line.substr(separator + 3);
    }
    return message;
}

std::string summaryHeader()
{
    char text[128];
    std::snprintf(text, sizeof text, "%-*s %5s %9s  %s", LABEL_WIDTH, "run", "exit", "time [s]", "result");
    return text;
}

Summary summarizeRun(const RunRecord& run)
{
    Details details;
    // Exceptions from reading or parsing become the headline, so summarizeRun returns a summary
    // instead of throwing for them.
    try {
        details = resultDetails(run);
    } catch (const std::exception& error) {
        details = {std::string("cannot summarise: ") + error.what(), {}, false};
    }
    char first[256];
    // An empty label falls back to the algorithm name, and a missing time becomes nine blanks that
    // keep the columns in place.
    const std::string label = run.label.empty() ? run.algorithm : run.label;
    const std::string time = run.seconds ? printed("%9.2f", *run.seconds) : std::string(9, ' ');
    std::snprintf(first, sizeof first, "%-*s %5d %s  ", LABEL_WIDTH, label.c_str(), run.exitCode, time.c_str());
    Summary summary;
    summary.ok = details.ok;
    summary.text = first + details.headline + "\n";
    for (const auto& line : details.lines)
        summary.text += std::string(LABEL_WIDTH + 19, ' ') + line + "\n";
    return summary;
}

}  // namespace result_summary
