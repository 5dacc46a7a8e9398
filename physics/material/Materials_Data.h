#pragma once
#include <string>
#include <vector>

// The materials list of a material data location: a count, then that many white-space separated
// material names (water first, outside air last).
namespace Materials_Data {

// The name of the list in every material data location.
constexpr const char* MATERIAL_LIST_FILE_NAME = "materials_List.txt";

// The names in file order. Throws platform::FileError (a std::runtime_error) that names the file
// when it cannot be opened, when the count cannot be read, when the file holds fewer names than it
// announces, or when a name would reach outside the folder of the tables.
std::vector<std::string> readMaterialList(const std::string& path);

}  // namespace Materials_Data
