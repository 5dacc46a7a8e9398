/*
 * Keeps the material list behind one shared immutable record. At construction it checks that water
 * is present and that each entry's index equals its position, then looks materials up by index or
 * by case-insensitive short name.
 */
#include "physics/material/MaterialPropertiesTable.h"

#include "diagnostics/Contract.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <utility>

namespace physics {
namespace material {

// Shares an empty list, so material() fails its check for every index.
MaterialPropertiesTable::MaterialPropertiesTable() : m_impl(std::make_shared<const impl>()) {}

MaterialPropertiesTable::MaterialPropertiesTable(std::vector<MaterialProperties> properties)
    : m_impl(std::make_shared<const impl>(impl{std::move(properties)}))
{
    Require(WATER_INDEX < m_impl->m_properties.size());
    const auto count = static_cast<int>(m_impl->m_properties.size());
    for (int i = 0; i < count; ++i)
        Require(m_impl->m_properties[i].getMaterialIndex() == i) << Note(i);
}

const MaterialProperties& MaterialPropertiesTable::material(int index) const
{
    Check(index >= 0) << Note(index);
    Check(static_cast<std::size_t>(index) < m_impl->m_properties.size()) << Note(index);
    return m_impl->m_properties[static_cast<std::size_t>(index)];
}

boost::optional<int> MaterialPropertiesTable::findMaterialIndex(const std::string& name) const
{
    // A default-constructed locale is a copy of the global one, so case folding follows the
    // program's global locale.
    const std::locale locale;
    for (const MaterialProperties& candidate : m_impl->m_properties)
        if (boost::algorithm::iequals(candidate.getName(), name, locale))
            return candidate.getMaterialIndex();
    // No match, including on an empty table, gives none.
    return boost::none;
}

}  // namespace material
}  // namespace physics
