#pragma once
#include "physics/material/MaterialProperties.h"
#include "physics/material/Medium.h"
#include "physics/material/VoxelProperties.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace physics {
namespace material {

// The materials of one material data location, indexed from 0: water at WATER_INDEX, outside
// air at OUTSIDE_AIR_INDEX. Copies share the materials; nothing changes them after construction,
// so worker threads read a table without locks.
class MaterialPropertiesTable {
public:
    static constexpr int WATER_INDEX = 0;
    static constexpr int OUTSIDE_AIR_INDEX = 1;
    static constexpr double WATER_MASS_DENSITY = 0.001;          // g/mm3
    static constexpr double OUTSIDE_AIR_MASS_DENSITY = 1.2048e-6;  // g/mm3

    // An empty table, only to be assigned to.
    MaterialPropertiesTable();
    // The material at position i must have index i.
    explicit MaterialPropertiesTable(std::vector<MaterialProperties> properties);

    // The index must be below getNumberOfMaterials().
    const MaterialProperties& material(int index) const;
    std::uint64_t getNumberOfMaterials() const { return m_impl->m_properties.size(); }

    MaterialProperties getWater() const { return m_impl->m_properties[WATER_INDEX]; }
    MaterialProperties getOutsideAir() const { return m_impl->m_properties[OUTSIDE_AIR_INDEX]; }
    Medium getWaterMedium() const { return Medium(getWater(), WATER_MASS_DENSITY); }
    Medium getOutsideAirMedium() const { return Medium(getOutsideAir(), OUTSIDE_AIR_MASS_DENSITY); }
    Medium getMedium(const VoxelProperties& voxel) const
    {
        return Medium(material(voxel.materialIndex), voxel.massDensity);
    }

    // The index of the first material whose short name equals the name ignoring case.
    boost::optional<int> findMaterialIndex(const std::string& name) const;

private:
    struct impl {
        std::vector<MaterialProperties> m_properties;
    };

    std::shared_ptr<const impl> m_impl;
};

}  // namespace material
}  // namespace physics
