#include "ProtonPencilBeam/FileWriter.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "ProtonPencilBeam/LoggerNames.h"
#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/transforms/DicomIecConversions.h"
#include "platform/Process.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "the spot-dose file stores IEEE 754 single-precision numbers");

// Beam number, control point index, scan spot index, spot weight and N before the entries, the
// terminator after them.
constexpr std::size_t RECORD_HEAD_BYTES = 20;
constexpr std::size_t RECORD_TAIL_BYTES = 4;
constexpr std::size_t ENTRY_BYTES = 8;
constexpr std::int32_t RECORD_END = -1;
// Records without dose gather here between the records with dose: one system call for many.
constexpr std::size_t BUFFER_BYTES = 64 * 1024;
// An IEEE 754 single-precision number is an infinity or not a number when its exponent bits are
// all set: without its sign, its bits are then at least those of +infinity, and adding the lowest
// exponent bit carries into the top bit.
constexpr std::uint32_t FLOAT32_MAGNITUDE_BITS = 0x7FFFFFFFu;
constexpr std::uint32_t FLOAT32_LOWEST_EXPONENT_BIT = 0x00800000u;
constexpr std::uint32_t FLOAT32_CARRY_BIT = 0x80000000u;

const char* const FILESTREAM_IS_BAD = "Filestream is bad";

// Little-endian whatever the host's byte order: byte i holds bits 8i to 8i + 7. On a
// little-endian host that is the value's own layout, copied in one store.
unsigned char* putUint32(unsigned char* out, std::uint32_t value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &value, sizeof value);
#else
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
#endif
    return out + 4;
}

unsigned char* putInt32(unsigned char* out, std::int32_t value)
{
    return putUint32(out, static_cast<std::uint32_t>(value));
}

std::uint32_t float32Bits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

unsigned char* putRecordHead(unsigned char* out, const proton_spot_base::SpotId& spotId, std::int32_t entries)
{
    out = putInt32(out, spotId.beamNumber);
    out = putInt32(out, spotId.controlPointIndex);
    out = putInt32(out, spotId.scanSpotPositionIndex);
    out = putUint32(out, float32Bits(static_cast<float>(spotId.spotWeight)));
    return putInt32(out, entries);
}

}  // namespace

// A spot's record, encoded. Its storage is a spare of the writer's, and goes back to the spares
// once the record has been written: encoding spot after spot allocates only when a spot has more
// entries than the spare it gets. Once stored in a regular file it knows its place there until
// it is handed over for writing.
class FileWriter::EncodedRecord : public DoseStorer::PreparedSpotDose {
public:
    EncodedRecord(const FileWriter& writer, std::size_t bytes) : m_owner(writer), m_bytes(writer.m_spares.take())
    {
        // Cleared first: storage too small for the record is replaced without copying.
        m_bytes.clear();
        m_bytes.resize(bytes);
    }
    ~EncodedRecord() override
    {
        // A record stored but not written would leave a gap: the writer notes its failure.
        try {
            writeIntoPlace();
        } catch (...) {
        }
        m_owner.m_spares.keep(std::move(m_bytes));
    }
    EncodedRecord(const EncodedRecord&) = delete;
    EncodedRecord& operator=(const EncodedRecord&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    std::size_t heldBytes() const override { return m_bytes.capacity(); }

    // The record's place, and the bytes placed just before it that are written with it.
    void place(FileWriter& writer, std::uint64_t offset, FileBytes before)
    {
        m_writer = &writer;
        m_offset = offset;
        m_before = std::move(before);
    }

    // Hands the bytes to the writer of the place, once.
    void writeIntoPlace()
    {
        if (FileWriter* writer = std::exchange(m_writer, nullptr))
            writer->writePlaced(m_offset, std::move(m_before), std::move(m_bytes));
    }

private:
    const FileWriter& m_owner;
    FileBytes m_bytes;
    FileBytes m_before;
    FileWriter* m_writer = nullptr;
    std::uint64_t m_offset = 0;
};

// Syncs the file's data on a thread of its own each time another m_writer.m_backgroundSyncBytes of
// records with dose have been written, until it is stopped; a failed sync fails the writer.
class FileWriter::BackgroundSync {
public:
    explicit BackgroundSync(FileWriter& writer)
        : m_writer(writer), m_bytes(writer.m_backgroundSyncBytes), m_thread([this] { run(); })
    {
    }
    ~BackgroundSync()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // Called by the threads that write, after each record.
    void written(std::uint64_t bytes)
    {
        const std::uint64_t before = m_written.fetch_add(bytes);
        if (before / m_bytes != (before + bytes) / m_bytes) {
            // Taken and released so that the thread is either waiting, and woken, or yet to see
            // the count.
            { const std::lock_guard<std::mutex> lock(m_mutex); }
            m_wake.notify_one();
        }
    }

private:
    void run()
    {
        std::uint64_t synced = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_written.load() >= synced + m_bytes; });
            if (m_stop)
                return;
            synced = m_written.load();
            lock.unlock();
            const bool done = platform::syncFileData(m_writer.m_file);
            if (!done)
                m_writer.noteFailure("Could not sync file", std::numeric_limits<std::uint64_t>::max());
            lock.lock();
            if (!done)
                return;
        }
    }

    FileWriter& m_writer;
    const std::uint64_t m_bytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<std::uint64_t> m_written{0};
    bool m_stop = false;
    // Started last, when everything it reads is in place.
    std::thread m_thread;
};

FileWriter::FileWriter(std::string fileName, std::uint64_t backgroundSyncBytes)
    : m_fileName(std::move(fileName)),
      m_backgroundSyncBytes(std::max<std::uint64_t>(backgroundSyncBytes, 1)),
      m_spares(PlacedWriteQueue::QUEUED_ENTRIES, PlacedWriteQueue::QUEUED_BYTES),
      m_queue(m_spares, [this](std::uint64_t offset, const FileBytes& bytes) { writeAt(offset, bytes); }),
      m_logger(Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME))
{
}

// A writer left open by a failed run keeps what was stored; nothing is thrown.
FileWriter::~FileWriter()
{
    finish(false);
}

void FileWriter::open()
{
    if (m_file != platform::INVALID_FILE)
        throw FailedToOpenFileExeption(m_fileName);
    m_file = platform::createFile(m_fileName);
    if (m_file == platform::INVALID_FILE) {
        m_logger->error(platform::fileFailureText("Could not open file", m_fileName,
                                                  static_cast<int>(platform::lastError())));
        throw FailedToOpenFileExeption(m_fileName);
    }
    m_seekable = platform::isRegularFile(m_file);
    // The result that names this file is synced with its folder at the end; the folder of this
    // file may be another, and the name made here must outlast a power loss as well.
    if (m_seekable && !platform::syncFolderOf(m_fileName)) {
        m_logger->error(platform::fileFailureText(platform::FOLDER_SYNC_FAILURE, m_fileName,
                                                  static_cast<int>(platform::lastError())));
        platform::closeFile(m_file);
        m_file = platform::INVALID_FILE;
        throw FailedToOpenFileExeption(m_fileName);
    }
    m_end = 0;
    m_failed = false;
    m_soundEnd = std::numeric_limits<std::uint64_t>::max();
    m_buffer.clear();
    m_buffer.reserve(BUFFER_BYTES);
    if (m_seekable) {
        // Without the thread the sync at close does all the work.
        try {
            m_backgroundSync = std::make_unique<BackgroundSync>(*this);
        } catch (const std::system_error&) {
        }
    }
}

void FileWriter::close()
{
    if (m_file == platform::INVALID_FILE)
        return;
    // The caller writes the result that names this file next: a regular file must be on the
    // device before, or a power loss could leave a complete result naming a file cut short.
    finish(true);
    throwIfFailed();
}

std::unique_ptr<DoseStorer::PreparedSpotDose> FileWriter::prepareSpotDose(
    std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid) const
{
    const auto& entries = spotDose->dose->values();
    // Dose grids hold at most 2^31 - 1 voxels, so entry counts and voxel indices fit in int32.
    auto record =
        std::make_unique<EncodedRecord>(*this, RECORD_HEAD_BYTES + ENTRY_BYTES * entries.size() + RECORD_TAIL_BYTES);
    unsigned char* out = putRecordHead(record->data(), spotDose->spotId, static_cast<std::int32_t>(entries.size()));
    numerics::IecToDicomIndexConverter toDicomIndex(doseGrid.shape(), doseGrid.strides());
    // Gathered without a branch, so that the test costs the loop next to nothing.
    std::uint32_t carries = 0;
    // Each run of entries within one row of the dose grid converts its indices by one offset, in
    // a loop without a branch per entry. Entries in ascending order, as the engines list them,
    // find the end of a run by bisection; others entry by entry.
    for (auto run = entries.begin(); run != entries.end();) {
        const numerics::IecToDicomIndexConverter::Row row = toDicomIndex.rowOf(run->first);
        auto runEnd = run + 1;
        if (entries.isAscending()) {
            // Each voxel at most once: no more entries than voxels from the first to the row's end.
            const auto last = run + std::min<std::ptrdiff_t>(entries.end() - run, row.end - run->first);
            runEnd = std::partition_point(runEnd, last, [&row](const auto& entry) { return entry.first < row.end; });
        } else {
            while (runEnd != entries.end() && runEnd->first >= row.begin && runEnd->first < row.end)
                ++runEnd;
        }
        for (; run != runEnd; ++run) {
            const auto dicomIndex = static_cast<std::int32_t>(run->first + row.toDicom);
            const std::uint32_t dose = float32Bits(static_cast<float>(run->second));
            carries |= (dose & FLOAT32_MAGNITUDE_BITS) + FLOAT32_LOWEST_EXPONENT_BIT;
            out = putInt32(out, dicomIndex);
            out = putUint32(out, dose);
        }
    }
    putInt32(out, RECORD_END);
    if ((carries & FLOAT32_CARRY_BIT) != 0)
        throw std::overflow_error("Spot dose cannot be written in single precision: the dose of a spot in a voxel "
                                  "exceeds the largest single-precision number or is not a number.");
    return record;
}

void FileWriter::storePreparedSpotDose(PreparedSpotDose& preparedDose)
{
    checkOpen();
    throwIfFailed();
    auto& record = dynamic_cast<EncodedRecord&>(preparedDose);
    if (m_seekable) {
        // The records without dose before it are written with it, after the caller's lock.
        FileBytes before;
        if (!m_buffer.empty()) {
            before = m_spares.take();
            before.clear();
            before.reserve(BUFFER_BYTES);
            before.swap(m_buffer);
        }
        record.place(*this, m_end, std::move(before));
        m_end += record.size();
    } else {
        // The records without dose before it reach the file first.
        flush();
        throwIfFailed();
        m_end += record.size();
        writeOut(record.data(), record.size());
        throwIfFailed();
    }
}

void FileWriter::completeSpotDose(PreparedSpotDose& preparedDose)
{
    dynamic_cast<EncodedRecord&>(preparedDose).writeIntoPlace();
}

void FileWriter::storeEmptySpot(const proton_spot_base::SpotId& spotId)
{
    checkOpen();
    throwIfFailed();
    std::array<unsigned char, RECORD_HEAD_BYTES + RECORD_TAIL_BYTES> record;
    putInt32(putRecordHead(record.data(), spotId, 0), RECORD_END);
    write(record.data(), record.size());
    throwIfFailed();
}

void FileWriter::setNumberOfSpots(std::int32_t numberOfSpots)
{
    checkOpen();
    std::array<unsigned char, 4> count;
    putInt32(count.data(), numberOfSpots);
    write(count.data(), count.size());
    throwIfFailed();
}

std::string FileWriter::getDoseLocation() const { return m_fileName; }

void FileWriter::checkOpen() const
{
    if (m_file == platform::INVALID_FILE)
        throw std::logic_error("File is not open");
}

void FileWriter::throwIfFailed() const
{
    if (m_failed.load())
        throw std::logic_error(FILESTREAM_IS_BAD);
}

void FileWriter::write(const unsigned char* bytes, std::size_t count)
{
    if (count > m_buffer.capacity() - m_buffer.size()) {
        flush();
        if (count > m_buffer.capacity()) {
            m_end += count;
            writeOut(bytes, count);
            return;
        }
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + count);
    m_end += count;
}

void FileWriter::flush()
{
    // The buffer holds the last bytes placed.
    writeOut(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

bool FileWriter::writeOut(const unsigned char* bytes, std::size_t count)
{
    // After a failed write nothing more is written: the file would have a gap.
    if (count == 0 || m_failed.load())
        return !m_failed.load();
    const std::uint64_t offset = m_end - count;
    const bool written = m_seekable ? platform::writeFileAt(m_file, offset, bytes, count)
                                    : platform::writeFile(m_file, bytes, count);
    if (!written)
        noteFailure("Could not write file", offset);
    return written;
}

void FileWriter::writePlaced(std::uint64_t offset, FileBytes before, FileBytes bytes)
{
    m_queue.write(offset, std::move(before), std::move(bytes));
    throwIfFailed();
}

void FileWriter::writeAt(std::uint64_t offset, const FileBytes& bytes) noexcept
{
    // Every placed record is written, also after a failure: the file is cut back to the first
    // failure when it is closed, and what lies before it must be whole.
    if (!platform::writeFileAt(m_file, offset, bytes.data(), bytes.size()))
        noteFailure("Could not write file", offset);
    else if (m_backgroundSync)
        m_backgroundSync->written(bytes.size());
}

void FileWriter::noteFailure(const char* action, std::uint64_t offset)
{
    const auto error = static_cast<int>(platform::lastError());
    std::uint64_t soundEnd = m_soundEnd.load();
    while (offset < soundEnd && !m_soundEnd.compare_exchange_weak(soundEnd, offset)) {
    }
    const std::lock_guard<std::mutex> lock(m_failureMutex);
    if (!m_failed.load()) {
        // Also called where nothing may be thrown (the destructor, the background sync): a line
        // that cannot be made is lost, the failure is not.
        try {
            m_logger->error(platform::fileFailureText(action, m_fileName, error));
        } catch (...) {
        }
        m_failed = true;
    }
}

void FileWriter::finish(bool sync)
{
    if (m_file == platform::INVALID_FILE)
        return;
    m_backgroundSync.reset();
    // The records without dose are not written one by one, so a full device may fail only here.
    flush();
    if (m_seekable) {
        // Records stored after a failed one may have been written: cut them off with the gap, so
        // that the file holds only whole records. A file that cannot be cut keeps them.
        const std::uint64_t soundEnd = m_soundEnd.load();
        if (soundEnd < m_end)
            platform::truncateFile(m_file, soundEnd);
        else if (sync && !m_failed.load() && !platform::syncFile(m_file))
            noteFailure("Could not sync file", m_end);
    }
    if (!platform::closeFile(m_file))
        noteFailure("Could not close file", m_end);
    m_file = platform::INVALID_FILE;
}
