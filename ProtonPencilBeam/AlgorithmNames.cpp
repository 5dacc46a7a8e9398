/*
 * Defines the algorithm name strings and derives their count in words from a table of their
 * addresses, so the count follows that table.
 */
#include "ProtonPencilBeam/AlgorithmNames.h"

#include <iterator>

const std::string PROTON_PENCIL_BEAM_ALGORITHM = "ProtonPencilBeamAlgorithm";
const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE = "ProtonPencilBeamAlgorithmAsSpotDose";
const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE = "ProtonPencilBeamAlgorithmAsBeamDose";
const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE = "ProtonPencilBeamAlignedAlgorithmAsSpotDose";
const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE = "ProtonPencilBeamAlignedAlgorithmAsBeamDose";
const std::string BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM = "BraggPeakPositionForEnergyAlgorithm";
const std::string ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM = "EnergyForBraggPeakPositionAlgorithm";
const std::string AIR_SCATTERING_ALGORITHM = "AirScatteringAlgorithm";

namespace {

// Only the addresses are stored, and these are constant at compile time even though the strings
// are built at run time. A new name must also be listed here for the count to include it.
constexpr const std::string* ALGORITHM_NAMES[] = {
    &PROTON_PENCIL_BEAM_ALGORITHM,
    &PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE,
    &PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE,
    &PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE,
    &PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE,
    &BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM,
    &ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM,
    &AIR_SCATTERING_ALGORITHM,
};

constexpr const char* COUNTS_IN_WORDS[] = {"zero", "one", "two",  "three",  "four",  "five",  "six",
                                           "seven", "eight", "nine", "ten", "eleven", "twelve"};
// The strict less-than keeps the index below inside COUNTS_IN_WORDS, so a thirteenth name stops
// the build here.
static_assert(std::size(ALGORITHM_NAMES) < std::size(COUNTS_IN_WORDS), "the names' count has a word");

}  // namespace

// With eight names this reads COUNTS_IN_WORDS[8], which is "eight".
const char* const ALGORITHM_NAME_COUNT_IN_WORDS = COUNTS_IN_WORDS[std::size(ALGORITHM_NAMES)];
