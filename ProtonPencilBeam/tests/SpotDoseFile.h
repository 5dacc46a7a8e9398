/*
 * Reads a spot-dose file as little-endian fields: a 32-bit spot count, then records until the file
 * ends. Each record holds beam number, control point index, scan spot index, float weight and
 * entry count, then that many (voxel index, float dose) pairs, then -1. SpotRecord compares all
 * its fields, so tests can sort records that threads wrote in any order.
 */
#pragma once
// The spot-dose file read back field by field, independently of the writer.
#include "TestFolder.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

inline std::vector<unsigned char> bytesOf(const std::string& fileName)
{
    const std::string content = readFile(fileName);
    return std::vector<unsigned char>(content.begin(), content.end());
}

// Little-endian fields.
inline std::uint32_t uint32At(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    // Lowest byte first, so bytes 01 00 00 00 give 1.
    return static_cast<std::uint32_t>(bytes.at(offset)) | static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 | static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}
inline std::int32_t int32At(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    // Bytes FF FF FF FF read here as the -1 that ends each record.
    return static_cast<std::int32_t>(uint32At(bytes, offset));
}
inline float float32At(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    const std::uint32_t bits = uint32At(bytes, offset);
    float value;
    // memcpy takes the float's bits as they are, without an aliasing cast.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct SpotRecord {
    std::int32_t beamNumber;
    std::int32_t controlPointIndex;
    std::int32_t scanSpotIndex;
    float weight;
    std::vector<std::pair<std::int32_t, float>> entries;  // DICOM voxel index, dose

    // Orders by beam, control point, spot, weight, then entries, lexicographically.
    auto key() const { return std::tie(beamNumber, controlPointIndex, scanSpotIndex, weight, entries); }
    bool operator==(const SpotRecord& other) const { return key() == other.key(); }
    bool operator<(const SpotRecord& other) const { return key() < other.key(); }
};

struct SpotDoseFile {
    std::int32_t spotCount;
    std::vector<SpotRecord> records;
};

// Throws std::runtime_error when the file is not a spot count followed by whole records, each
// ending in -1.
inline SpotDoseFile readSpotDoseFile(const std::string& fileName)
{
    const std::vector<unsigned char> bytes = bytesOf(fileName);
    const auto need = [&bytes](std::size_t offset, std::size_t length) {
        if (bytes.size() < offset + length)
            throw std::runtime_error("spot-dose file cut off at byte " + std::to_string(bytes.size()));
    };
    need(0, 4);
    // The spot count is only read, never checked against the number of records.
    SpotDoseFile file{int32At(bytes, 0), {}};
    std::size_t offset = 4;
    while (offset < bytes.size()) {
        // A trailing fragment shorter than the 20-byte record head throws here, not silently ends
        // the loop.
        need(offset, 20);
        SpotRecord record{int32At(bytes, offset), int32At(bytes, offset + 4), int32At(bytes, offset + 8),
                          float32At(bytes, offset + 12), {}};
        const std::int32_t entries = int32At(bytes, offset + 16);
        // Checked before the size_t cast below, which would turn a negative count into a huge
        // length.
        if (entries < 0)
            throw std::runtime_error("negative entry count at byte " + std::to_string(offset + 16));
        offset += 20;
        // Eight bytes per entry plus four for the -1: three entries need 28 bytes here, 48 for the
        // whole record.
        need(offset, 8 * static_cast<std::size_t>(entries) + 4);
        for (std::int32_t n = 0; n < entries; ++n, offset += 8)
            record.entries.emplace_back(int32At(bytes, offset), float32At(bytes, offset + 4));
        if (int32At(bytes, offset) != -1)
            throw std::runtime_error("record without its -1 at byte " + std::to_string(offset));
        offset += 4;
        file.records.push_back(std::move(record));
    }
    return file;
}
