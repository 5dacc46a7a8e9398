#pragma once
#include <string>

namespace physics {
namespace material {

// A material's index in its table with its short name (the materials-list entry) and its
// description (the first line of its table file).
class MaterialType {
public:
    // Both names "Material_<index>".
    explicit MaterialType(int index);
    MaterialType(int index, std::string name, std::string materialName);

    int getIndex() const { return m_index; }
    std::string getName() const { return m_name; }
    std::string getMaterialName() const { return m_materialName; }

private:
    int m_index;
    std::string m_name;
    std::string m_materialName;
};

}  // namespace material
}  // namespace physics
