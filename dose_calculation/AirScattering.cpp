#include "dose_calculation/AirScattering.h"

#include "dose_calculation/MultipleScattering.h"

#include "diagnostics/Contract.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "radio_therapy/MaterialRay.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace dose_calculation {

namespace {

// mm; the shortest path and the length of a cell.
constexpr double SHORTEST_PATH = 100.0;
constexpr double CELL_LENGTH = 100.0;

}  // namespace

numerics::Spline1D<double> airScattering(double energy, double distance,
                                         const physics::material::MaterialPropertiesTable& materials,
                                         const physics::material::VoxelProperties& air)
{
    Require(energy > 0);
    Require(distance >= 0);

    const double length = std::max(distance, SHORTEST_PATH);
    // Rounded half up; a count beyond the range of int fails the check instead of converting.
    const double cells = length / CELL_LENGTH + 0.5;
    const int size = cells < static_cast<double>(std::numeric_limits<int>::max()) ? static_cast<int>(cells) : 0;
    Check(size > 0);

    const numerics::UniformGrid1D grid(numerics::Interval1D(0.0, length), static_cast<std::uint64_t>(size));
    const auto count = static_cast<std::size_t>(size);
    const numerics::SampledFunction1D<double> energySamples(grid, std::vector<double>(count, energy));
    const numerics::SampledFunction1D<double> waterEquivalentDepths(grid, std::vector<double>(count, 0.0));
    const radio_therapy::MaterialRay ray = radio_therapy::MaterialRay::createHomogeneous(grid, materials, air);
    // The water range of the energy stands where a depth-dose curve's Bragg-peak depth would:
    // with no water-equivalent depth on the path, the width grows all the way.
    const double range = materials.getWaterMedium().getCsdaRange(energy);
    return multipleScatteringSigmaSpline(energySamples, waterEquivalentDepths, ray, range, 1);
}

}  // namespace dose_calculation
