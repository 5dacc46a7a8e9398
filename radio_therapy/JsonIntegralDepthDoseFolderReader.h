#pragma once
#include "radio_therapy/MeasuredIddCurve.h"

#include "physics/ICRU_Data.h"
#include "physics/JsonText.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Reads the measured depth-dose curves of one treatment machine: every ".json" file of the folder
// "meas" under the machine's IDD location, each checked, cut at its distal end, given its
// effective energy from the water table of the material data location and calibrated.
class JsonIntegralDepthDoseFolderReader {
public:
    struct Error {
        explicit Error(std::string message);
        Error(std::string file, std::string message);

        boost::optional<std::string> file;  // empty for an error of the folder as a whole
        std::string message;                 // ready for a log line (platform::LogText)
    };

    // Any bad file refuses the whole folder; the errors list every one of them.
    struct validation_error : std::runtime_error {
        explicit validation_error(std::vector<Error> errors);

        std::vector<Error> errors;
    };

    JsonIntegralDepthDoseFolderReader(std::string iddLocation, std::string materialDataLocation);

    // The curves in ascending nominal energy. Throws platform::FileError (a std::runtime_error)
    // when the folder is missing, no folder or cannot be listed, validation_error when a file is bad
    // or fewer than two curves result. Every bad file is named at ERROR on the reader's logger, as
    // platform::fileFailureText names it ("Could not open file", "Could not read file", or "Could
    // not use file" for one that holds what the reader refuses), and again at INFO; a folder with
    // fewer than two curves at ERROR.
    std::vector<radio_therapy::MeasuredIddCurve> read() const;

    // One JSON file; throws an exception derived from std::exception for anything wrong in it.
    radio_therapy::MeasuredIddCurve readFile(const std::string& fileName) const;

private:
    using Points = std::vector<std::pair<double, double>>;
    // What a file gives before the water table is needed: its checked points, cut at the distal
    // end, with the figures of the calibration.
    struct CheckedFile;

    static CheckedFile checkFile(const std::string& fileName);
    physics::ICRU_Data readWater() const;
    static radio_therapy::MeasuredIddCurve calibrate(CheckedFile file, const physics::ICRU_Data& water);

    static void readHeader(const physics::JsonNode& header);
    static void readEnvironment(const physics::JsonNode& environment);
    static double readCalibrationDepth(const physics::JsonNode& measurement);
    static void readMeasuredDepthDoses(const physics::JsonNode& array, Points& points);
    static void readMeasuredDepthDose(const physics::JsonNode& element, Points& points);

    std::string m_iddLocation;
    std::string m_materialDataLocation;
};

// The status of the path, by the throwing status query, except that a path too long for the file
// system is one that does not exist: no such file can be there. A query that fails for another
// reason than a missing path throws boost::filesystem::filesystem_error.
boost::filesystem::file_status existingPathStatus(const boost::filesystem::path& path);

// True when the path names an existing directory (existingPathStatus).
bool isExistingDirectory(const boost::filesystem::path& path);
