#pragma once
// The bytes of a spot-dose file, written field by field, for the tests that read such files.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Little-endian, as the program writes them.
class Bytes {
public:
    Bytes& int32(std::int32_t value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i)
            m_text.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& float32(float value)
    {
        std::int32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return int32(bits);
    }
    // One record: beam 1, control point 0, the spot index, its weight and (voxel, dose) entries.
    Bytes& record(std::int32_t spot, float weight, const std::vector<std::pair<std::int32_t, float>>& entries)
    {
        int32(1).int32(0).int32(spot).float32(weight).int32(static_cast<std::int32_t>(entries.size()));
        for (const auto& entry : entries)
            int32(entry.first).float32(entry.second);
        return int32(-1);
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};
