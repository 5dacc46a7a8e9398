#pragma once
// Stand-in calculators for the request kinds whose calculation is not built yet: each refuses
// every request, so a valid request ends as a failed calculation (exit code 6) instead of a
// result that was never computed.
#include "ProtonPencilBeam/ContractMessages.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

template <typename Request, typename Result>
class PendingCalculator {
public:
    explicit PendingCalculator(std::string calculationName) : m_calculationName(std::move(calculationName)) {}

    std::unique_ptr<Result> calculate(const Request&) const
    {
        throw std::runtime_error(m_calculationName + " calculation is not available yet.");
    }

private:
    std::string m_calculationName;
};

using PendingSpotDoseCalculator = PendingCalculator<contract::ProtonPencilBeamDoseRequest, contract::ProtonSpotDoses>;
using PendingBeamDoseCalculator = PendingCalculator<contract::ProtonPencilBeamDoseRequest, contract::ProtonBeamDoses>;
using PendingBraggPeakPositionCalculator =
    PendingCalculator<contract::BraggPeakPositionForEnergyRequest, contract::BraggPeakPositionForEnergyResult>;
using PendingEnergyForBraggPeakPositionCalculator =
    PendingCalculator<contract::EnergyForBraggPeakPositionRequest, contract::EnergyForBraggPeakPositionResult>;
using PendingAirScatteringCalculator = PendingCalculator<contract::AirScatteringRequest, contract::AirScatteringResult>;
