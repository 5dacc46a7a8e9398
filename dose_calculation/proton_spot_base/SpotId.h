#pragma once
#include <cstdint>

namespace proton_spot_base {

// Which scan spot a dose belongs to, and its intensity.
struct SpotId {
    SpotId(std::int32_t beam, std::int32_t controlPoint, std::int32_t scanSpotPosition, double weight)
        : beamNumber(beam), controlPointIndex(controlPoint), scanSpotPositionIndex(scanSpotPosition), spotWeight(weight)
    {
    }

    std::int32_t beamNumber;
    std::int32_t controlPointIndex;
    std::int32_t scanSpotPositionIndex;
    double spotWeight;
};

}  // namespace proton_spot_base
