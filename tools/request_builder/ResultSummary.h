#pragma once
// What a person wants to see of one run at a glance, read from its request, result and (for
// spot doses) spot-dose file: for dose runs the spot rate, the maximum dose, and on the central
// axis the depth of the maximum and the distal 80 % depth of the deepest peak (beside that of
// another result when one is given to compare with); for the searches the Bragg-peak and tail depths and the
// energies; for air scattering the sigma^2 values. Depths are measured along the beam from the face of the patient
// grid where the beam enters; the central axis is the voxel column through the isocentre, for
// gantry 0 and couch 0 (the beam along DICOM +y), as the example requests have them.
#include "ProtonPencilBeam/ContractMessages.h"

#include <optional>
#include <string>
#include <vector>

namespace result_summary {

struct RunRecord {
    std::string label;          // what the summary line names, the algorithm unless given
    std::string algorithm;
    std::string workingDirectory;
    std::string requestFile;    // relative to the working directory unless absolute
    std::string resultFile;     // likewise
    int exitCode = 0;
    int signal = 0;
    std::optional<double> seconds;  // wall time; none when it was not measured
    std::string log;            // the program's console output, searched for its FATAL line
    // A dose result of the same algorithm on the same grid and geometry (relative to the working
    // directory unless absolute), whose central-axis distal 80 % depth is shown beside the run's.
    std::string compareResultFile;
    std::string compareLabel;
};

// The five names that compute dose (spot doses or a beam dose).
bool isDoseAlgorithm(const std::string& algorithm);

// The dose grid of a result, DICOM, x fastest.
struct DoseGrid {
    double first[3];
    double spacing;
    int size[3];
    std::size_t voxelCount() const;
};
DoseGrid doseGridOf(const contract::UniformPointGrid& grid);

struct CentralAxisDose {
    bool found = false;
    double depth = 0.0;  // of the maximum, mm below the entry face
    double dose = 0.0;   // the maximum
    // The distal edge of the deepest peak: where the dose beyond that peak first falls below 80 %
    // of the peak's height, interpolated linearly between the two voxel centres around the
    // crossing; none when it stays above within the grid. The deepest peak is the last rise of
    // the dose on its way to the surface from the deepest voxel that holds a tenth of the maximum.
    std::optional<double> distal80Depth;
};

// The dose along the voxel column through the isocentre (DICOM x and z), with depths below
// surfaceY (the DICOM y of the entry face); not found when the column lies outside the grid.
CentralAxisDose centralAxisDose(const DoseGrid& grid, const std::vector<double>& dose, double isocentreX,
                                double isocentreZ, double surfaceY);

// The text of the last FATAL line of a log, without level and logger name; empty when none.
std::string lastFatalMessage(const std::string& log);

// The run's summary: a first line with label, exit code and run time, then indented details.
// A result that cannot be read, or a spot-dose file that does not match it, is reported in the
// text and makes ok false.
struct Summary {
    std::string text;
    bool ok = true;
};
Summary summarizeRun(const RunRecord& run);

// The header line matching summarizeRun's columns.
std::string summaryHeader();

}  // namespace result_summary
