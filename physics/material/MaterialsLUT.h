#pragma once
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/MaterialType.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace physics {
namespace material {

// A mass-density-to-material file whose structure is wrong.
class JsonParseError : public std::runtime_error {
public:
    explicit JsonParseError(const std::string& message) : std::runtime_error(message) {}
};

// Which material of a material table a mass density stands for: ascending threshold densities
// (the hinge points, g/cm3 as the request gives them), each starting the range of one material.
class MaterialsLUT {
public:
    // (threshold mass density, material name) in file order.
    using RawTable = std::vector<std::pair<double, std::string>>;

    // At least two hinge points, ascending, the first at least 0, one type per hinge point.
    MaterialsLUT(const std::vector<double>& hingePoints, const std::vector<MaterialType>& matTypes);
    // One hinge point at 1e-05 for material 0.
    MaterialsLUT();

    // The type of the last hinge point at or below the density; below the first hinge point the
    // first type. The density must be at least 0.
    const MaterialType& getMaterialTypeReference(double massDensity) const;
    int getMaterialIndex(double massDensity) const { return getMaterialTypeReference(massDensity).getIndex(); }
    MaterialType getMaterialType(double massDensity) const { return getMaterialTypeReference(massDensity); }
    // Unchecked.
    std::pair<double, MaterialType> getEntry(int index) const;
    std::size_t size() const { return m_hingePoints.size(); }

    // Reads the file and resolves its names (ignoring case) against the table. Throws
    // std::invalid_argument for a name the table lacks, and the exceptions of readLUT; a file
    // with fewer than two entries, thresholds that do not ascend or a negative threshold throws
    // std::runtime_error.
    static MaterialsLUT createFromFileAndMaterialPropertiesTable(const std::string& fileName,
                                                                 const MaterialPropertiesTable& table);
    // Parses the file: platform::FileError (a std::runtime_error) when it cannot be opened or read,
    // std::runtime_error when it is not JSON or has the wrong file type or format version;
    // JsonParseError when "Header" or "MaterialProperties" is missing or repeated;
    // boost::bad_lexical_cast for a threshold that is not a number.
    static RawTable readLUT(const std::string& fileName);

private:
    std::vector<double> m_hingePoints;
    std::vector<MaterialType> m_matTypes;
};

}  // namespace material
}  // namespace physics
