/*
 * Runs the spot calculation with the moved-in algorithm, storer and converter, then builds the
 * beam-dose message from what it returns. The dose unit comes from the request and the beam number
 * from the first spot identification. The grid is the DICOM grid of the spot result. The values
 * are the summed dose of the storer handed back, narrowed to single precision.
 */
#include "ProtonPencilBeam/ProtonBeamCalculator.h"

#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"
#include "ProtonPencilBeam/ProtonSpotCalculator.h"

#include <cmath>
#include <stdexcept>
#include <utility>

ProtonBeamCalculator::ProtonBeamCalculator(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                                           std::unique_ptr<DoseStorer> doseStorer,
                                           std::unique_ptr<IProtonPencilBeamConverter> converter)
    : m_algorithm(std::move(algorithm)),
      m_doseStorer(std::move(doseStorer)),
      m_converter(std::move(converter)),
      m_logger(Tracelet::Logger::getLogger("ProtonBeamCalculator"))
{
}

std::unique_ptr<contract::ProtonBeamDoses> ProtonBeamCalculator::calculate(
    const contract::ProtonPencilBeamDoseRequest& request)
{
    // The members are moved into the spot calculator, which is why each calculator serves one
    // calculation.
    ProtonSpotCalculator spotCalculator(std::move(m_algorithm), std::move(m_doseStorer), std::move(m_converter));
    auto spotDosesAndStorer = spotCalculator.calculateWithStorer(request);
    const contract::ProtonSpotDoses& spotDoses = *spotDosesAndStorer.first;

    auto beamDoses = std::make_unique<contract::ProtonBeamDoses>();
    beamDoses->set_primarydosimeterunit(request.ionradiationset().primarydosimeterunit());
    contract::BeamIdentification* beam = beamDoses->add_beamidentifications();
    // Validation leaves one beam with at least one spot; a result without spots names no number.
    if (spotDoses.spotidentifications_size() > 0)
        beam->set_beamnumber(spotDoses.spotidentifications(0).beamnumber());
    auto* relativeBeamDoses = beamDoses->mutable_relativebeamdoses();
    *relativeBeamDoses->mutable_uniformpointgrid() = spotDoses.relativespotdoses().uniformpointgrid();

    // Only a CumulativeBeamDoseStorer holds the summed dose; any other storer handed back is
    // refused after the spot calculation has run.
    auto* beamDoseStorer = dynamic_cast<CumulativeBeamDoseStorer*>(spotDosesAndStorer.second.get());
    if (beamDoseStorer == nullptr)
        throw std::logic_error("Using wrong dose storer with the ProtonBeamDose calculator");

    // One value per voxel of the DICOM grid just copied, x fastest as its GridStride says.
    const std::unique_ptr<std::vector<double>> beamDoseValues = beamDoseStorer->getDose();
    // A null or empty dose leaves the value list empty, while the grid above is still set.
    if (beamDoseValues && !beamDoseValues->empty()) {
        auto* values = relativeBeamDoses->mutable_relativebeamdosevalues()->mutable_value();
        values->Reserve(static_cast<int>(beamDoseValues->size()));
        for (const double value : *beamDoseValues) {
            // Spot intensities of up to the largest float can sum beyond it.
            const float single = static_cast<float>(value);
            if (!std::isfinite(single))
                throw std::overflow_error("Beam dose cannot be written in single precision: the weighted sum of the "
                                          "spot doses in a voxel exceeds the largest single-precision number or is "
                                          "not a number.");
            // The Reserve above makes every add here free of reallocation.
            values->AddAlreadyReserved(single);
        }
    }
    return beamDoses;
}
