/*
 * Builds material types from an index and two names; the index-only constructor delegates, giving
 * both names "Material_" followed by the index, so 3 gives "Material_3".
 */
#include "physics/material/MaterialType.h"

#include <utility>

namespace physics {
namespace material {

MaterialType::MaterialType(int index)
    : MaterialType(index, "Material_" + std::to_string(index), "Material_" + std::to_string(index))
{
}

MaterialType::MaterialType(int index, std::string name, std::string materialName)
    : m_index(index), m_name(std::move(name)), m_materialName(std::move(materialName))
{
}

}  // namespace material
}  // namespace physics
