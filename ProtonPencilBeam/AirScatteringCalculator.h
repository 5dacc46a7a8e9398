#pragma once
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include <memory>

// The calculator of "AirScatteringAlgorithm": for each requested energy, the squared lateral
// multiple-scattering sigma (mm2) of a proton beam in outside air after each given distance.
// Holds only its converter and logs nothing.
class AirScatteringCalculator {
public:
    // With a ProtonPencilBeamConverter, as the program runs it.
    AirScatteringCalculator();
    explicit AirScatteringCalculator(std::unique_ptr<IProtonPencilBeamConverter> converter);

    // The request must have passed validation. One entry per requested energy, in request order,
    // with the entry's Id and one value per distance, in the entry's order, rounded to single
    // precision: 0 below 100 mm, and 0 throughout for an energy not above 0 or distances all
    // below 0. Throws when the material data cannot be read.
    std::unique_ptr<contract::AirScatteringResult> calculate(const contract::AirScatteringRequest& request) const;

private:
    std::unique_ptr<IProtonPencilBeamConverter> m_converter;
};
