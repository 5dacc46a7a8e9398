#include "ProtonPencilBeam/AlgorithmNames.h"

const std::string PROTON_PENCIL_BEAM_ALGORITHM = "ProtonPencilBeamAlgorithm";
const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE = "ProtonPencilBeamAlgorithmAsSpotDose";
const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE = "ProtonPencilBeamAlgorithmAsBeamDose";
const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE = "ProtonPencilBeamAlignedAlgorithmAsSpotDose";
const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE = "ProtonPencilBeamAlignedAlgorithmAsBeamDose";
const std::string BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM = "BraggPeakPositionForEnergyAlgorithm";
const std::string ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM = "EnergyForBraggPeakPositionAlgorithm";
const std::string AIR_SCATTERING_ALGORITHM = "AirScatteringAlgorithm";
