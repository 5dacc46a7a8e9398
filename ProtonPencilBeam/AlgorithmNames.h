#pragma once
// The algorithm names of the command line, compared whole and case-sensitively.
#include <string>

extern const std::string PROTON_PENCIL_BEAM_ALGORITHM;
extern const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE;
extern const std::string PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE;
extern const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE;
extern const std::string PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE;
extern const std::string BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM;
extern const std::string ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM;
extern const std::string AIR_SCATTERING_ALGORITHM;

// How many names there are above, in words as the messages write it ("eight"): counted from the
// names, so that a name added there leaves no message to mend.
extern const char* const ALGORITHM_NAME_COUNT_IN_WORDS;
