#pragma once
// Reading the spot-dose file of a spot-dose run ("<result>.bin"), little-endian: int32 spot
// count, then per spot int32 beam number, int32 control point index, int32 scan spot index,
// float32 weight, int32 N, N pairs (int32 DICOM linear voxel index, float32 dose) and int32 -1.
#include <cstdint>
#include <string>
#include <vector>

namespace result_summary {

struct SpotDoseFileContents {
    std::int32_t announcedSpots = 0;
    std::int64_t records = 0;
    std::int64_t emptyRecords = 0;
    std::int64_t entries = 0;
    std::int64_t nonFiniteWeights = 0;  // spot weights that are infinite or not a number
    std::int64_t nonFiniteDoses = 0;    // likewise doses
};

// Adds every spot's dose times its weight into beamDose, one value per voxel of the result's
// dose grid (x fastest). Reads the file a record at a time. Throws std::runtime_error naming the
// first fault: a file that cannot be opened, a record cut short, a missing terminator, a voxel
// index outside the grid, or a record count other than the announced one.
SpotDoseFileContents accumulateSpotDoseFile(const std::string& path, std::vector<double>& beamDose);

}  // namespace result_summary
