#pragma once
// Temporary folders for the reader tests, and a material data location whose tables carry the
// built-in liquid-water figures.
#include "physics/BuiltInWaterTable.h"
#include "physics/material/MaterialPropertiesTableBuilder.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>

namespace radio_therapy_test {

class TemporaryFolder {
public:
    TemporaryFolder()
        : m_path(boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("radio-therapy-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(m_path);
    }
    ~TemporaryFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string path() const { return m_path.string(); }
    std::string path(const std::string& relative) const { return (m_path / relative).string(); }

    void write(const std::string& relative, const std::string& text) const
    {
        const auto file = m_path / relative;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string()) << text;
    }

private:
    boost::filesystem::path m_path;
};

// "<location>/materials_List.txt" with the given names (water first, outside air last) and one
// table per name in "<location>/PencilBeam/", each holding the built-in water figures.
inline void writeMaterialData(const TemporaryFolder& folder, const std::string& location,
                              std::initializer_list<std::string> names)
{
    std::string list = std::to_string(names.size()) + "\n";
    for (const auto& name : names) {
        list += name + "\n";
    }
    folder.write(location + "/materials_List.txt", list);

    std::string table = "Water, Liquid\n" + std::to_string(physics::BUILT_IN_WATER_DENSITY) + "\n" +
                        std::to_string(physics::BUILT_IN_WATER_RADIATION_LENGTH) + "\n" +
                        std::to_string(physics::BUILT_IN_WATER_ROW_COUNT) + "\n";
    for (const auto& row : physics::BUILT_IN_WATER_ROWS) {
        char line[200];
        std::snprintf(line, sizeof line, "%.6g %.6g %.6g %.6g %.6g %.6g\n", row.energy, row.electronicStoppingPower,
                      row.nuclearStoppingPower, row.totalStoppingPower, row.csdaRange, row.detourFactor);
        table += line;
    }
    for (const auto& name : names) {
        folder.write(location + "/PencilBeam/" + name + ".txt", table);
    }
}

// The table of Water (0), Air (1) and Bone (2), read from a location written in the folder.
inline physics::material::MaterialPropertiesTable waterAirBoneTable(const TemporaryFolder& folder)
{
    writeMaterialData(folder, "materials", {"Water", "Bone", "Air"});
    return physics::material::MaterialPropertiesTableBuilder::createFromFile(folder.path("materials"),
                                                                             "materials_List.txt");
}

}  // namespace radio_therapy_test
