#pragma once
// The structured inputs of the request fuzzers. Where a byte-level input is a serialised request,
// which mutation mostly breaks, a structured input is an edit script: it starts from one of the
// example requests over the sample data and edits the request's fields (patient grid and
// densities, dose grid, angles, isocentre, energies, moments, spot positions and weights, range
// shifters and their use, decomposition level, nuclear halo, Bragg-peak points, offsets,
// air-scattering energies and distances). Each value comes mostly from a realistic span, otherwise
// a hair beside the current value or a boundary, a multiple of it, an extreme magnitude or any
// finite double (infinities and NaNs are left to the byte-level inputs). So most inputs are valid
// requests that compute, and the fuzzer's time goes into the engine.
//
// A script: one byte that picks the example request (phantom, voxel size, field layout), then
// edits, each an operation byte (modulo the number of operations of the request kind) followed by
// the bytes of its values. Bytes past the end read as 0, so every byte string is a script.
#include "ProtonPencilBeam/ContractMessages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace request_edits {

// A second treatment machine, whose measured depth-dose curves span 300 to 330 MeV (written into
// the fuzzers' build folder from tools/sample_data/make_idd.py); scripts switch the beam to it now
// and then. Its Bragg peaks lie 515 to 600 mm deep in water.
constexpr const char* HIGH_ENERGY_MACHINE_ID = "HighEnergyMachine";
constexpr double HIGH_ENERGY_MACHINE_LOWEST = 300.0;
constexpr double HIGH_ENERGY_MACHINE_HIGHEST = 330.0;
const std::string& highEnergyMachineLocation();

// The request of a script.
template <typename Request>
Request editedRequest(const std::uint8_t* script, std::size_t size);
template <>
contract::ProtonPencilBeamDoseRequest editedRequest(const std::uint8_t* script, std::size_t size);
template <>
contract::BraggPeakPositionForEnergyRequest editedRequest(const std::uint8_t* script, std::size_t size);
template <>
contract::EnergyForBraggPeakPositionRequest editedRequest(const std::uint8_t* script, std::size_t size);
template <>
contract::AirScatteringRequest editedRequest(const std::uint8_t* script, std::size_t size);

}  // namespace request_edits
