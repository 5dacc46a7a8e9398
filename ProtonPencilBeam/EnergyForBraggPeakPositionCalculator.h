#pragma once
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include "radio_therapy/MeasuredIddSet.h"

#include <memory>

// The calculator of "EnergyForBraggPeakPositionAlgorithm": for each given point, the nominal
// energy of the treatment machine that puts the Bragg peak of a spot aimed at the point there.
// Holds only its converter.
class EnergyForBraggPeakPositionCalculator {
public:
    // With a ProtonPencilBeamConverter, as the program runs it.
    EnergyForBraggPeakPositionCalculator();
    explicit EnergyForBraggPeakPositionCalculator(std::unique_ptr<IProtonPencilBeamConverter> converter);

    // The request must have passed validation. One energy per requested point, in request order:
    // the nominal energy (MeV) rounded to single precision, or -1 where no energy exists.
    // Throws std::invalid_argument "Zero or more than one controlpoints." unless the beam has
    // exactly one control point; failures of the data files and the converter are exceptions.
    std::unique_ptr<contract::EnergyForBraggPeakPositionResult> calculate(
        const contract::EnergyForBraggPeakPositionRequest& request) const;

private:
    std::unique_ptr<IProtonPencilBeamConverter> m_converter;
};

// The nominal energy (MeV) of an effective energy (MeV, at least 0) by the set's curves. Within
// the set's effective energies (with the interval's tolerance) it is the nominal energy of the
// curve at that energy, taken at the nearest end when the energy lies just outside; beyond them
// it is the end curve's nominal energy shifted by the distance beyond that end.
double nominalEnergyForEffectiveEnergy(double effectiveEnergy, const radio_therapy::MeasuredIddSet& measuredIddSet);
