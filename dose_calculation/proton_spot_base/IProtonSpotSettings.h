#pragma once
#include "dose_calculation/IAlgorithm.h"

namespace proton_spot_base {

// Types the settings that a spot-dose algorithm accepts.
class IProtonSpotSettings : public radio_therapy::IAlgorithmSettings {
public:
    ~IProtonSpotSettings() override = default;
};

}  // namespace proton_spot_base
