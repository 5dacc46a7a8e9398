#include "ProtonPencilBeam/FileWriter.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "SpotDoseFile.h"
#include "SpotDoses.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using proton_spot_base::SpotId;

namespace {

std::string thrownLogicError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "<no logic_error>";
}

}  // namespace

TEST(FileWriter, WritesTheSpotCountAndEveryRecordByteForByte)
{
    TestFolder folder;
    // An older, longer file of the same name is replaced, not overwritten in part.
    const std::string fileName = folder.writeFile("result.pb.bin", std::string(200, 'x'));
    const auto grid = doseGridOf(2, 3, 4);

    FileWriter writer(fileName);
    writer.open();
    writer.setNumberOfSpots(3);
    writer.storeSpotDose(makeSpotDose(SpotId(1, 2, 7, 0.1), grid, {{23, 0.5}}), grid);
    writer.storeEmptySpot(SpotId(1, 2, 8, 2.0));
    writer.storeSpotDose(makeSpotDose(SpotId(-3, 0, 65536, 1.5), grid, {{0, -2.0}}), grid);
    writer.close();

    const std::vector<unsigned char> expected = {
        0x03, 0x00, 0x00, 0x00,  // three spots
        // beam 1, control point 2, scan spot 7, weight 0.1f, one entry: IEC voxel (1, 2, 3) = 23
        // is DICOM voxel (1, 0, 2) = 17, dose 0.5f; end
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xCD, 0xCC, 0xCC, 0x3D,
        0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF,
        // the spot without dose: weight 2.0f, no entry, end
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
        0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
        // beam -3, scan spot 65536, weight 1.5f, one entry: IEC voxel (0, 0, 0) is DICOM voxel
        // (0, 3, 0) = 6, dose -2.0f; end
        0xFD, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x3F,
        0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(fileName), expected);
}

TEST(FileWriter, WritesEveryEntryInTheSparseDoseOrderAtItsDicomIndex)
{
    TestFolder folder;
    const auto grid = doseGridOf(3, 4, 5);
    DoseEntries entries;
    for (std::int64_t l = 0; l < grid.totalSize(); ++l)
        entries.emplace_back(l, 1.0 / 3.0 + static_cast<double>(l));
    auto spotDose = makeSpotDose(SpotId(4, 5, 6, 1.0), grid, entries);
    const auto dose = spotDose->dose;

    FileWriter writer(folder / "spots.bin");
    writer.open();
    writer.setNumberOfSpots(1);
    writer.storeSpotDose(std::move(spotDose), grid);
    writer.close();

    const auto bytes = bytesOf(folder / "spots.bin");
    const std::size_t n = entries.size();
    ASSERT_EQ(bytes.size(), 4 + 24 + 8 * n);
    EXPECT_EQ(int32At(bytes, 20), static_cast<std::int32_t>(n));
    std::size_t offset = 24;
    for (const auto& entry : dose->values()) {
        EXPECT_EQ(int32At(bytes, offset), dicomIndexOfIecIndex(entry.first, grid.shape())) << "IEC index " << entry.first;
        EXPECT_EQ(float32At(bytes, offset + 4), static_cast<float>(entry.second)) << "IEC index " << entry.first;
        offset += 8;
    }
    EXPECT_EQ(int32At(bytes, offset), -1);
}

TEST(FileWriter, RecordsPreparedOnOtherThreadsFollowTheOrderOfTheStoreCalls)
{
    // The spot threads encode their records before the lock and only write them under it; a
    // thread reuses its storage for its next record, so two records that one thread prepared
    // before either was stored, and records of other sizes after them, must keep their own bytes.
    TestFolder folder;
    const auto grid = doseGridOf(3, 4, 5);
    const auto spot = [&grid](int index, std::int64_t entries) {
        DoseEntries values;
        for (std::int64_t l = 0; l < entries; ++l)
            values.emplace_back((7 * l + index) % grid.totalSize(), 0.25 * static_cast<double>(index + l));
        return makeSpotDose(SpotId(1, 0, index, 0.5 + index), grid, values);
    };
    const std::vector<std::int64_t> sizes = {3, 60, 1, 20};
    const std::vector<int> storeOrder = {2, 0, 3, 1};

    FileWriter expected(folder / "expected.bin");
    expected.open();
    expected.setNumberOfSpots(4);
    for (const int index : storeOrder)
        expected.storeSpotDose(spot(index, sizes[static_cast<std::size_t>(index)]), grid);
    expected.close();

    FileWriter writer(folder / "spots.bin");
    writer.open();
    writer.setNumberOfSpots(4);
    std::vector<std::unique_ptr<DoseStorer::PreparedSpotDose>> prepared(4);
    std::thread other([&] {
        prepared[1] = writer.prepareSpotDose(spot(1, sizes[1]), grid);
        prepared[3] = writer.prepareSpotDose(spot(3, sizes[3]), grid);
    });
    prepared[0] = writer.prepareSpotDose(spot(0, sizes[0]), grid);
    prepared[2] = writer.prepareSpotDose(spot(2, sizes[2]), grid);
    other.join();
    for (const int index : storeOrder) {
        writer.storePreparedSpotDose(*prepared[static_cast<std::size_t>(index)]);
        prepared[static_cast<std::size_t>(index)].reset();
        // The released storage is taken up by a record that is never stored.
        writer.prepareSpotDose(spot(9, 2), grid);
    }
    writer.close();
    EXPECT_EQ(bytesOf(folder / "spots.bin"), bytesOf(folder / "expected.bin"));
}

TEST(FileWriter, ASpotWithDoseIsOnDiskAtOnceAndAFailedRunKeepsWhatWasWritten)
{
    TestFolder folder;
    const std::string fileName = folder / "spots.bin";
    const auto grid = doseGridOf(2, 3, 4);
    {
        FileWriter writer(fileName);
        writer.open();
        writer.setNumberOfSpots(5);
        writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{1, 1.0}, {2, 2.0}}), grid);
        EXPECT_EQ(std::filesystem::file_size(fileName), 4u + 24 + 2 * 8);
        writer.storeEmptySpot(SpotId(1, 0, 1, 1.0));
        // The run ends with an exception here: the writer is destroyed without close.
    }
    const auto bytes = bytesOf(fileName);
    ASSERT_EQ(bytes.size(), 4u + 24 + 2 * 8 + 24);
    EXPECT_EQ(int32At(bytes, 0), 5);
    EXPECT_EQ(int32At(bytes, 4 + 40 + 8), 1);   // scan spot index of the empty record
    EXPECT_EQ(int32At(bytes, 4 + 40 + 16), 0);  // N
    EXPECT_EQ(int32At(bytes, 4 + 40 + 20), -1);
}

TEST(FileWriter, WritingOutsideOpenAndCloseIsRefusedAndWritesNothing)
{
    const auto grid = doseGridOf(2, 3, 4);
    const std::vector<std::pair<std::string, std::function<void(FileWriter&)>>> writes = {
        {"spot count", [](FileWriter& w) { w.setNumberOfSpots(1); }},
        {"empty spot", [](FileWriter& w) { w.storeEmptySpot(SpotId(1, 0, 0, 1.0)); }},
        {"spot dose", [&grid](FileWriter& w) { w.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}}), grid); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.first);
        TestFolder folder;
        const std::string fileName = folder / "spots.bin";
        FileWriter neverOpened(fileName);
        EXPECT_EQ(thrownLogicError([&] { write.second(neverOpened); }), "File is not open");
        EXPECT_FALSE(std::filesystem::exists(fileName));

        FileWriter closed(fileName);
        closed.open();
        closed.setNumberOfSpots(0);
        closed.close();
        EXPECT_EQ(thrownLogicError([&] { write.second(closed); }), "File is not open");
        EXPECT_EQ(std::filesystem::file_size(fileName), 4u);
    }
}

TEST(FileWriter, AFileThatCannotBeOpenedIsReportedWithItsName)
{
    TestFolder folder;
    const std::string fileName = folder / "missing-folder/result.pb.bin";
    FileWriter writer(fileName);
    try {
        writer.open();
        FAIL() << "no exception";
    } catch (const FailedToOpenFileExeption& error) {
        EXPECT_EQ(std::string(error.what()), "Could not open file " + fileName);
    }
}

// A full device takes the buffered bytes and fails when they are written out: the failure of the
// flush after a spot dose and that of the final flush in close both reach the caller. (Such a
// device cannot sync either; the test below fails the writes of a file that can.)
TEST(FileWriter, AFailedWriteOrFinalFlushMakesCloseFail)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this host";
    const auto grid = doseGridOf(2, 3, 4);
    const std::vector<std::pair<std::string, std::function<void(FileWriter&)>>> runs = {
        {"records without dose, written out only by close", [](FileWriter& w) { w.storeEmptySpot(SpotId(1, 0, 0, 1.0)); }},
        {"a flushed spot dose", [&grid](FileWriter& w) { w.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}}), grid); }},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.first);
        FileWriter writer("/dev/full");
        writer.open();
        writer.setNumberOfSpots(1);
        run.second(writer);
        EXPECT_EQ(thrownLogicError([&] { writer.close(); }), "Filestream is bad");
    }
}

// A write the system refuses on a file that would sync well (one beyond the process's file size
// limit) is reported by close as well.
TEST(FileWriter, AWriteBeyondTheFileSizeLimitMakesCloseFail)
{
    TestFolder folder;
    const std::string fileName = folder / "spots.bin";
    const auto grid = doseGridOf(2, 3, 4);
    // In a child process of its own: the limit and the ignored signal stay there.
    const auto closeAfterAFailedWrite = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            std::_Exit(2);
        FileWriter writer(fileName);
        writer.open();
        writer.setNumberOfSpots(1);
        writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}, {1, 2.0}}), grid);
        std::_Exit(thrownLogicError([&] { writer.close(); }) == "Filestream is bad" ? 0 : 1);
    };
    EXPECT_EXIT(closeAfterAFailedWrite(), ::testing::ExitedWithCode(0), "");
}

// The result that names the file is written after close: close returns only once the file is on
// the storage device. A device that keeps nothing takes every write but cannot sync; close
// reports that as a failed write, and the file is closed all the same.
TEST(FileWriter, AFileThatCannotBeSyncedMakesCloseFail)
{
    TestFolder folder;
    const std::string fileName = folder / "result.pb.bin";
    std::filesystem::create_symlink("/dev/null", fileName);
    const auto grid = doseGridOf(2, 3, 4);
    FileWriter writer(fileName);
    writer.open();
    writer.setNumberOfSpots(2);
    writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}}), grid);
    writer.storeEmptySpot(SpotId(1, 0, 1, 1.0));
    EXPECT_EQ(thrownLogicError([&] { writer.close(); }), "Filestream is bad");
    EXPECT_EQ(thrownLogicError([&] { writer.storeEmptySpot(SpotId(1, 0, 2, 1.0)); }), "File is not open");
}

TEST(FileWriter, TheDoseLocationIsTheNameGivenToTheConstructor)
{
    EXPECT_EQ(FileWriter("result.pb.bin").getDoseLocation(), "result.pb.bin");
}
