#pragma once
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include <memory>

// The calculator of "BraggPeakPositionForEnergyAlgorithm": for every scan spot of every control
// point, where the spot's Bragg peak lies in the patient at the control point's energy, and the
// tail point the control point's offset (mm of water) beyond it. Holds only its converter.
class BraggPeakPositionForEnergyCalculator {
public:
    // With a ProtonPencilBeamConverter, as the program runs it.
    BraggPeakPositionForEnergyCalculator();
    explicit BraggPeakPositionForEnergyCalculator(std::unique_ptr<IProtonPencilBeamConverter> converter);

    // The request must have passed validation. One entry per control point in request order, each
    // with one element per scan spot in request order; a spot without a peak keeps its place as
    // an empty element, a peak without a tail point has no TailEnd. Points are DICOM. Failures of
    // the data files and the converter are exceptions.
    std::unique_ptr<contract::BraggPeakPositionForEnergyResult> calculate(
        const contract::BraggPeakPositionForEnergyRequest& request) const;

private:
    std::unique_ptr<IProtonPencilBeamConverter> m_converter;
};
