/*
 * Checks the spot records. A range shifter starts with -1 for its water-equivalent thickness and
 * air gap until they are set, and its copies stay independent. Spot getters throw
 * UninitializedDataException when their curve or geometry pointer is null. A subspot built from a
 * spot takes the spot's moments, residual-dose parameter and range shifter, but keeps its own copy
 * of the setup geometry. Settings report what their setters stored, and a range shifter with no
 * thickness counts as absent.
 */
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/UninitializedDataException.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "physics/material/MaterialPropertiesTableBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSpotData;
using proton_spot_base::ProtonSubSpotData;

namespace {

// Reads the table from the sample data folder again at every call, so each test holds its own
// copy.
physics::material::MaterialPropertiesTable sampleTable()
{
    return physics::material::MaterialPropertiesTableBuilder::createFromFile(std::string(PPB_SAMPLE_DATA_DIR) + "/materials",
                                                                             "materials_List.txt");
}

// Gantry and couch at 0, isocentre at the origin, foci 2000 and 1800 mm. The geometry is shared so
// a spot can hold it while the test still changes its spot position.
std::shared_ptr<numerics::ProtonSpotSetupGeometry> geometry()
{
    return std::make_shared<numerics::ProtonSpotSetupGeometry>(
        0.0, 0.0, 0, numerics::Point3D(0, 0, 0), numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
}

}  // namespace

TEST(SpotRecords, RangeShifterStartsUntransported)
{
    const auto table = sampleTable();
    const auto pmma = table.material(*table.findMaterialIndex("PMMA"));
    radio_therapy::RangeShifter shifter(40.0, 300.0, pmma.getDensity(), pmma);
    // -1 is what both report before their setters run.
    EXPECT_EQ(-1.0, shifter.waterEqThickness());
    EXPECT_EQ(-1.0, shifter.airGap());
    EXPECT_EQ(40.0, shifter.thickness());
    EXPECT_EQ(300.0, shifter.position());
    EXPECT_EQ(pmma.getDensity(), shifter.medium().massDensity());
    EXPECT_EQ(pmma.getMaterialIndex(), shifter.medium().voxelProperties().materialIndex);

    // A copy, as the Bragg-peak search takes it, is independent of the original.
    radio_therapy::RangeShifter copy = shifter;
    copy.setWaterEqThickness(46.0);
    copy.setAirGap(120.0);
    EXPECT_EQ(-1.0, shifter.waterEqThickness());
    EXPECT_EQ(46.0, copy.waterEqThickness());
    EXPECT_EQ(120.0, copy.airGap());
}

TEST(SpotRecords, SpotGettersThrowForUnsetMembers)
{
    const FermiEygesMoments m(1e-5, 2e-3, 9.0, 500.0, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
    // A null curve pointer makes getIddCurve throw, and the test checks the exact message.
    const ProtonSpotData noCurve(m, m, nullptr, geometry(), nullptr, 0.0);
    try {
        noCurve.getIddCurve();
        FAIL() << "no exception";
    } catch (const radio_therapy::UninitializedDataException& e) {
        EXPECT_STREQ("Member not initialized", e.what());
    }
    // The geometry pointer is null too, so getSetupGeometry throws.
    const ProtonSpotData noGeometry(m, m, nullptr, nullptr, nullptr, 0.0);
    EXPECT_THROW(noGeometry.getSetupGeometry(), radio_therapy::UninitializedDataException);
}

TEST(SpotRecords, SubspotFromSpotCopiesGeometryAndSharesShifter)
{
    const auto table = sampleTable();
    const auto pmma = table.material(*table.findMaterialIndex("PMMA"));
    const FermiEygesMoments x(1e-5, 2e-3, 9.0, 500.0, 0);
    const FermiEygesMoments y(2e-5, 3e-3, 16.0, 480.0, 0);
    // Zero halo moments at plane 500, given as both halo arguments below.
    const FermiEygesMoments halo(0, 0, 0, 500.0, 0);
    auto shifter = std::make_shared<radio_therapy::RangeShifter>(40.0, 300.0, pmma.getDensity(), pmma);
    auto spotGeometry = geometry();
    spotGeometry->setSpotPosition(numerics::Point2D(10.0, -5.0));
    const ProtonSpotData spot(x, y, nullptr, spotGeometry, shifter, 7.5);

    // Weight 0.25 and not central. The x and y moments and the residual-dose parameter 7.5 come
    // from the spot, as the next checks show.
    ProtonSubSpotData subspot(spot, halo, halo, 0.25, false);
    EXPECT_EQ(480.0, subspot.m_FEMomentsY.m_definitionPlane);
    EXPECT_EQ(16.0, subspot.m_FEMomentsY.m_radiusSquare);
    EXPECT_EQ(7.5, subspot.m_residualDoseParameter);
    EXPECT_EQ(0.25, subspot.m_weight);
    EXPECT_FALSE(subspot.m_isCentralSubspot);
    EXPECT_EQ(shifter, subspot.m_rangeShifter);
    EXPECT_EQ(10.0, subspot.getSetupGeometry().spotPosition().x());

    // The subspot's geometry is its own copy.
    spotGeometry->setSpotPosition(numerics::Point2D(0.0, 0.0));
    // Moving the spot's geometry after construction leaves the subspot at x = 10, so the subspot
    // holds a copy.
    EXPECT_EQ(10.0, subspot.getSetupGeometry().spotPosition().x());
    const ProtonSubSpotData copy = subspot;
    // The copied subspot keeps x = 10 after the original's geometry moves, while both still point
    // at the same range shifter.
    subspot.getSetupGeometry().setSpotPosition(numerics::Point2D(3.0, 3.0));
    EXPECT_EQ(10.0, copy.getSetupGeometry().spotPosition().x());
    EXPECT_EQ(shifter, copy.m_rangeShifter);
}

TEST(SpotRecords, SettingsKeepWhatIsSet)
{
    dose_calculation::ProtonPencilBeamSettings settings(true, true, 0);
    EXPECT_TRUE(settings.applyNuclearScatteringCorrection());
    EXPECT_TRUE(settings.isDoseToWater());
    EXPECT_EQ(0, settings.spotDecomposition());
    settings.setApplyNuclearScatteringCorrection(false);
    settings.setSpotDecomposition(7);
    settings.setDoseToWater(false);
    EXPECT_FALSE(settings.applyNuclearScatteringCorrection());
    EXPECT_FALSE(settings.isDoseToWater());
    EXPECT_EQ(7, settings.spotDecomposition());
}

TEST(SpotRecords, RangeShifterOfNoThicknessIsNotPresent)
{
    const auto table = sampleTable();
    const auto pmma = table.material(*table.findMaterialIndex("PMMA"));
    EXPECT_FALSE(radio_therapy::isPresent(nullptr));
    // A range shifter with zero thickness is absent even though it has a material and density; 0.5
    // mm is enough to make it present.
    EXPECT_FALSE(radio_therapy::isPresent(std::make_shared<radio_therapy::RangeShifter>(0.0, 300.0, 0.00119, pmma)));
    EXPECT_TRUE(radio_therapy::isPresent(std::make_shared<radio_therapy::RangeShifter>(0.5, 300.0, 0.00119, pmma)));
}
