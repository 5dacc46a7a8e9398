#pragma once
// The spot-dose file of the spot-dose runs, which the calling service reads. Little-endian, no
// gaps: the int32 spot count, then one record per scan spot in the order of the store calls:
// int32 beam number, int32 control point index, int32 scan spot index, float32 spot weight,
// int32 N, N pairs of int32 voxel index (linear, x fastest, in the DICOM form of the dose grid)
// and float32 dose (not weighted), then int32 -1. A spot without dose has N = 0.
//
// The file is written in place while the run goes on: a run that fails leaves the count and the
// records before the first one that could not be written, every record with dose that was stored
// having been handed to the system by the time the storing threads are done. In a regular file
// each record takes its place when it is stored and is written there later, by one thread at a
// time, so a record may be written after one that follows it. The count and the records without
// dose are buffered, and written with the next record with dose, when the buffer is full, and at
// close or destruction. A regular file that was closed is on the storage device, so that a result
// written after it never names a file that a power loss cut short; a thread of the writer syncs
// the file's data each time another backgroundSyncBytes of records with dose have been written
// (the count and the records without dose are not counted), so that closing has only the last
// ones to wait for.
// Anything else (a pipe, a character device such as /dev/null) takes the records one after the
// other and is not synced: a caller may stream the spot doses into a pipe or throw them away.
//
// Every failure of the file is logged at ERROR on the "ExecutableLibrary" logger with the file's
// name and the system's reason before it is thrown.
#include "ProtonPencilBeam/DoseStorer.h"
#include "ProtonPencilBeam/PlacedWrites.h"

#include "logging/Logger.h"
#include "platform/Files.h"

#include <atomic>
#include <memory>
#include <mutex>

class FileWriter : public DoseStorer {
public:
    // The program's background sync: each 32 MB of records with dose. The system's own writeback
    // is not enough: a storage device with a cache of its own (a virtual machine's disk) keeps the
    // data there until a sync, and the sync at close then waited 0.2 s for a 430 MB file whatever
    // had been written back before.
    static constexpr std::uint64_t BACKGROUND_SYNC_BYTES = 32 * 1024 * 1024;

    explicit FileWriter(std::string fileName, std::uint64_t backgroundSyncBytes = BACKGROUND_SYNC_BYTES);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Truncates or creates the file; throws FailedToOpenFileExeption "Could not open file '<name>'".
    // A pipe is opened once a reader has opened it.
    void open() override;
    // Writes out the buffered records and, for a regular file, waits until the file is on the
    // storage device. Throws std::logic_error "Filestream is bad" when a write, the sync or the
    // close of the file failed: the file then misses records or may lose them. The file is closed
    // either way.
    void close() override;
    // The writing operations throw std::logic_error "File is not open" unless open, and
    // std::logic_error "Filestream is bad" from the first failed write on: the run ends there.
    // Records without dose are gathered and written with the next record with dose (or at
    // close); a record with dose is handed over for writing at once (storeSpotDose, or
    // completeSpotDose after storePreparedSpotDose).
    void storeEmptySpot(const proton_spot_base::SpotId& spotId) override;
    void setNumberOfSpots(std::int32_t numberOfSpots) override;
    std::string getDoseLocation() const override;

    // Encodes the spot's record, in storage that the writer keeps for it: the record must be
    // released before the writer. Throws std::overflow_error when a dose is not finite in single
    // precision: the file would carry an infinite or undefined number.
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                                                      const numerics::UniformGrid3D& doseGrid) const override;
    // Writes the buffered bytes out first. In a regular file, then takes the record's place after
    // every record stored before; in anything else, writes the record there and then. A prepared
    // dose of another storer throws std::bad_cast.
    void storePreparedSpotDose(PreparedSpotDose& preparedDose) override;
    // Hands the record over for writing into its place in a regular file. One thread at a time
    // writes, whatever has been handed over meanwhile: the calling thread when no other is
    // writing, so that the threads do not queue for the file's own lock in the system; otherwise
    // the call returns at once, or waits while too many bytes wait to be written.
    void completeSpotDose(PreparedSpotDose& preparedDose) override;

private:
    class EncodedRecord;
    class BackgroundSync;

    void checkOpen() const;
    void throwIfFailed() const;
    // Adds the bytes to the buffer, writing it out first when they do not fit; a block larger
    // than the buffer goes to the file directly.
    void write(const unsigned char* bytes, std::size_t count);
    // Hands the buffered bytes to the system.
    void flush();
    // Writes bytes that end at m_end; false after a failure.
    bool writeOut(const unsigned char* bytes, std::size_t count);
    // Queues a record for its place in a regular file, with the bytes placed just before it, and
    // writes the queue unless another thread is writing it. Throws after a failure.
    void writePlaced(std::uint64_t offset, FileBytes before, FileBytes bytes);
    // Writes placed bytes for the queue, noting a failure.
    void writeAt(std::uint64_t offset, const FileBytes& bytes) noexcept;
    // Notes a failure of the operation at the offset, from which on the file holds nothing sound
    // (none for a failed sync), and logs the first one with the system's reason: once the writer
    // reads as failed, its ERROR line has been logged.
    void noteFailure(const char* action, std::uint64_t offset);
    // Stops the background sync, writes out the buffer, cuts a failed regular file back to the
    // bytes written before its first failure, syncs when asked to and when nothing failed, and
    // closes the descriptor.
    void finish(bool sync);

    std::string m_fileName;
    std::uint64_t m_backgroundSyncBytes;
    int m_file = platform::INVALID_FILE;
    // A regular file: records are written at their places, and the file is synced when closed.
    bool m_seekable = false;
    // The bytes placed so far: written, buffered or taken by a record.
    std::uint64_t m_end = 0;
    // The last bytes placed, not yet written; its capacity, reserved when opened, is never
    // exceeded.
    FileBytes m_buffer;
    std::atomic<bool> m_failed{false};
    // The end of the file's sound prefix: the smallest offset whose write failed, before which
    // every byte is whole.
    std::atomic<std::uint64_t> m_soundEnd{0};
    std::mutex m_failureMutex;

    // The storage of written records, for the records to come: as much as may wait in the queue,
    // so that a queue that filled up and drained leaves no thread to allocate afresh.
    mutable FileBytesPool m_spares;
    // Records placed in a regular file, waiting to be written.
    PlacedWriteQueue m_queue;
    std::shared_ptr<Tracelet::Logger> m_logger;
    // Only for a regular file, and only while it is open.
    std::unique_ptr<BackgroundSync> m_backgroundSync;
};
