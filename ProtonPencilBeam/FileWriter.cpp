#include "ProtonPencilBeam/FileWriter.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/transforms/DicomIecConversions.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Little-endian whatever the host's byte order: byte i holds bits 8i to 8i + 7.
unsigned char* putUint32(unsigned char* out, std::uint32_t value)
{
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
    return out + 4;
}

unsigned char* putInt32(unsigned char* out, std::int32_t value)
{
    return putUint32(out, static_cast<std::uint32_t>(value));
}

unsigned char* putFloat32(unsigned char* out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return putUint32(out, bits);
}

unsigned char* putRecordHead(unsigned char* out, const proton_spot_base::SpotId& spotId, std::int32_t entries)
{
    out = putInt32(out, spotId.beamNumber);
    out = putInt32(out, spotId.controlPointIndex);
    out = putInt32(out, spotId.scanSpotPositionIndex);
    out = putFloat32(out, static_cast<float>(spotId.spotWeight));
    return putInt32(out, entries);
}

// A spot's record, encoded. Its storage goes back to a spare of the thread that releases it, and
// the thread's next record takes it up again: encoding spot after spot allocates only when a spot
// has more entries than any before it on that thread.
class EncodedRecord : public DoseStorer::PreparedSpotDose {
public:
    explicit EncodedRecord(std::size_t bytes) : m_bytes(std::move(spare())) { m_bytes.resize(bytes); }
    ~EncodedRecord() override
    {
        if (m_bytes.capacity() > spare().capacity())
            spare() = std::move(m_bytes);
    }
    EncodedRecord(const EncodedRecord&) = delete;
    EncodedRecord& operator=(const EncodedRecord&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }

private:
    static std::vector<unsigned char>& spare()
    {
        thread_local std::vector<unsigned char> storage;
        return storage;
    }

    std::vector<unsigned char> m_bytes;
};

}  // namespace

FileWriter::FileWriter(std::string fileName) : m_fileName(std::move(fileName)) {}

// A writer left open by a failed run keeps what was stored; nothing is reported, nothing thrown.
FileWriter::~FileWriter()
{
    flush();
    platform::closeFile(m_file);
}

void FileWriter::open()
{
    if (m_file != platform::INVALID_FILE)
        throw FailedToOpenFileExeption("Could not open file " + m_fileName);
    m_file = platform::createFile(m_fileName);
    if (m_file == platform::INVALID_FILE)
        throw FailedToOpenFileExeption("Could not open file " + m_fileName);
    m_failed = false;
    m_buffer.clear();
    m_buffer.reserve(BUFFER_BYTES);
}

void FileWriter::close()
{
    if (m_failed)
        throw std::logic_error("Filestream is bad");
    if (m_file == platform::INVALID_FILE)
        return;
    // The records without dose are not flushed one by one, so a full device may fail only here.
    flush();
    // The caller writes the result that names this file next: the file must be on the device
    // before, or a power loss could leave a complete result naming a file cut short.
    const bool synced = !m_failed && platform::syncFile(m_file);
    const bool closed = platform::closeFile(m_file);
    m_file = platform::INVALID_FILE;
    if (!synced || !closed)
        throw std::logic_error("Filestream is bad");
}

std::unique_ptr<DoseStorer::PreparedSpotDose> FileWriter::prepareSpotDose(
    std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid) const
{
    const auto& entries = spotDose->dose->values();
    // Dose grids hold at most 2^31 - 1 voxels, so entry counts and voxel indices fit in int32.
    auto record = std::make_unique<EncodedRecord>(RECORD_HEAD_BYTES + ENTRY_BYTES * entries.size() + RECORD_TAIL_BYTES);
    unsigned char* out = putRecordHead(record->data(), spotDose->spotId, static_cast<std::int32_t>(entries.size()));
    numerics::IecToDicomIndexConverter toDicomIndex(doseGrid.shape(), doseGrid.strides());
    for (const auto& entry : entries) {
        const auto dicomIndex = static_cast<std::int32_t>(toDicomIndex(entry.first));
        out = putInt32(out, dicomIndex);
        out = putFloat32(out, static_cast<float>(entry.second));
    }
    putInt32(out, RECORD_END);
    return record;
}

void FileWriter::storePreparedSpotDose(const PreparedSpotDose& preparedDose)
{
    checkOpen();
    const auto& record = dynamic_cast<const EncodedRecord&>(preparedDose);
    write(record.data(), record.size());
    // Every spot with dose reaches the file while a long run goes on.
    flush();
}

void FileWriter::storeEmptySpot(const proton_spot_base::SpotId& spotId)
{
    checkOpen();
    std::array<unsigned char, RECORD_HEAD_BYTES + RECORD_TAIL_BYTES> record;
    putInt32(putRecordHead(record.data(), spotId, 0), RECORD_END);
    write(record.data(), record.size());
}

void FileWriter::setNumberOfSpots(std::int32_t numberOfSpots)
{
    checkOpen();
    std::array<unsigned char, 4> count;
    putInt32(count.data(), numberOfSpots);
    write(count.data(), count.size());
}

std::string FileWriter::getDoseLocation() const { return m_fileName; }

void FileWriter::checkOpen() const
{
    if (m_file == platform::INVALID_FILE)
        throw std::logic_error("File is not open");
}

void FileWriter::write(const unsigned char* bytes, std::size_t count)
{
    if (count > m_buffer.capacity() - m_buffer.size()) {
        flush();
        if (count > m_buffer.capacity()) {
            writeToFile(bytes, count);
            return;
        }
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + count);
}

void FileWriter::flush()
{
    writeToFile(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

void FileWriter::writeToFile(const unsigned char* bytes, std::size_t count)
{
    if (count > 0 && !m_failed && !platform::writeFile(m_file, bytes, count))
        m_failed = true;
}
