#include "ProtonPencilBeam/FileWriter.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "SpotDoseFile.h"
#include "SpotDoses.h"
#include "TestFolder.h"
#include "platform/tests/FolderSyncs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <memory>
#include <mutex>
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

// For a child process of a death test: a file may not grow beyond the length, and a write beyond it
// fails instead of raising SIGXFSZ.
void limitFileSizeInThisProcess(std::uint64_t length)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{length, length};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::_Exit(2);
}

// The lines the call logs; the logger.config beside the test program sends them to standard output.
std::string loggedWhile(const std::function<void()>& call)
{
    ::testing::internal::CaptureStdout();
    call();
    return ::testing::internal::GetCapturedStdout();
}

// What open() throws when it fails, and the lines it logs.
struct OpenFailure {
    std::string thrown;
    std::string log;
};

OpenFailure failedOpen(FileWriter& writer)
{
    OpenFailure failure;
    failure.log = loggedWhile([&] {
        try {
            writer.open();
        } catch (const FailedToOpenFileExeption& error) {
            failure.thrown = error.what();
        }
    });
    return failure;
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
    const auto grid = doseGridOf(3, 4, 5);
    const auto total = static_cast<std::int64_t>(grid.totalSize());
    // Every voxel in ascending order; ascending with gaps, so that runs end within rows and rows
    // are skipped; in an order of their own: ascending from within a row on, wrapping round, with
    // a stretch across rows reversed.
    std::vector<std::vector<std::int64_t>> orders(3);
    for (std::int64_t l = 0; l < total; ++l) {
        orders[0].push_back(l);
        if (l % 5 != 2 && (l / 3) % 4 != 1)
            orders[1].push_back(l);
        orders[2].push_back(l);
    }
    std::rotate(orders[2].begin(), orders[2].begin() + 17, orders[2].end());
    std::reverse(orders[2].begin() + 10, orders[2].begin() + 41);
    for (const std::vector<std::int64_t>& order : orders) {
        TestFolder folder;
        DoseEntries entries;
        for (const std::int64_t l : order)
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
        for (const auto& entry : entries) {
            EXPECT_EQ(int32At(bytes, offset), dicomIndexOfIecIndex(entry.first, grid.shape()))
                << "IEC index " << entry.first;
            EXPECT_EQ(float32At(bytes, offset + 4), static_cast<float>(entry.second)) << "IEC index " << entry.first;
            offset += 8;
        }
        EXPECT_EQ(int32At(bytes, offset), -1);
    }
}

TEST(FileWriter, RecordsPreparedAndWrittenOnOtherThreadsFollowTheOrderOfTheStoreCalls)
{
    // The spot threads encode their records before the lock, take their places in the file under
    // it and hand them over for writing after it, several at once; the records without dose
    // stored between them are written with the next record with dose, by whichever thread writes
    // it. Storage of written records is reused for the next records, so two records prepared
    // before either was stored, and records of other sizes after them, must keep their own bytes.
    TestFolder folder;
    const auto grid = doseGridOf(3, 4, 5);
    const auto spot = [&grid](int index, std::int64_t entries) {
        DoseEntries values;
        for (std::int64_t l = 0; l < entries; ++l)
            values.emplace_back((7 * l + index) % grid.totalSize(), 0.25 * static_cast<double>(index + l));
        return makeSpotDose(SpotId(1, 0, index, 0.5 + index), grid, values);
    };
    const std::vector<std::int64_t> sizes = {3, 60, 1, 20, 0};
    // Spots 5 and above have no dose.
    const std::vector<int> storeOrder = {5, 2, 0, 6, 7, 4, 3, 8, 1, 9};
    const auto store = [&](FileWriter& writer, int index, const std::function<void(int)>& storeDose) {
        if (index >= 5)
            writer.storeEmptySpot(SpotId(1, 0, index, 0.5 + index));
        else
            storeDose(index);
    };

    FileWriter expected(folder / "expected.bin");
    expected.open();
    expected.setNumberOfSpots(10);
    for (const int index : storeOrder)
        store(expected, index, [&](int i) { expected.storeSpotDose(spot(i, sizes[static_cast<std::size_t>(i)]), grid); });
    expected.close();

    FileWriter writer(folder / "spots.bin");
    writer.open();
    writer.setNumberOfSpots(10);
    std::vector<std::unique_ptr<DoseStorer::PreparedSpotDose>> prepared(5);
    std::thread other([&] {
        prepared[1] = writer.prepareSpotDose(spot(1, sizes[1]), grid);
        prepared[3] = writer.prepareSpotDose(spot(3, sizes[3]), grid);
    });
    prepared[0] = writer.prepareSpotDose(spot(0, sizes[0]), grid);
    prepared[2] = writer.prepareSpotDose(spot(2, sizes[2]), grid);
    prepared[4] = writer.prepareSpotDose(spot(4, sizes[4]), grid);
    other.join();
    for (const int index : storeOrder)
        store(writer, index, [&](int i) { writer.storePreparedSpotDose(*prepared[static_cast<std::size_t>(i)]); });
    // Written in the reverse order, on threads of their own; the last one by its release alone.
    std::vector<std::thread> writers;
    for (const std::size_t index : {1u, 3u, 4u, 0u})
        writers.emplace_back([&writer, &prepared, index] {
            writer.completeSpotDose(*prepared[index]);
            prepared[index].reset();
            // The released storage is taken up by a record that is never stored.
            writer.prepareSpotDose(makeSpotDose(SpotId(9, 0, 0, 1.0), doseGridOf(3, 4, 5), {{1, 1.0}, {2, 2.0}}),
                                   doseGridOf(3, 4, 5));
        });
    for (auto& thread : writers)
        thread.join();
    prepared[2].reset();
    writer.close();
    EXPECT_EQ(bytesOf(folder / "spots.bin"), bytesOf(folder / "expected.bin"));
    const SpotDoseFile file = readSpotDoseFile(folder / "spots.bin");
    EXPECT_EQ(file.spotCount, 10);
    std::vector<int> recordOrder;
    for (const SpotRecord& record : file.records)
        recordOrder.push_back(record.scanSpotIndex);
    EXPECT_EQ(recordOrder, storeOrder);
}

// Eight threads writing their records at once, many times the bytes after which the writer syncs
// the file in the background while the run goes on (here 256 KB, 32 MB in the program): the file
// has the bytes of one thread storing the records in the same order.
TEST(FileWriter, RecordsWrittenByManyThreadsPastABackgroundSyncGiveTheBytesOfOneThread)
{
    TestFolder folder;
    const auto grid = doseGridOf(100, 100, 100);
    constexpr int THREADS = 8;
    constexpr int SPOTS_PER_THREAD = 10;
    constexpr std::uint64_t SYNC_BYTES = 256 * 1024;
    const auto spot = [&grid](int index) {
        DoseEntries values;
        for (std::int64_t l = 0; l < 6000; ++l)
            values.emplace_back((l * 13 + index) % grid.totalSize(), 0.5 * static_cast<double>(index) + 1e-3 * l);
        return makeSpotDose(SpotId(1, 0, index, 1.0), grid, values);
    };

    FileWriter writer(folder / "spots.bin", SYNC_BYTES);
    writer.open();
    writer.setNumberOfSpots(THREADS * SPOTS_PER_THREAD);
    const std::vector<int> storeOrder = storeFromThreads(writer, THREADS, SPOTS_PER_THREAD, spot, grid);
    writer.close();

    FileWriter expected(folder / "expected.bin");
    expected.open();
    expected.setNumberOfSpots(THREADS * SPOTS_PER_THREAD);
    for (const int index : storeOrder)
        expected.storeSpotDose(spot(index), grid);
    expected.close();
    ASSERT_GT(std::filesystem::file_size(folder / "spots.bin"), 10 * SYNC_BYTES);
    EXPECT_TRUE(bytesOf(folder / "spots.bin") == bytesOf(folder / "expected.bin"));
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

TEST(FileWriter, AFileThatCannotBeOpenedIsReportedWithItsNameAndTheReason)
{
    TestFolder folder;
    const std::string fileName = folder / "missing-folder/result.pb.bin";
    FileWriter writer(fileName);
    const OpenFailure failure = failedOpen(writer);
    EXPECT_EQ(failure.thrown, "Could not open file '" + fileName + "'");
    EXPECT_EQ(failure.log, "ERROR ExecutableLibrary - Could not open file '" + fileName + "' (" + fileName +
                               "): No such file or directory\n");
}

// The file's name must outlast a power loss as its records do: its folder is synced once it is made
// (a device's or a pipe's is not, nothing was made there), and a folder that cannot be synced ends
// the run as a file that cannot be opened does.
TEST(FileWriter, TheFolderOfANewFileIsSyncedOrTheOpenFails)
{
    TestFolder folder;
    FolderSyncs syncs;
    std::filesystem::create_symlink("/dev/null", folder / "null.bin");
    FileWriter device(folder / "null.bin");
    device.open();
    device.close();
    EXPECT_TRUE(syncs.folders().empty());
    const std::string fileName = folder / "spots.bin";
    FileWriter regular(fileName);
    regular.open();
    EXPECT_EQ(syncs.folders(), std::vector<std::string>{folder.path().string()});
    regular.close();

    syncs.failWith(EIO);
    FileWriter unsynced(fileName);
    const OpenFailure failure = failedOpen(unsynced);
    EXPECT_EQ(failure.thrown, "Could not open file '" + fileName + "'");
    EXPECT_EQ(failure.log, "ERROR ExecutableLibrary - Could not sync the folder of file '" + fileName + "' (" +
                               fileName + "): Input/output error\n");
    EXPECT_EQ(thrownLogicError([&] { unsynced.setNumberOfSpots(1); }), "File is not open");
}

// A full device: the first write that fails ends the run there and then, with the system's reason
// in the log; the spots after it are not computed for nothing. Records without dose are gathered,
// so their failure shows when they are written out, at the latest in close.
TEST(FileWriter, AFailedWriteEndsTheRunAtOnceAndSaysWhy)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this host";
    const auto grid = doseGridOf(2, 3, 4);
    const std::string noSpace = "ERROR ExecutableLibrary - Could not write file '/dev/full' (/dev/full): No space left on device\n";
    const auto spotDose = [&grid] { return makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}}); };

    FileWriter writer("/dev/full");
    writer.open();
    writer.setNumberOfSpots(3);
    std::string log = loggedWhile([&] {
        EXPECT_EQ(thrownLogicError([&] { writer.storeSpotDose(spotDose(), grid); }), "Filestream is bad");
    });
    EXPECT_EQ(log, noSpace);
    log = loggedWhile([&] {
        EXPECT_EQ(thrownLogicError([&] { writer.storeEmptySpot(SpotId(1, 0, 1, 1.0)); }), "Filestream is bad");
        EXPECT_EQ(thrownLogicError([&] { writer.storeSpotDose(spotDose(), grid); }), "Filestream is bad");
        EXPECT_EQ(thrownLogicError([&] { writer.close(); }), "Filestream is bad");
    });
    EXPECT_EQ(log, "");

    FileWriter emptySpots("/dev/full");
    emptySpots.open();
    emptySpots.setNumberOfSpots(1);
    emptySpots.storeEmptySpot(SpotId(1, 0, 0, 1.0));
    log = loggedWhile([&] { EXPECT_EQ(thrownLogicError([&] { emptySpots.close(); }), "Filestream is bad"); });
    EXPECT_EQ(log, noSpace);
}

// A write the system refuses in a regular file (one beyond the process's file size limit, which
// it takes in part): the file keeps the count and the whole records before the failed one, and
// close, which reports the failure, closes the file all the same.
TEST(FileWriter, AFailedWriteOfARegularFileLeavesTheWholeRecordsBeforeItAndClosesTheFile)
{
    TestFolder folder;
    const std::string fileName = folder / "spots.bin";
    const auto grid = doseGridOf(2, 3, 4);
    const auto record = [&grid](int index) {
        return makeSpotDose(SpotId(1, 0, index, 1.0), grid, {{0, 1.0}, {1, 2.0}});
    };
    constexpr std::uint64_t RECORD_BYTES = 24 + 2 * 8;
    constexpr std::uint64_t COUNT_AND_ONE_RECORD = 4 + RECORD_BYTES;
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    // In a child process of its own: the limit stays there.
    const auto writeBeyondTheLimit = [&] {
        limitFileSizeInThisProcess(COUNT_AND_ONE_RECORD + 10);
        const auto descriptors = openDescriptors();
        FileWriter writer(fileName);
        writer.open();
        writer.setNumberOfSpots(3);
        writer.storeSpotDose(record(0), grid);
        if (thrownLogicError([&] { writer.storeSpotDose(record(1), grid); }) != "Filestream is bad")
            std::_Exit(3);
        if (thrownLogicError([&] { writer.close(); }) != "Filestream is bad")
            std::_Exit(4);
        std::_Exit(openDescriptors() == descriptors ? 0 : 5);
    };
    EXPECT_EXIT(writeBeyondTheLimit(), ::testing::ExitedWithCode(0), "");

    const SpotDoseFile file = readSpotDoseFile(fileName);
    EXPECT_EQ(std::filesystem::file_size(fileName), COUNT_AND_ONE_RECORD);
    EXPECT_EQ(file.spotCount, 3);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].scanSpotIndex, 0);

    // Two records stored one after the other, handed over for writing in either order, in a file
    // that may not grow beyond the limit: every completion after the first failure reports it.
    const auto completeTwoRecords = [&](const std::string& name, std::uint64_t length, bool fartherFirst) {
        limitFileSizeInThisProcess(length);
        FileWriter writer(name);
        writer.open();
        writer.setNumberOfSpots(3);
        writer.storeSpotDose(record(0), grid);
        const auto nearer = writer.prepareSpotDose(record(1), grid);
        const auto farther = writer.prepareSpotDose(record(2), grid);
        writer.storePreparedSpotDose(*nearer);
        writer.storePreparedSpotDose(*farther);
        if (thrownLogicError([&] { writer.completeSpotDose(fartherFirst ? *farther : *nearer); }) != "Filestream is bad")
            std::_Exit(3);
        if (thrownLogicError([&] { writer.completeSpotDose(fartherFirst ? *nearer : *farther); }) != "Filestream is bad")
            std::_Exit(4);
        std::_Exit(thrownLogicError([&] { writer.close(); }) == "Filestream is bad" ? 0 : 5);
    };
    // Records written side by side may fail in any order: the file is cut where the first record
    // that failed begins, also when a record after it fails later.
    const std::string twoFailures = folder / "two-failures.bin";
    EXPECT_EXIT(completeTwoRecords(twoFailures, COUNT_AND_ONE_RECORD + 10, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::filesystem::file_size(twoFailures), COUNT_AND_ONE_RECORD);
    // A record handed over after a later one has failed is written all the same: the file is cut
    // where the failed record begins, and what lies before it must be whole.
    const std::string nearerAfterTheFailure = folder / "nearer-after-the-failure.bin";
    EXPECT_EXIT(completeTwoRecords(nearerAfterTheFailure, COUNT_AND_ONE_RECORD + RECORD_BYTES + 10, true),
                ::testing::ExitedWithCode(0), "");
    const SpotDoseFile nearerWritten = readSpotDoseFile(nearerAfterTheFailure);
    ASSERT_EQ(nearerWritten.records.size(), 2u);
    EXPECT_EQ(nearerWritten.records[1].scanSpotIndex, 1);
}

// Eight threads store records at once while the file may not grow beyond five and a half of
// them: the write that fails may be that of a record another thread handed over, and the records
// around it are written by whichever thread writes at the time. The file still ends with the
// last whole record before the first one that failed; from the failure on every store fails, and
// so does close.
TEST(FileWriter, AFailedWriteAmongRecordsThatThreadsHandOverLeavesTheWholeRecordsBeforeIt)
{
    TestFolder folder;
    const std::string fileName = folder / "spots.bin";
    const auto grid = doseGridOf(100, 100, 100);
    constexpr int THREADS = 8;
    constexpr int SPOTS_PER_THREAD = 4;
    constexpr std::int64_t ENTRIES = 60000;
    constexpr std::uint64_t RECORD_BYTES = 24 + 8 * ENTRIES;
    constexpr std::uint64_t LIMIT = 4 + 5 * RECORD_BYTES + RECORD_BYTES / 2;
    const auto spot = [&grid](int index) {
        DoseEntries values;
        for (std::int64_t l = 0; l < ENTRIES; ++l)
            values.emplace_back((l * 13 + index) % grid.totalSize(), 0.5 * static_cast<double>(index) + 1e-3 * l);
        return makeSpotDose(SpotId(1, 0, index, 1.0), grid, values);
    };
    // In a child process of its own: the limit stays there.
    const auto storeBeyondTheLimit = [&] {
        limitFileSizeInThisProcess(LIMIT);
        FileWriter writer(fileName);
        writer.open();
        writer.setNumberOfSpots(THREADS * SPOTS_PER_THREAD);
        std::mutex storeLock;
        std::atomic<bool> otherFailure{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t)
            workers.emplace_back([&, t] {
                for (int n = 0; n < SPOTS_PER_THREAD; ++n) {
                    const auto prepared = writer.prepareSpotDose(spot(t * SPOTS_PER_THREAD + n), grid);
                    const std::string failure = thrownLogicError([&] {
                        {
                            const std::lock_guard<std::mutex> lock(storeLock);
                            writer.storePreparedSpotDose(*prepared);
                        }
                        writer.completeSpotDose(*prepared);
                    });
                    if (failure != "<no logic_error>") {
                        if (failure != "Filestream is bad")
                            otherFailure = true;
                        return;
                    }
                }
            });
        for (auto& worker : workers)
            worker.join();
        if (otherFailure.load())
            std::_Exit(3);
        if (thrownLogicError([&] { writer.storeEmptySpot(SpotId(1, 1, 0, 1.0)); }) != "Filestream is bad")
            std::_Exit(4);
        if (thrownLogicError([&] { writer.close(); }) != "Filestream is bad")
            std::_Exit(5);
        std::_Exit(0);
    };
    EXPECT_EXIT(storeBeyondTheLimit(), ::testing::ExitedWithCode(0), "");

    const SpotDoseFile file = readSpotDoseFile(fileName);
    EXPECT_EQ(std::filesystem::file_size(fileName), 4 + 5 * RECORD_BYTES);
    ASSERT_EQ(file.records.size(), 5u);
    for (const SpotRecord& record : file.records) {
        SCOPED_TRACE(record.scanSpotIndex);
        const std::string alone = folder / "alone.bin";
        FileWriter writer(alone);
        writer.open();
        writer.setNumberOfSpots(1);
        writer.storeSpotDose(spot(record.scanSpotIndex), grid);
        writer.close();
        EXPECT_TRUE(record == readSpotDoseFile(alone).records.at(0));
    }
}

// Spot doses that round to an infinity (or are not a number) in single precision would make a
// file that reads as a success with numbers a reader cannot use: the spot is refused before its
// record is stored. The largest single-precision number is still a dose.
TEST(FileWriter, ASpotDoseThatIsNotFiniteInSinglePrecisionIsRefused)
{
    const auto grid = doseGridOf(2, 3, 4);
    const double largestFloat = std::numeric_limits<float>::max();
    for (const double dose : {1e39, -1e39, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(dose);
        TestFolder folder;
        FileWriter writer(folder / "spots.bin");
        writer.open();
        writer.setNumberOfSpots(2);
        writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, largestFloat}, {1, -largestFloat}}), grid);
        try {
            writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 1, 1.0), grid, {{0, 1.0}, {3, dose}, {4, 1.0}}), grid);
            ADD_FAILURE() << "no exception";
        } catch (const std::overflow_error& error) {
            EXPECT_STREQ(error.what(), "Spot dose cannot be written in single precision: the dose of a spot in a voxel "
                                       "exceeds the largest single-precision number or is not a number.");
        }
        writer.close();
        const SpotDoseFile file = readSpotDoseFile(folder / "spots.bin");
        ASSERT_EQ(file.records.size(), 1u);
        EXPECT_EQ(file.records[0].entries[0].second, std::numeric_limits<float>::max());
    }
}

// Only a regular file can be synced: a character device such as /dev/null, or a pipe, takes the
// records one after the other, so that a caller may throw them away or stream them to a reader.
TEST(FileWriter, ADeviceOrAPipeTakesTheRecordsInOrderWithoutSync)
{
    TestFolder folder;
    const auto grid = doseGridOf(2, 3, 4);
    const auto storeRecords = [&grid](FileWriter& writer) {
        writer.open();
        writer.setNumberOfSpots(3);
        writer.storeEmptySpot(SpotId(1, 0, 0, 1.0));
        writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 1, 0.5), grid, {{5, 1.0}, {23, 2.0}}), grid);
        writer.storeEmptySpot(SpotId(1, 0, 2, 1.0));
        writer.close();
    };
    FileWriter regular(folder / "regular.bin");
    storeRecords(regular);

    std::filesystem::create_symlink("/dev/null", folder / "null.bin");
    FileWriter device(folder / "null.bin");
    storeRecords(device);

    const std::string pipeName = folder / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipeName.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = readFile(pipeName); });
    FileWriter pipe(pipeName);
    storeRecords(pipe);
    reader.join();
    EXPECT_EQ(received, readFile(folder / "regular.bin"));
}

// The reader of a pipe may go away: the next write fails, and the run ends with the failed
// write's error, not by the SIGPIPE that the system raises (the program ignores it from its
// start, as this test does).
TEST(FileWriter, APipeWhoseReaderHasGoneFailsTheWriteWithoutASignal)
{
    std::signal(SIGPIPE, SIG_IGN);
    TestFolder folder;
    const auto grid = doseGridOf(2, 3, 4);
    const std::string pipeName = folder / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipeName.c_str(), 0600), 0);
    std::thread reader([&] { ::close(::open(pipeName.c_str(), O_RDONLY)); });
    FileWriter writer(pipeName);
    writer.open();
    reader.join();
    writer.setNumberOfSpots(1);
    const std::string log = loggedWhile([&] {
        EXPECT_EQ(thrownLogicError(
                      [&] { writer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{0, 1.0}}), grid); }),
                  "Filestream is bad");
        EXPECT_EQ(thrownLogicError([&] { writer.close(); }), "Filestream is bad");
    });
    EXPECT_EQ(log, "ERROR ExecutableLibrary - Could not write file '" + pipeName + "' (" + pipeName + "): Broken pipe\n");
}

TEST(FileWriter, TheDoseLocationIsTheNameGivenToTheConstructor)
{
    EXPECT_EQ(FileWriter("result.pb.bin").getDoseLocation(), "result.pb.bin");
}
