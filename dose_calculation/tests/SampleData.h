#pragma once
// The committed sample data set as the engine tests read it: the material table and the sample
// machine's measured depth-dose set, each read once per test program.
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "radio_therapy/PatientModel.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"
#include "radio_therapy/MaterialRay.h"
#include "radio_therapy/MeasuredIddSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Lung, bone, PMMA, water and air at densities of their own, water also at its reference
// density, 0.25 mm cells over 240 mm: a 120 MeV proton stops halfway, so the second half runs at
// the lowest energy.
inline radio_therapy::MaterialRay heterogeneousRay()
{
    const std::vector<std::pair<const char*, double>> layers{
        {"Water", 0.00102}, {"Lung", 0.00026}, {"CorticalBone", 0.00185}, {"Water", 0.001},
        {"Air", 1.2048e-6}, {"PMMA", 0.00119}, {"Muscle", 0.00105}};
    std::vector<physics::material::VoxelProperties> voxels;
    for (int i = 0; i < 960; ++i) {
        const auto& layer = layers[static_cast<std::size_t>(i / 37) % layers.size()];
        voxels.emplace_back(materialIndex(layer.first), layer.second);
    }
    return radio_therapy::MaterialRay(
        radio_therapy::MaterialRay::VoxelSamples(numerics::UniformGrid1D(0.125, 0.25, voxels.size()), voxels),
        sampleTable(), numerics::Interval1D(0.1, 239.9));
}

// Gantry and couch at 0 with the isocentre at the origin of the patient system, foci 2000 mm (x)
// and 1800 mm (y) upstream: the central spot axis runs from gantry z = 1800 along -z, so the
// line parameter of a gantry plane z is 1800 - z.
inline numerics::ProtonSpotSetupGeometry geometry(double spotX = 0.0, double spotY = 0.0)
{
    numerics::ProtonSpotSetupGeometry g(0.0, 0.0, 0, numerics::Point3D(0, 0, 0),
                                        numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
    g.setSpotPosition(numerics::Point2D(spotX, spotY));
    return g;
}

inline proton_spot_base::FermiEygesMoments gantryMoments(double thetaSquared, double radiusTheta, double radiusSquare,
                                                         double plane)
{
    return proton_spot_base::FermiEygesMoments(thetaSquared, radiusTheta, radiusSquare, plane,
                                               proton_spot_base::GANTRY_COORDINATE_SYSTEM);
}

// A subspot whose halo moments equal its primary ones when it is the central subspot, and are
// zero (at the primary planes) otherwise.
inline std::shared_ptr<const proton_spot_base::ProtonSubSpotData> subspot(
    const proton_spot_base::FermiEygesMoments& x, const proton_spot_base::FermiEygesMoments& y,
    std::shared_ptr<const radio_therapy::IddCurve> curve, const numerics::ProtonSpotSetupGeometry& setup,
    std::shared_ptr<radio_therapy::RangeShifter> rangeShifter = nullptr, bool central = true)
{
    const auto nucX = central ? x : gantryMoments(0, 0, 0, x.m_definitionPlane);
    const auto nucY = central ? y : gantryMoments(0, 0, 0, y.m_definitionPlane);
    return std::make_shared<const proton_spot_base::ProtonSubSpotData>(x, y, std::move(curve), setup,
                                                                       std::move(rangeShifter), nucX, nucY, 1.0,
                                                                       central, 0.0);
}

// Water and outside air of the sample data and, at index 2, a material whose stopping-power
// table covers only 100 to 1000 MeV, at 500 MeV mm2/g throughout.
inline physics::material::MaterialPropertiesTable tableWithNarrowMaterial()
{
    const auto& water = sampleTable().getWater();
    using Condition = numerics::SplineBoundaryCondition<double>;
    auto logStoppingPower = std::make_unique<physics::LogLogSpline>(
        numerics::SampledFunction1D<double>(
            numerics::UniformGrid1D(numerics::Interval1D(std::log(100.0), std::log(1000.0)), 4),
            std::vector<double>(4, std::log(500.0))),
        1, numerics::SplineBoundaryConditions<double>(Condition(1), Condition(1)));
    const physics::material::MaterialProperties narrow(std::make_shared<const physics::material::MaterialProperties::impl>(
        physics::material::MaterialType(2, "Narrow", "Narrow"), 0.001, water.getRadiationLength(),
        physics::ICRU_TotalStoppingPower(std::move(logStoppingPower)), water.getCsdaRangeFunction(),
        water.getEnergyForRangeFunction()));
    return physics::material::MaterialPropertiesTable({water, sampleTable().getOutsideAir(), narrow});
}

// A slab of the named sample material at its nominal density.
inline std::shared_ptr<radio_therapy::RangeShifter> rangeShifter(double thickness, double position,
                                                                 const std::string& material = "PMMA")
{
    const auto& properties = sampleTable().material(materialIndex(material));
    return std::make_shared<radio_therapy::RangeShifter>(thickness, position, properties.getDensity(), properties);
}

// A box of one material in the patient system, the given voxels per axis of the spacing (mm),
// its cell edges starting at the corner.
inline radio_therapy::PatientModel box(const numerics::Point3D& corner, double spacing, const numerics::Shape3D& shape,
                                       int material = physics::material::MaterialPropertiesTable::WATER_INDEX,
                                       double massDensity = 0.001)
{
    const numerics::UniformGrid3D grid(
        numerics::Point3D(corner.x() + spacing / 2, corner.y() + spacing / 2, corner.z() + spacing / 2), spacing, shape);
    auto values = numerics::makeArray3D<physics::material::VoxelProperties>(grid.shape());
    std::fill_n(values.data(), values.num_elements(), physics::material::VoxelProperties(material, massDensity));
    return radio_therapy::PatientModel(radio_therapy::PatientModel::MaterialMatrix(grid, values), sampleTable());
}

}  // namespace dose_calculation_test
