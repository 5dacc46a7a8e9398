#pragma once
#include "physics/material/MaterialPropertiesTable.h"

#include <string>

namespace physics {
namespace material {

class MaterialPropertiesTableBuilder {
public:
    // Reads "<materialDataLocation>/<materialListFileName>" and one table per listed material
    // from "<materialDataLocation>/PencilBeam/". The first listed material becomes index 0, the
    // last index 1, those between 2, 3, ... in list order. Unreadable or malformed files throw.
    static MaterialPropertiesTable createFromFile(const std::string& materialDataLocation,
                                                  const std::string& materialListFileName);
};

}  // namespace material
}  // namespace physics
