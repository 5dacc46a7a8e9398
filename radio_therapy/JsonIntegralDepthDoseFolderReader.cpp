#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"

#include "radio_therapy/EffectiveEnergyDeterminator.h"

#include "logging/Logger.h"
#include "physics/JsonText.h"
#include "physics/TextFile.h"
#include "physics/material/Materials_Data.h"
#include "platform/EscapedText.h"
#include "platform/Files.h"
#include "platform/ParallelTasks.h"

#include <boost/filesystem/operations.hpp>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>

using physics::JsonNode;
using radio_therapy::MeasuredIddCurve;

namespace {

constexpr int WATER_SAMPLES = 20000;
constexpr const char* TABLE_FOLDER = "PencilBeam/";
constexpr double CUT_OFF_LEVEL = 0.001;  // of the peak dose
constexpr double MAX_NOMINAL_ENERGY = 1000.;  // MeV
constexpr const char* TOO_FEW_POINTS = "Measured IDD data input contains less than 3 depths.";
constexpr const char* TOO_FEW_CURVES = "Measured IDD data input contains less than 2 IDD curves.";
// The largest dose of a calibrated curve. A spot's dose is the curve's dose per mm² of the area it
// spreads over, and the finest voxel the engine takes (0.001 mm) is 1e-6 mm²: a million times the
// curve's dose, 1e36, still fits in single precision (3.4e38), with room for the halo and the
// residual-dose corrections. It lies far above any machine's curves: calibrated per proton they peak
// at some thousand MeV mm²/g, per monitor unit some 1e9 times that.
constexpr double MAX_CALIBRATED_DOSE = 1e30;

// Numbers may be written as JSON numbers or strings; the whole text must form the number.
double readNumber(const JsonNode& node)
{
    const double value = physics::toDouble(node.data());
    if (!std::isfinite(value)) {
        throw std::runtime_error("IDD file holds a value that is not a finite number.");
    }
    return value;
}

// The last member of that key, or none.
const JsonNode* lastMember(const JsonNode& node, const std::string& key)
{
    const JsonNode* found = nullptr;
    for (const auto& member : node) {
        if (member.first == key) {
            found = &member.second;
        }
    }
    return found;
}

// Names a bad file at ERROR, which the default level shows, with fileFailure (platform::fileFailureText),
// then in the reader's own line at INFO, and keeps its error.
void logAndCollect(Tracelet::Logger& logger, std::vector<JsonIntegralDepthDoseFolderReader::Error>& errors,
                   const std::string& path, const platform::LogText& message, const std::string& fileFailure)
{
    logger.error(fileFailure);
    logger.info("Failed to read " + platform::quotedText(path) + ". Exception: " + message.text);
    errors.emplace_back(path, message.text);
}

// The file failure of a file that was read but holds what the reader refuses.
std::string unusableFile(const std::string& path, const platform::LogText& message)
{
    return platform::fileFailureText("Could not use file", path, message);
}

// Keeps the points up to the first one, counted from the shallow end, at or below 0.1 % of the peak.
void cutDistalTail(std::vector<std::pair<double, double>>& points)
{
    double peak = -1.;
    for (const auto& point : points) {
        peak = std::max(peak, point.second);
    }
    const auto cut = std::find_if(points.begin(), points.end(), [peak](const std::pair<double, double>& point) {
        return point.second <= CUT_OFF_LEVEL * peak;
    });
    if (cut != points.end()) {
        points.erase(std::next(cut), points.end());
    }
}

// Scales the doses so that the dose at the calibration depth is the dose scaling factor times
// the stopping power of water at the residual energy there.
void normalise(std::vector<std::pair<double, double>>& points, const physics::ICRU_Data& water,
               double effectiveEnergy, double calibrationDepth, double doseScalingFactor)
{
    const std::string outsideTable =
        "The effective energy of the calibration depth is not within the interval of the ICRU values.";
    const double range = water.getCsdaRange(effectiveEnergy) - calibrationDepth * water.getDensity();
    if (!water.validRangeInterval().isInside(range)) {
        throw std::runtime_error(outsideTable);
    }
    const double calibrationEnergy = water.getEnergy(range);
    // At the very end of the range table the energy may round just outside the energy table.
    if (!water.validEnergyInterval().isInside(calibrationEnergy)) {
        throw std::runtime_error(outsideTable);
    }
    const double stoppingPower = water.getTotalStoppingPower(calibrationEnergy);

    // The curve's own interpolation, 0 outside the kept depths.
    const double calibrationDose = MeasuredIddCurve(points, 0., effectiveEnergy).getDose(calibrationDepth);
    if (!(calibrationDose > 0.)) {
        throw std::runtime_error("IDD file has no dose at the calibration depth.");
    }
    const double scale = doseScalingFactor * (stoppingPower / calibrationDose);
    for (auto& point : points) {
        point.second *= scale;
        // Not a number where the scale overflowed and the dose was 0.
        if (!(point.second <= MAX_CALIBRATED_DOSE)) {
            throw std::runtime_error("IDD file has calibrated doses above 1e30: its dose scaling factor is too "
                                     "large for its dose at the calibration depth.");
        }
    }
}

}  // namespace

JsonIntegralDepthDoseFolderReader::Error::Error(std::string message_)
    : message(std::move(message_))
{
}

JsonIntegralDepthDoseFolderReader::Error::Error(std::string file_, std::string message_)
    : file(std::move(file_))
    , message(std::move(message_))
{
}

JsonIntegralDepthDoseFolderReader::validation_error::validation_error(std::vector<Error> errors_)
    : std::runtime_error("Error validating JSON Integral Depth Dose file")
    , errors(std::move(errors_))
{
}

JsonIntegralDepthDoseFolderReader::JsonIntegralDepthDoseFolderReader(std::string iddLocation,
                                                                     std::string materialDataLocation)
    : m_iddLocation(std::move(iddLocation))
    , m_materialDataLocation(std::move(materialDataLocation))
{
}

struct JsonIntegralDepthDoseFolderReader::CheckedFile {
    Points points;
    double nominalEnergy;
    double doseScalingFactor;
    double calibrationDepth;
};

std::vector<MeasuredIddCurve> JsonIntegralDepthDoseFolderReader::read() const
{
    const auto logger = Tracelet::Logger::getLogger("TreatmentDeviceStorage");

    const std::string folder = physics::joinPath(m_iddLocation, "meas/");
    // Without its trailing separator, so that a file of that name is found as one.
    const boost::filesystem::path folderPath(folder.substr(0, folder.size() - 1));
    const auto folderError = [&folder](const platform::LogText& what, const std::string& reason) {
        return platform::LogTextError<platform::FileError>(
            what, platform::fileFailureText("Could not open folder", folder, reason));
    };
    // Sorted, so that errors and log lines come in the same order on every file system.
    std::vector<std::string> names;
    try {
        if (!boost::filesystem::exists(folderPath)) {
            throw folderError({"IDD file directory " + platform::quotedText(folder) + " does not exist."},
                              platform::errorText(ENOENT));
        }
        if (!isExistingDirectory(folderPath)) {
            throw folderError({"IDD file directory " + platform::quotedText(folder) + " is not a directory."},
                              platform::errorText(ENOTDIR));
        }
        for (const auto& entry : boost::filesystem::directory_iterator(folderPath)) {
            names.push_back(entry.path().filename().string());
        }
    } catch (const boost::filesystem::filesystem_error& error) {
        // A folder that is there but cannot be looked into (a link that loops, no right to list it).
        throw folderError({platform::escapedText(error.what())}, error.code().message());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const auto& name : names) {
        if (boost::filesystem::path(name).extension() == ".json") {
            paths.push_back(folder + name);
        }
    }

    // The files are read and checked side by side, and the water table once beside them; each
    // file's failure is kept apart, so that the files are reported below in name order, each
    // with the first fault that reading it alone meets. A failure of the water table is the
    // failure of every file that gets as far as needing it.
    std::vector<boost::optional<CheckedFile>> checked(paths.size());
    boost::optional<physics::ICRU_Data> water;
    const std::vector<std::exception_ptr> failures =
        platform::runIndependentTasks(static_cast<int>(paths.size()) + 1, omp_get_max_threads(), [&](int task) {
            if (task == 0) {
                water = readWater();
            } else {
                const auto file = static_cast<std::size_t>(task - 1);
                checked[file] = checkFile(paths[file]);
            }
        });

    struct ReadCurve {
        std::string path;
        MeasuredIddCurve curve;
    };
    std::vector<ReadCurve> readCurves;
    std::vector<Error> errors;
    for (std::size_t file = 0; file < paths.size(); ++file) {
        try {
            if (failures[file + 1]) {
                std::rethrow_exception(failures[file + 1]);
            }
            if (failures[0]) {
                std::rethrow_exception(failures[0]);
            }
            readCurves.push_back({paths[file], calibrate(std::move(*checked[file]), *water)});
        } catch (const std::exception& e) {
            const auto* named = dynamic_cast<const platform::FileFailure*>(&e);
            const platform::LogText message{platform::logTextOf(e)};
            logAndCollect(*logger, errors, paths[file], message,
                          named != nullptr ? named->fileFailure() : unusableFile(paths[file], message));
        }
    }

    std::stable_sort(readCurves.begin(), readCurves.end(), [](const ReadCurve& a, const ReadCurve& b) {
        return a.curve.getNominalEnergy() < b.curve.getNominalEnergy();
    });
    // The set maps nominal to effective energy and brackets by effective energy: both must rise.
    for (std::size_t i = 1; i < readCurves.size(); ++i) {
        const auto& previous = readCurves[i - 1];
        const auto& current = readCurves[i];
        platform::LogText message;
        if (current.curve.getNominalEnergy() == previous.curve.getNominalEnergy()) {
            message.text = "IDD file has the same nominal energy as " + platform::quotedText(previous.path) + ".";
        } else if (!(current.curve.getEffectiveEnergy() > previous.curve.getEffectiveEnergy())) {
            message.text = "The effective energy of the IDD does not rise with its nominal energy.";
        }
        if (!message.text.empty()) {
            logAndCollect(*logger, errors, current.path, message, unusableFile(current.path, message));
        }
    }
    if (!errors.empty()) {
        throw validation_error(errors);
    }

    if (readCurves.size() < 2) {
        logger->error(platform::fileFailureText("Could not use folder", folder, TOO_FEW_CURVES));
        throw validation_error({Error(TOO_FEW_CURVES)});
    }

    std::vector<MeasuredIddCurve> curves;
    curves.reserve(readCurves.size());
    for (const auto& entry : readCurves) {
        curves.push_back(entry.curve);
    }
    return curves;
}

MeasuredIddCurve JsonIntegralDepthDoseFolderReader::readFile(const std::string& fileName) const
{
    // In this order: the water table's failures come only after the file's own.
    CheckedFile file = checkFile(fileName);
    return calibrate(std::move(file), readWater());
}

JsonIntegralDepthDoseFolderReader::CheckedFile JsonIntegralDepthDoseFolderReader::checkFile(
    const std::string& fileName)
{
    std::ifstream file;
    physics::openTextFile(fileName, file, "JsonIntegralDepthDoseFolderReader: Could not open file");
    const JsonNode tree = physics::readJsonFile(file, fileName);
    file.close();

    double nominalEnergy = 0.;
    double doseScalingFactor = 0.;
    double calibrationDepth = 0.;
    Points points;
    int headers = 0;
    int environments = 0;
    int measurements = 0;
    int nominalEnergies = 0;
    int doseScalingFactors = 0;
    int depthDoseArrays = 0;
    for (const auto& member : tree) {
        const std::string& key = member.first;
        if (key == "Header") {
            readHeader(member.second);
            ++headers;
        } else if (key == "Environment") {
            readEnvironment(member.second);
            ++environments;
        } else if (key == "Measurement") {
            calibrationDepth = readCalibrationDepth(member.second);
            ++measurements;
        } else if (key == "NominalEnergy") {
            nominalEnergy = readNumber(member.second);
            ++nominalEnergies;
        } else if (key == "DoseScalingFactor") {
            doseScalingFactor = readNumber(member.second);
            ++doseScalingFactors;
        } else if (key == "MeasuredDepthDoses") {
            readMeasuredDepthDoses(member.second, points);
            ++depthDoseArrays;
        }
    }

    if (points.size() < 3) {
        throw std::runtime_error(TOO_FEW_POINTS);
    }
    if (headers != 1) {
        throw std::runtime_error("IDD file has not exactly one Header.");
    }
    if (environments != 1) {
        throw std::runtime_error("IDD file has not exactly one environment specification.");
    }
    if (measurements != 1) {
        throw std::runtime_error("IDD file has not exactly one measurement specification.");
    }
    if (nominalEnergies != 1) {
        throw std::runtime_error("IDD file has not exactly one nominal energy.");
    }
    if (nominalEnergy <= 0.) {
        throw std::runtime_error("IDD file has nominal energy that is 0 or negative.");
    }
    if (nominalEnergy > MAX_NOMINAL_ENERGY) {
        throw std::runtime_error("IDD file has nominal energy that is > 1000 MeV.");
    }
    if (doseScalingFactors != 1) {
        throw std::runtime_error("IDD file has not exactly one dose scaling factor.");
    }
    if (doseScalingFactor <= 0.) {
        throw std::runtime_error("IDD file has dose scaling factor that is 0 or negative.");
    }
    if (depthDoseArrays != 1) {
        throw std::runtime_error("IDD file has not exactly one measured depth dose array.");
    }

    std::sort(points.begin(), points.end());
    const auto sameDepth = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
        return a.first == b.first;
    };
    if (std::adjacent_find(points.begin(), points.end(), sameDepth) != points.end()) {
        throw std::runtime_error("Measured IDD depths must be unique.");
    }
    cutDistalTail(points);
    if (points.size() < 3) {
        throw std::runtime_error(TOO_FEW_POINTS);
    }
    return {std::move(points), nominalEnergy, doseScalingFactor, calibrationDepth};
}

physics::ICRU_Data JsonIntegralDepthDoseFolderReader::readWater() const
{
    const auto materials = Materials_Data::readMaterialList(
        physics::joinPath(m_materialDataLocation, Materials_Data::MATERIAL_LIST_FILE_NAME));
    if (materials.empty()) {
        throw std::runtime_error("The materials list names no water table.");
    }
    return physics::ICRU_Data(physics::joinPath(m_materialDataLocation, TABLE_FOLDER), materials.front(),
                              WATER_SAMPLES);
}

MeasuredIddCurve JsonIntegralDepthDoseFolderReader::calibrate(CheckedFile file, const physics::ICRU_Data& water)
{
    Points& points = file.points;
    const double effectiveEnergy = EffectiveEnergyDeterminator(water).calculateEffectiveEnergy(points);
    if (!water.validEnergyInterval().isInside(effectiveEnergy)) {
        throw std::runtime_error("The effective energy of the IDD is not within the interval of the ICRU values.");
    }
    normalise(points, water, effectiveEnergy, file.calibrationDepth, file.doseScalingFactor);
    MeasuredIddCurve curve(points, file.nominalEnergy, effectiveEnergy);
    // Interpolated curves scale depths by the ratio of Bragg-peak depths, which must not be 0.
    if (!(curve.getBraggPeakDepth() > 0.)) {
        throw std::runtime_error("IDD file has its dose maximum at the surface.");
    }
    return curve;
}

void JsonIntegralDepthDoseFolderReader::readHeader(const JsonNode& header)
{
    bool fileTypeSeen = false;
    bool formatVersionSeen = false;
    for (const auto& member : header) {
        if (member.first == "FileType") {
            fileTypeSeen = true;
            if (member.second.data() != "Tavmir Proton IDD Data") {
                throw std::runtime_error("Invalid JSON IDD file type file found.");
            }
        } else if (member.first == "FormatVersion") {
            formatVersionSeen = true;
            const std::string& version = member.second.data();
            if (version.size() < 3) {
                throw std::runtime_error("Invalid JSON IDD file version.");
            }
            if (version[0] != '1' || version[1] != '.') {
                throw std::runtime_error("Unsupported JSON IDD file version number.");
            }
        }
    }
    if (!fileTypeSeen || !formatVersionSeen) {
        throw std::runtime_error(std::string("Invalid JSON section: ") + "Header" +
                                 " .At least one of the required tags " + "FileType" + " and " + "FormatVersion" +
                                 " is missing.");
    }
}

void JsonIntegralDepthDoseFolderReader::readEnvironment(const JsonNode& environment)
{
    bool doseEngineSeen = false;
    for (const auto& member : environment) {
        if (member.first == "DoseEngine") {
            doseEngineSeen = true;
            if (member.second.data().compare(0, 9, "Quorivant") != 0) {
                throw std::runtime_error("Unsupported dose engine used to produce IDD file.");
            }
        }
    }
    if (!doseEngineSeen) {
        throw std::runtime_error(std::string("Invalid JSON section: ") + "Environment" + " . Missing tag: " +
                                 "DoseEngine");
    }
}

double JsonIntegralDepthDoseFolderReader::readCalibrationDepth(const JsonNode& measurement)
{
    const JsonNode* calibration = measurement.find("CalibrationDepth");
    if (calibration == nullptr) {
        throw std::runtime_error("Ill formed measurement calibration depth.");
    }
    return readNumber(*calibration);
}

void JsonIntegralDepthDoseFolderReader::readMeasuredDepthDoses(const JsonNode& array, Points& points)
{
    for (const auto& element : array) {
        readMeasuredDepthDose(element.second, points);
    }
}

void JsonIntegralDepthDoseFolderReader::readMeasuredDepthDose(const JsonNode& element, Points& points)
{
    const JsonNode* depthNode = lastMember(element, "Depth");
    const JsonNode* doseNode = lastMember(element, "Dose");
    if (depthNode == nullptr || doseNode == nullptr) {
        throw std::runtime_error("Ill formed measurement array element.");
    }
    const double depth = readNumber(*depthNode);
    const double dose = readNumber(*doseNode);
    if (!(depth >= 0.)) {
        return;  // points above the water surface are not part of the curve
    }
    if (!(dose >= 0.)) {
        throw std::runtime_error("Negative dose in measurement array element.");
    }
    points.emplace_back(depth, dose);
}

boost::filesystem::file_status existingPathStatus(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    if (status.type() != boost::filesystem::status_error) {
        return status;
    }
    if (error == boost::system::errc::filename_too_long) {
        return boost::filesystem::file_status(boost::filesystem::file_not_found);
    }
    throw boost::filesystem::filesystem_error("boost::filesystem::status", path, error);
}

bool isExistingDirectory(const boost::filesystem::path& path)
{
    return boost::filesystem::is_directory(existingPathStatus(path));
}
