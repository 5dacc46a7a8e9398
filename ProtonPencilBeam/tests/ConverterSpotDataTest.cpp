// The converter's depth-dose curves, spot identities, spot data and range shifters, on the sample
// machine and material data.
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ValidRequests.h"
#include "numerics/tests/ExceptionText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using numerics::Point3D;
using numerics_test::thrownText;

// The fixture builds its material table from MATERIALS and its measured depth-dose set from
// MACHINE and MATERIALS, both under the sample data directory.
const std::string DATA = PPB_SAMPLE_DATA_DIR;
const std::string MATERIALS = DATA + "/materials";
const std::string MACHINE = DATA + "/machines/SampleMachine";

// Appends one slab to the machine's range-shifter list in call order; that order matters because a
// repeated id resolves to the earlier entry.
void addRangeShifter(contract::ProtonTreatmentMachine& machine, const std::string& id,
                     contract::RangeShifterMaterial material, double thickness, double position)
{
    auto* rangeShifter = machine.add_rangeshifters();
    rangeShifter->set_rangeshifterid(id);
    rangeShifter->set_materialid(material);
    rangeShifter->set_thickness(thickness);
    rangeShifter->set_position(position);
}

// Fills the four Fermi-Eyges moments of one axis; expectMoments later checks that the same four
// values come back unchanged.
void setMoments(contract::FermiEygesMoments* moments, double thetaSquared, double radiusTheta, double radiusSquare,
                double definitionPlane)
{
    moments->set_thetasquared(thetaSquared);
    moments->set_radiustheta(radiusTheta);
    moments->set_radiussquare(radiusSquare);
    moments->set_definitionplane(definitionPlane);
}

// The fixture gives each field of the machine, control point and spot its own value, so a field
// carried into the wrong place fails a check.
class ConverterSpotData : public ::testing::Test {
protected:
    ConverterSpotData()
        : m_table(m_converter.createMaterialPropertiesTable(MATERIALS)),
          m_iddSet(m_converter.createMeasuredIddSet(MACHINE, MATERIALS))
    {
        // The x and y focus distances differ (1900 against 2100), so swapping them in the machine
        // geometry would show.
        m_machine.mutable_geometry()->set_xfocustoisocenter(1900.0);
        m_machine.mutable_geometry()->set_yfocustoisocenter(2100.0);
        // The second RS2 repeats an id: the first of the list is the one used.
        addRangeShifter(m_machine, "RS1", contract::PMMA, 40.0, 300.0);
        addRangeShifter(m_machine, "RS2", contract::LEXAN, 20.0, 250.0);
        addRangeShifter(m_machine, "RS2", contract::PMMA, 99.0, 99.0);
        // RS0 has zero thickness; the cases below expect it to give no range shifter at all.
        addRangeShifter(m_machine, "RS0", contract::PMMA, 0.0, 100.0);

        m_controlPoint.set_controlpointindex(3);
        m_controlPoint.set_nominalbeamenergy(150.0);
        m_controlPoint.set_gantryangle(30.0);
        m_controlPoint.set_patientsupportangle(10.0);
        // The isocentre gets three distinct components so the test can see where each one ends up
        // after conversion.
        setTriplet(m_controlPoint.mutable_isocenterposition(), 1.0, 2.0, 3.0);
        m_controlPoint.set_rangeshifterid("RS2");

        m_spot.set_scanspotpositionindex(7);
        m_spot.set_x(12.5);
        m_spot.set_y(-7.25);
        m_spot.set_spotintensity(0.25);
        setMoments(m_spot.mutable_fermieygesmomentsx(), 1e-5, 2e-3, 3.5, 400.0);
        setMoments(m_spot.mutable_fermieygesmomentsy(), 6e-6, 7e-3, 8.5, 900.0);
    }

    // Builds a fresh depth-dose curve for the given control point, then the spot data with
    // residual dose parameter 4.75, so a case need only vary the control point.
    std::unique_ptr<proton_spot_base::ProtonSpotData> spotData(const contract::ControlPoint& controlPoint) const
    {
        return m_converter.createProtonSpotData(controlPoint, m_spot, m_machine,
                                                m_converter.createIddCurve(controlPoint, m_iddSet), *m_table, 4.75);
    }

    // The index is taken with value() and no check, so the name must be present in the fixture's
    // table.
    double densityOf(const std::string& material) const
    {
        return m_table->material(m_table->findMaterialIndex(material).value()).getDensity();
    }

    // Declared before m_table and m_iddSet, so it is already constructed when the constructor's
    // initializer list calls it to build them.
    ProtonPencilBeamConverter m_converter;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> m_table;
    radio_therapy::MeasuredIddSet m_iddSet;
    contract::ProtonTreatmentMachine m_machine;
    contract::ControlPoint m_controlPoint;
    contract::ScanSpotPosition m_spot;
};

// The moments are compared exactly because they pass through the converter unchanged, and each
// axis must come out in the gantry coordinate system.
void expectMoments(const proton_spot_base::FermiEygesMoments& moments, double thetaSquared, double radiusTheta,
                   double radiusSquare, double definitionPlane)
{
    EXPECT_EQ(moments.m_thetaSquared, thetaSquared);
    EXPECT_EQ(moments.m_radiusTheta, radiusTheta);
    EXPECT_EQ(moments.m_radiusSquare, radiusSquare);
    EXPECT_EQ(moments.m_definitionPlane, definitionPlane);
    EXPECT_EQ(moments.m_coordinateSystem, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
}

}  // namespace

// The identity takes its beam number from the beam, its two indices from the control point and the
// spot, and its weight from the spot intensity (0.25).
TEST_F(ConverterSpotData, SpotIdentity)
{
    contract::IonBeam beam;
    beam.set_beamnumber(2);
    const auto id = m_converter.createSpotId(beam, m_controlPoint, m_spot);
    EXPECT_EQ(id.beamNumber, 2);
    EXPECT_EQ(id.controlPointIndex, 3);
    EXPECT_EQ(id.scanSpotPositionIndex, 7);
    EXPECT_EQ(id.spotWeight, 0.25);
}

TEST_F(ConverterSpotData, SpotDataFieldByField)
{
    const auto curve = m_converter.createIddCurve(m_controlPoint, m_iddSet);
    const auto spot = m_converter.createProtonSpotData(m_controlPoint, m_spot, m_machine, curve, *m_table, 4.75);

    expectMoments(spot->m_FEMomentsX, 1e-5, 2e-3, 3.5, 400.0);
    expectMoments(spot->m_FEMomentsY, 6e-6, 7e-3, 8.5, 900.0);
    // This compares pointers: the spot keeps the very curve it was given, not a copy.
    EXPECT_EQ(spot->m_iddCurve, curve);
    EXPECT_EQ(spot->m_residualDoseParameter, 4.75);

    const auto& geometry = spot->getSetupGeometry();
    EXPECT_EQ(geometry.gantryAngle(), 30.0);
    EXPECT_EQ(geometry.couchAngle(), 10.0);
    EXPECT_EQ(geometry.patientPosition(), 0);
    // The isocentre (1, 2, 3) comes back as (1, 3, -2): the second and third components swap and
    // the new third is negated.
    EXPECT_EQ(geometry.isocenter(), Point3D(1, 3, -2));
    EXPECT_EQ(geometry.machineGeometry().m_XFocusToISocenter, 1900.0);
    EXPECT_EQ(geometry.machineGeometry().m_YFocusToISocenter, 2100.0);
    // Spot positions are gantry coordinates and pass unchanged.
    EXPECT_EQ(geometry.spotPosition().x(), 12.5);
    EXPECT_EQ(geometry.spotPosition().y(), -7.25);

    ASSERT_TRUE(spot->m_rangeShifter);
    EXPECT_EQ(spot->m_rangeShifter->thickness(), 20.0);
    EXPECT_EQ(spot->m_rangeShifter->position(), 250.0);
    EXPECT_EQ(spot->m_rangeShifter->medium().voxelProperties().materialIndex, *m_table->findMaterialIndex("Lexan"));
    EXPECT_EQ(spot->m_rangeShifter->medium().massDensity(), densityOf("Lexan"));
    // The converter is expected to leave the water-equivalent thickness at -1.0 rather than
    // compute it from the slab.
    EXPECT_EQ(spot->m_rangeShifter->waterEqThickness(), -1.0);

    // The engine writes into both: no two spots share them.
    const auto other = m_converter.createProtonSpotData(m_controlPoint, m_spot, m_machine, curve, *m_table, 4.75);
    // These compare pointers, so two spots made from identical inputs must each get their own
    // geometry and range-shifter objects.
    EXPECT_NE(other->m_setupGeometry, spot->m_setupGeometry);
    EXPECT_NE(other->m_rangeShifter, spot->m_rangeShifter);
}

TEST_F(ConverterSpotData, RangeShifterOfTheControlPoint)
{
    // Each case names a range-shifter id and the slab it should resolve to; a null material means
    // the converter must attach none.
    struct Case {
        const char* id;                // nullptr: the control point names none
        const char* material;          // nullptr: no range shifter
        double thickness;
        double position;
    };
    const std::vector<Case> cases = {
        {"RS1", "PMMA", 40.0, 300.0},
        {"RS2", "Lexan", 20.0, 250.0},  // the first of two equal ids
        {"rs1", nullptr, 0, 0},         // ids compare exactly
        {"RS9", nullptr, 0, 0},
        {"RS0", nullptr, 0, 0},  // a slab of no thickness is none
        {nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id ? c.id : "no id");
        // Each case starts from the fixture's control point with the id cleared, so the null-id
        // case carries no range-shifter id at all.
        auto controlPoint = m_controlPoint;
        controlPoint.clear_rangeshifterid();
        if (c.id) {
            controlPoint.set_rangeshifterid(c.id);
            // A direct call to createRangeShifter must agree with whatever createProtonSpotData
            // attaches for the same id.
            const auto direct = m_converter.createRangeShifter(m_machine, c.id, *m_table);
            EXPECT_EQ(static_cast<bool>(direct), c.material != nullptr);
        }
        const auto rangeShifter = spotData(controlPoint)->m_rangeShifter;
        if (!c.material) {
            EXPECT_FALSE(rangeShifter);
            continue;
        }
        ASSERT_TRUE(rangeShifter);
        EXPECT_EQ(rangeShifter->thickness(), c.thickness);
        EXPECT_EQ(rangeShifter->position(), c.position);
        EXPECT_EQ(rangeShifter->medium().voxelProperties().materialIndex, *m_table->findMaterialIndex(c.material));
        EXPECT_EQ(rangeShifter->medium().massDensity(), densityOf(c.material));
    }
}

TEST_F(ConverterSpotData, RangeShifterMaterialIsFoundWithoutRegardToCase)
{
    // A material list with "LEXAN" in capitals and no PMMA at all.
    TestFolder folder;
    // The material tables are copied into a temporary folder so that the list file can spell the
    // name differently from the files.
    const std::filesystem::path tables = folder.makeFolder("materials/PencilBeam");
    using Copy = std::pair<const char*, const char*>;
    for (const auto& [from, to] : {Copy{"Water", "Water"}, Copy{"Lexan", "LEXAN"}, Copy{"Air", "Air"}}) {
        std::filesystem::copy_file(MATERIALS + "/PencilBeam/" + from + ".txt", tables / (std::string(to) + ".txt"));
    }
    // The list file holds the count of materials followed by one name per line.
    folder.writeFile("materials/materials_List.txt", "3\nWater\nLEXAN\nAir\n");
    const auto table = m_converter.createMaterialPropertiesTable(folder / "materials");

    const auto lexan = m_converter.createRangeShifter(m_machine, "RS2", *table);
    ASSERT_TRUE(lexan);
    // The machine's LEXAN slab finds the table's "LEXAN" entry; its density matches the fixture's
    // "Lexan" because the same file was copied.
    EXPECT_EQ(lexan->medium().voxelProperties().materialIndex, *table->findMaterialIndex("LEXAN"));
    EXPECT_EQ(lexan->medium().massDensity(), densityOf("Lexan"));

    // RS1 is PMMA, which this list lacks, so the lookup throws instead of returning no range
    // shifter.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { m_converter.createRangeShifter(m_machine, "RS1", *table); }),
              "Could not find range shifter material.");
    // No slab, so no material to find.
    EXPECT_FALSE(m_converter.createRangeShifter(m_machine, "RS0", *table));
}

TEST_F(ConverterSpotData, IddCurveOnlyWithinTheMeasuredNominalEnergies)
{
    // Energies from the lowest to the highest measured value, both ends included, must each give a
    // curve.
    for (const double energy : {70.0, 150.0, 165.5, 230.0}) {
        SCOPED_TRACE(energy);
        m_controlPoint.set_nominalbeamenergy(energy);
        const auto curve = m_converter.createIddCurve(m_controlPoint, m_iddSet);
        // The curve takes its effective energy from the measured set and keeps the requested
        // nominal energy.
        EXPECT_EQ(curve->getEffectiveEnergy(), m_iddSet.getEffectiveEnergy(energy));
        EXPECT_NEAR(curve->getNominalEnergy(), energy, 1e-9);
    }
    // Values just past either end, zero, NaN and infinity are all rejected with the same message.
    for (const double energy : {69.999, 230.001, 0.0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(energy);
        m_controlPoint.set_nominalbeamenergy(energy);
        EXPECT_EQ(thrownText<std::invalid_argument>([&] { m_converter.createIddCurve(m_controlPoint, m_iddSet); }),
                  "Nominal beam energy lies outside the energies of the treatment machine's measured depth-dose "
                  "curves.");
    }
}
