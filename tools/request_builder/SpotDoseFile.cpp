/*
 * Parses the spot-dose binary file record by record and adds each spot's weighted voxel doses into
 * a dose vector that the caller owns. Along the way it counts records, entries, empty records and
 * non-finite values. RecordReader holds the open stream and one reused buffer; each read
 * overwrites that buffer, so one read's bytes must be used before the next read. A structural
 * fault throws with the path and, where it applies, the record number, and leaves beamDose partly
 * accumulated.
 */
#include "tools/request_builder/SpotDoseFile.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace result_summary {

namespace {

// Assembles the bytes as little-endian whatever the host's byte order, e.g. 01 00 00 00 gives 1.
std::uint32_t uint32At(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reinterprets the unsigned value, so the bytes FF FF FF FF read as -1, the record terminator.
std::int32_t int32At(const unsigned char* bytes) { return static_cast<std::int32_t>(uint32At(bytes)); }

float float32At(const unsigned char* bytes)
{
    const std::uint32_t bits = uint32At(bytes);
    float value;
    // memcpy reinterprets the four bytes as a float, bit for bit.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class RecordReader {
public:
    explicit RecordReader(const std::string& path) : m_path(path), m_file(path, std::ios::binary)
    {
        if (!m_file)
            throw std::runtime_error("cannot open the spot-dose file " + path);
    }

    // Exactly count bytes, or nothing when the file ends before the first of them.
    bool read(std::size_t count)
    {
        m_buffer.resize(count);
        m_file.read(reinterpret_cast<char*>(m_buffer.data()), static_cast<std::streamsize>(count));
        const auto got = static_cast<std::size_t>(m_file.gcount());
        // Zero bytes at the start of a read is a clean end of file and ends the record loop; a
        // partial read throws.
        if (got == 0 && count > 0)
            return false;
        if (got != count)
            fail("cut short");
        return true;
    }
    void readOrFail(std::size_t count, const char* what)
    {
        if (!read(count))
            fail(what);
    }
    const unsigned char* bytes() const { return m_buffer.data(); }

    [[noreturn]] void fail(const std::string& fault) const
    {
        throw std::runtime_error("spot-dose file " + m_path + ": " + fault);
    }

private:
    std::string m_path;
    std::ifstream m_file;
    std::vector<unsigned char> m_buffer;
};

}  // namespace

SpotDoseFileContents accumulateSpotDoseFile(const std::string& path, std::vector<double>& beamDose)
{
    RecordReader reader(path);
    SpotDoseFileContents contents;
    // The file must at least hold the 4-byte spot count.
    reader.readOrFail(4, "no spot count");
    contents.announcedSpots = int32At(reader.bytes());
    constexpr std::size_t HEADER = 20;  // beam, control point, spot index, weight, N
    while (reader.read(HEADER)) {
        // Within the 20-byte header the weight lies at offset 12 and N at offset 16.
        const float weight = float32At(reader.bytes() + 12);
        const std::int32_t n = int32At(reader.bytes() + 16);
        if (!std::isfinite(weight))
            ++contents.nonFiniteWeights;
        // N is bounded by the voxel count before the buffer is sized from it; e.g. N 3 then reads
        // 3 × 8 + 4 = 28 bytes.
        if (n < 0 || static_cast<std::uint64_t>(n) > beamDose.size())
            reader.fail("record " + std::to_string(contents.records) + " announces " + std::to_string(n) +
                        " entries for a grid of " + std::to_string(beamDose.size()) + " voxels");
        reader.readOrFail(8 * static_cast<std::size_t>(n) + 4, "record cut short");
        const unsigned char* entry = reader.bytes();
        for (std::int32_t i = 0; i < n; ++i, entry += 8) {
            const std::int32_t voxel = int32At(entry);
            if (voxel < 0 || static_cast<std::uint64_t>(voxel) >= beamDose.size())
                reader.fail("voxel index " + std::to_string(voxel) + " outside the dose grid");
            const float dose = float32At(entry + 4);
            if (!std::isfinite(dose))
                ++contents.nonFiniteDoses;
            // Non-finite values are counted but still added, so they carry through into the dose.
            beamDose[static_cast<std::size_t>(voxel)] += static_cast<double>(weight) * dose;
        }
        // After the loop, entry points just past the N pairs, at the 4-byte terminator.
        if (int32At(entry) != -1)
            reader.fail("record " + std::to_string(contents.records) + " does not end with -1");
        ++contents.records;
        contents.entries += n;
        if (n == 0)
            ++contents.emptyRecords;
    }
    // The announced count is compared only after the whole file is read, so both missing and extra
    // records are caught.
    if (contents.records != contents.announcedSpots)
        reader.fail("holds " + std::to_string(contents.records) + " records, announces " +
                    std::to_string(contents.announcedSpots));
    return contents;
}

}  // namespace result_summary
