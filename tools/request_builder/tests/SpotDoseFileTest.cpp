// Reading a spot-dose file into the weighted beam dose, and refusing files that do not hold
// what they announce.
#include "tools/request_builder/SpotDoseFile.h"

#include "ProtonPencilBeam/tests/TestFolder.h"
#include "SpotDoseBytes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using result_summary::accumulateSpotDoseFile;

TEST(SpotDoseFile, AddsEachSpotsDoseTimesItsWeight)
{
    TestFolder folder;
    Bytes bytes;
    // Three spots are announced: spot 7 with weight 2 puts 0.5 in voxel 4 and 1 in voxel 0, spot 8
    // holds no entries, and spot 9 with weight 0.25 puts 2 in voxel 4.
    bytes.int32(3).record(7, 2.0f, {{4, 0.5f}, {0, 1.0f}}).record(8, 1.0f, {}).record(9, 0.25f, {{4, 2.0f}});
    std::vector<double> dose(6, 0.0);
    const auto contents = accumulateSpotDoseFile(folder.writeFile("spots.bin", bytes.text()), dose);

    EXPECT_EQ(contents.announcedSpots, 3);
    EXPECT_EQ(contents.records, 3);
    EXPECT_EQ(contents.emptyRecords, 1);
    EXPECT_EQ(contents.entries, 3);
    // Worked through: voxel 0 gets 2 × 1 = 2, voxel 4 gets 2 × 0.5 + 0.25 × 2 = 1.5, and every
    // other voxel stays 0.
    EXPECT_EQ(dose, (std::vector<double>{2.0, 0.0, 0.0, 0.0, 2.0 * 0.5 + 0.25 * 2.0, 0.0}));
}

// The fuzzers' oracle of a silent wrong result: a weight or dose that is infinite or not a number
// is counted, also in an empty record.
TEST(SpotDoseFile, CountsWeightsAndDosesThatAreNotFinite)
{
    const float infinity = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TestFolder folder;
    Bytes bytes;
    // Spots 1 and 3 have non-finite weights, and spot 2 has a NaN and a negative infinite dose.
    // Spot 4 uses 3.4e38, which is still a finite float, so it adds to neither count.
    bytes.int32(4)
        .record(1, infinity, {})
        .record(2, 1.0f, {{0, nan}, {1, 1.0f}, {2, -infinity}})
        .record(3, nan, {{1, 2.0f}})
        .record(4, 3.4e38f, {{0, 3.4e38f}});
    std::vector<double> dose(3, 0.0);
    const auto contents = accumulateSpotDoseFile(folder.writeFile("spots.bin", bytes.text()), dose);

    EXPECT_EQ(contents.nonFiniteWeights, 2);
    EXPECT_EQ(contents.nonFiniteDoses, 2);
}

TEST(SpotDoseFile, RefusesFilesThatDoNotHoldWhatTheyAnnounce)
{
    struct Case {
        const char* what;
        std::string bytes;
        const char* fault;
    };
    // This is one whole file: the count (4 bytes), a record header (20), two entries (8 each) and
    // the terminator (4), 44 bytes in all. Dropping 6 bytes cuts into the second entry's dose;
    // keeping 10 bytes stops inside the header.
    const std::string whole = Bytes().int32(1).record(0, 1.0f, {{1, 1.0f}, {2, 1.0f}}).text();
    // The 24-byte prefix of an empty record ends just before its terminator, so a 0 stands where
    // -1 belongs. With three voxels, index 3 and a negative index both fall outside, and
    // announcing 4 entries is refused from the count alone.
    const std::vector<Case> cases = {
        {"no spot count", "", "no spot count"},
        {"cut inside the entries", whole.substr(0, whole.size() - 6), "cut short"},
        {"cut inside a record header", whole.substr(0, 10), "cut short"},
        {"no terminator", Bytes().int32(1).record(0, 1.0f, {}).text().substr(0, 24) + Bytes().int32(0).text(),
         "does not end with -1"},
        {"voxel outside the grid", Bytes().int32(1).record(0, 1.0f, {{3, 1.0f}}).text(), "outside the dose grid"},
        {"negative voxel index", Bytes().int32(1).record(0, 1.0f, {{-2, 1.0f}}).text(), "outside the dose grid"},
        {"more entries than voxels", Bytes().int32(1).int32(1).int32(0).int32(0).float32(1.0f).int32(4).text(),
         "announces 4 entries"},
        {"fewer records than announced", Bytes().int32(2).record(0, 1.0f, {}).text(), "holds 1 records, announces 2"},
        {"more records than announced", Bytes().int32(0).record(0, 1.0f, {}).text(), "holds 1 records, announces 0"},
    };
    TestFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh three-voxel grid for each case, so voxel indices 0 to 2 are the only valid ones.
        std::vector<double> dose(3, 0.0);
        // Each case rewrites the same file name, and `writeFile` returns its path.
        const std::string path = folder.writeFile("spots.bin", c.bytes);
        try {
            accumulateSpotDoseFile(path, dose);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // Only `runtime_error` is caught, so any other exception type fails the test. The
            // message must name the particular fault, not just refuse the file.
            EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
        }
    }
    std::vector<double> dose(3, 0.0);
    // A file that cannot be opened is refused with the same exception type as a malformed one.
    EXPECT_THROW(accumulateSpotDoseFile(folder / "missing.bin", dose), std::runtime_error);
}

}  // namespace
