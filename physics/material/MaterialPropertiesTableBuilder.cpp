#include "physics/material/MaterialPropertiesTableBuilder.h"

#include "physics/ICRU_Data.h"
#include "physics/TextFile.h"
#include "physics/material/Materials_Data.h"
#include "platform/ParallelTasks.h"

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace physics {
namespace material {

namespace {

static_assert(MaterialPropertiesTable::WATER_INDEX == 0 && MaterialPropertiesTable::OUTSIDE_AIR_INDEX == 1,
              "the list order below assumes water first and outside air second");

constexpr std::int32_t SAMPLE_COUNT = 20000;
constexpr const char* TABLE_FOLDER = "PencilBeam/";

// List position p of n materials to table index: the last one is outside air.
int findVectorIndex(std::size_t p, std::size_t numberOfMaterials)
{
    if (p == numberOfMaterials - 1)
        return MaterialPropertiesTable::OUTSIDE_AIR_INDEX;
    if (p == 0)
        return MaterialPropertiesTable::WATER_INDEX;
    return static_cast<int>(p + 1);
}

MaterialProperties createMaterialProperties(const ICRU_Data& table, int index)
{
    return MaterialProperties(std::make_shared<const MaterialProperties::impl>(
        MaterialType(index, table.getName(), table.getMaterialName()), table.getDensity(),
        table.getRadiationLength(), table.getTotalStoppingPowerFunction(), table.getCsdaRangeFunction(),
        table.getEnergyForRangeFunction()));
}

}  // namespace

MaterialPropertiesTable MaterialPropertiesTableBuilder::createFromFile(const std::string& materialDataLocation,
                                                                       const std::string& materialListFileName)
{
    const std::vector<std::string> materialFilenames =
        Materials_Data::readMaterialList(joinPath(materialDataLocation, materialListFileName));
    const std::string folder = joinPath(materialDataLocation, TABLE_FOLDER);

    // The tables are read side by side, on as many threads as the OpenMP run time would take; of
    // several bad ones the first in list order is reported, as reading them one after the other
    // would.
    std::vector<std::optional<ICRU_Data>> tables(materialFilenames.size());
    const auto failures =
        platform::runIndependentTasks(static_cast<int>(tables.size()), omp_get_max_threads(), [&](int i) {
            const auto p = static_cast<std::size_t>(i);
            tables[p].emplace(folder, materialFilenames[p], SAMPLE_COUNT);
        });
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }

    // A list without water and outside air is a bad data file, not a broken program.
    if (tables.size() < 2)
        throw std::runtime_error("MaterialPropertiesTableBuilder::createFromFile - the materials list names fewer "
                                 "than two materials");

    const std::size_t numberOfMaterials = tables.size();
    std::vector<std::size_t> positionsInIndexOrder{0, numberOfMaterials - 1};
    for (std::size_t p = 1; p + 1 < numberOfMaterials; ++p)
        positionsInIndexOrder.push_back(p);

    std::vector<MaterialProperties> materials;
    for (const std::size_t p : positionsInIndexOrder)
        materials.push_back(createMaterialProperties(*tables[p], findVectorIndex(p, numberOfMaterials)));
    return MaterialPropertiesTable(std::move(materials));
}

}  // namespace material
}  // namespace physics
