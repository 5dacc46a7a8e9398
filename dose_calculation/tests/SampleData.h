#pragma once
// The committed sample data set as the engine tests read it: the material table and the sample
// machine's measured depth-dose set, each read once per test program.
#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"
#include "radio_therapy/MaterialRay.h"
#include "radio_therapy/MeasuredIddSet.h"

#include <cstdint>
#include <memory>
#include <string>

namespace dose_calculation_test {

inline const std::string& dataFolder()
{
    static const std::string folder = PPB_SAMPLE_DATA_DIR;
    return folder;
}

inline const physics::material::MaterialPropertiesTable& sampleTable()
{
    static const auto table = physics::material::MaterialPropertiesTableBuilder::createFromFile(
        dataFolder() + "/materials", "materials_List.txt");
    return table;
}

inline const radio_therapy::MeasuredIddSet& sampleIddSet()
{
    static const radio_therapy::MeasuredIddSet set(
        JsonIntegralDepthDoseFolderReader(dataFolder() + "/machines/SampleMachine", dataFolder() + "/materials").read());
    return set;
}

// The sample machine's curve at an effective energy (MeV).
inline std::shared_ptr<const radio_therapy::IddCurve> sampleCurve(double effectiveEnergy)
{
    return std::make_shared<const radio_therapy::IddCurve>(effectiveEnergy, sampleIddSet());
}

inline int materialIndex(const std::string& name)
{
    return *sampleTable().findMaterialIndex(name);
}

// n cells of one material at a mass density (g/mm3) over [start, start + length] mm.
inline radio_therapy::MaterialRay homogeneousRay(int material, double massDensity, double length, std::uint64_t n,
                                                 double start = 0.0)
{
    return radio_therapy::MaterialRay::createHomogeneous(
        numerics::UniformGrid1D(numerics::Interval1D(start, start + length), n), sampleTable(),
        physics::material::VoxelProperties(material, massDensity));
}

inline radio_therapy::MaterialRay waterRay(double length, std::uint64_t n, double start = 0.0)
{
    return homogeneousRay(physics::material::MaterialPropertiesTable::WATER_INDEX,
                          physics::material::MaterialPropertiesTable::WATER_MASS_DENSITY, length, n, start);
}

}  // namespace dose_calculation_test
