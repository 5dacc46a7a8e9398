#pragma once
#include <cstdint>

namespace physics {
namespace material {

// Material index and mass density (g/mm3) of one voxel. The default, water at 0.001 g/mm3, is
// also what the patient material matrix reads as outside its grid.
struct VoxelProperties {
    VoxelProperties() = default;
    VoxelProperties(std::int32_t index, double density) : materialIndex(index), massDensity(density) {}

    std::int32_t materialIndex = 0;
    double massDensity = 0.001;
};

}  // namespace material
}  // namespace physics
