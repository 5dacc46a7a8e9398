#pragma once
#include "radio_therapy/MeasuredIddCurve.h"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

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
        std::string message;
    };

    // Any bad file refuses the whole folder; the errors list every one of them.
    struct validation_error : std::runtime_error {
        explicit validation_error(std::vector<Error> errors);

        std::vector<Error> errors;
    };

    JsonIntegralDepthDoseFolderReader(std::string iddLocation, std::string materialDataLocation);

    // The curves in ascending nominal energy. Throws platform::FileError (a std::runtime_error)
    // when the folder is missing, no folder or cannot be listed, validation_error when a file is bad
    // or fewer than two curves result. A file that cannot be opened or read is named at ERROR on
    // the reader's logger, every bad file at INFO.
    std::vector<radio_therapy::MeasuredIddCurve> read() const;

    // One JSON file; throws an exception derived from std::exception for anything wrong in it.
    radio_therapy::MeasuredIddCurve readFile(const std::string& fileName) const;

private:
    using Points = std::vector<std::pair<double, double>>;

    static void readHeader(const boost::property_tree::ptree& header);
    static void readEnvironment(const boost::property_tree::ptree& environment);
    static double readCalibrationDepth(const boost::property_tree::ptree& measurement);
    static void readMeasuredDepthDoses(const boost::property_tree::ptree& array, Points& points);
    static void readMeasuredDepthDose(const boost::property_tree::ptree& element, Points& points);
    static void validate(const std::vector<radio_therapy::MeasuredIddCurve>& curves);

    std::string m_iddLocation;
    std::string m_materialDataLocation;
};

// The status of the path, by the throwing status query, except that a path too long for the file
// system is one that does not exist: no such file can be there. A query that fails for another
// reason than a missing path throws boost::filesystem::filesystem_error.
boost::filesystem::file_status existingPathStatus(const boost::filesystem::path& path);

// True when the path names an existing directory (existingPathStatus).
bool isExistingDirectory(const boost::filesystem::path& path);
