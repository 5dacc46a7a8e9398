// libFuzzer entry of one request kind: PPB_FUZZ_REQUEST names the request message and
// PPB_FUZZ_VALIDATOR its validator (tools/fuzz/CMakeLists.txt builds one fuzzer per kind).
#include "tools/fuzz/RequestFuzzing.h"

#include "ProtonPencilBeam/AirScatteringRequestValidator.h"
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    request_fuzzing::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_fuzzing::fuzzOneInput<contract::PPB_FUZZ_REQUEST, PPB_FUZZ_VALIDATOR>(data, size);
    return 0;
}
