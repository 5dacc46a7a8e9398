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

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Where a kind has no parallel part (all but dose), coverage does not tell an input on 4 threads
// from one on a single thread, and the mutated inputs kept whichever thread count the corpus
// happened to hold for an example: every other mutation of a structured input draws its form, and
// with it the thread count, anew.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (size > 0 && seed % 2 == 0)
        data[0] = request_fuzzing::withFormDrawnAnew(data[0], seed / 2);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_fuzzing::fuzzOneInput<contract::PPB_FUZZ_REQUEST, PPB_FUZZ_VALIDATOR>(data, size);
    return 0;
}
