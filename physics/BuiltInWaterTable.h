#pragma once
// The liquid-water stopping-power and range table compiled into the engine, in the units of
// the table files (MeV, MeV cm2/g, g/cm2, g/cm3).
#include "physics/IcruTableRow.h"

#include <array>
#include <cstddef>

namespace physics {

constexpr std::size_t BUILT_IN_WATER_ROW_COUNT = 133;

extern const double BUILT_IN_WATER_DENSITY;
extern const double BUILT_IN_WATER_RADIATION_LENGTH;
extern const std::array<IcruTableRow, BUILT_IN_WATER_ROW_COUNT> BUILT_IN_WATER_ROWS;

}  // namespace physics
