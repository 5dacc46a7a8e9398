// The converter's material table, material matrix and patient model, on the sample material data.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ValidRequests.h"
#include "numerics/tests/ExceptionText.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using numerics::Point3D;
using numerics::Shape3D;
using numerics_test::thrownText;

// The sample material folder: the fixture's material table and density lookup, and every valid
// patient below, are read from it.
const std::string MATERIALS = std::string(PPB_SAMPLE_DATA_DIR) + "/materials";
const std::string DENSITY_TO_MATERIAL = MATERIALS + "/MassDensityToMaterial.json";

// Whole texts the refusals must carry; the tests compare them exactly, so any change of wording
// fails here.
const std::string COUNT_MISMATCH =
    "Continuous media indices do not hold exactly one value per voxel of the patient grid.";
const std::string UNUSABLE_DENSITY =
    "Continuous media indices hold a mass density that is negative or not a finite number.";
const std::string UNREADABLE_FILE = "Cannot read input patient material model.";

// One density (g/cm3) inside the range of each material of the sample lookup file.
struct Sample {
    // Single precision, as the indices message holds it, so the expected model density is computed
    // from this very float.
    float density;
    const char* material;
};
// Six samples, one per voxel of the 2 x 1 x 3 patient; tests that need fewer values take them from
// the front.
const std::vector<Sample> SAMPLES = {{0.001f, "Air"},   {0.2f, "Lung"},   {0.9f, "Adipose"},
                                     {1.0f, "Water"},   {1.1f, "Muscle"}, {1.9f, "CorticalBone"}};

class ConverterPatientModel : public ::testing::Test {
protected:
    // Members initialise in declaration order: m_converter before m_table, which it builds, and
    // m_table before m_densityToMaterial, which is built from it, so reordering the fields below
    // would read uninitialised members.
    ConverterPatientModel()
        : m_table(m_converter.createMaterialPropertiesTable(MATERIALS)),
          m_densityToMaterial(
              physics::material::MaterialsLUT::createFromFileAndMaterialPropertiesTable(DENSITY_TO_MATERIAL, *m_table))
    {
    }

    // DICOM grid of the given size at (-10, -10, -10) with spacing 2 on each axis; extents go into
    // 32-bit fields, so even the largest int32 extent passes unchanged.
    static contract::UniformPointGrid grid(Shape3D size)
    {
        contract::UniformPointGrid grid;
        setTriplet(grid.mutable_firstpoint(), -10.0, -10.0, -10.0);
        setTriplet(grid.mutable_gridspacing(), 2.0, 2.0, 2.0);
        setTriplet(grid.mutable_gridsize(), static_cast<std::int32_t>(size[0]), static_cast<std::int32_t>(size[1]),
                   static_cast<std::int32_t>(size[2]));
        setTriplet(grid.mutable_gridstride(), 1, 2, 2);
        return grid;
    }

    // Inline values in the order given, which the converter reads with z running fastest.
    static contract::ContinuousMediaIndices indices(const std::vector<float>& values)
    {
        contract::ContinuousMediaIndices indices;
        for (const float value : values) {
            indices.add_value(value);
        }
        return indices;
    }

    // A 2 x 1 x 3 patient with the six sample densities inline.
    static contract::PatientMaterialModel patient()
    {
        contract::PatientMaterialModel patient;
        // The patient names the same lookup file that the fixture loads, so converted materials
        // can be checked with indexOf.
        patient.mutable_materialtable()->set_densitytomaterialreference(DENSITY_TO_MATERIAL);
        auto* discrete = patient.mutable_discretepatientmaterialmodel();
        *discrete->mutable_uniformpointgrid() = grid(Shape3D(2, 1, 3));
        std::vector<float> values;
        for (const auto& sample : SAMPLES) {
            values.push_back(sample.density);
        }
        *discrete->mutable_continuousmediaindices() = indices(values);
        return patient;
    }

    // The patient's values moved into a file that its Reference names.
    std::string moveValuesToFile(contract::PatientMaterialModel& patient, const std::string& name) const
    {
        auto* inlineIndices = patient.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices();
        const std::string path = m_folder / name;
        // The inline message is written whole; EXPECT_TRUE lets the test go on after a failed
        // write, so the conversion's own error shows as well.
        EXPECT_TRUE(contracts::writeMessageToFile(path, *inlineIndices));
        // With the inline values cleared only the reference remains, so every value must come from
        // the file.
        inlineIndices->clear_value();
        inlineIndices->set_reference(path);
        return path;
    }

    // Index of a named material in the fixture's table, the value that a converted voxel's
    // materialIndex is compared with.
    int indexOf(const std::string& material) const { return m_table->findMaterialIndex(material).value(); }

    TestFolder m_folder;
    ProtonPencilBeamConverter m_converter;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> m_table;
    physics::material::MaterialsLUT m_densityToMaterial;
};

// Stops at a differing grid, because the voxel loop relies on equal sizes, then compares the index
// and density of each voxel in flat storage order and names the voxel on failure.
void expectSameMatrix(const radio_therapy::PatientModel::MaterialMatrix& actual,
                      const radio_therapy::PatientModel::MaterialMatrix& expected)
{
    ASSERT_EQ(actual.grid(), expected.grid());
    for (numerics::shape_int i = 0; i < expected.grid().totalSize(); ++i) {
        EXPECT_EQ(actual.values().data()[i].materialIndex, expected.values().data()[i].materialIndex) << i;
        EXPECT_EQ(actual.values().data()[i].massDensity, expected.values().data()[i].massDensity) << i;
    }
}

}  // namespace

TEST_F(ConverterPatientModel, MaterialTableOfTheLocation)
{
    // The sample table holds eight materials, with Water and Air at the indices that the table
    // class reserves for them.
    EXPECT_EQ(m_table->getNumberOfMaterials(), 8u);
    EXPECT_EQ(indexOf("Water"), physics::material::MaterialPropertiesTable::WATER_INDEX);
    EXPECT_EQ(indexOf("Air"), physics::material::MaterialPropertiesTable::OUTSIDE_AIR_INDEX);
    // A folder without material files is refused as a runtime_error that carries the reader's own
    // message.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { m_converter.createMaterialPropertiesTable(m_folder / "none"); }),
              "Materials_Data::readMaterialList cannot open file");
}

TEST_F(ConverterPatientModel, ValuesRunZFastestAndLandInIecOrder)
{
    struct Case {
        Shape3D dicomShape;
        Shape3D iecShape;
        Point3D iecFirst;            // of DICOM first point (-10, -10, -10), spacing 2
        std::vector<int> iecOrder;  // the value position behind each IEC voxel, x fastest
    };
    // Worked first points: IEC y is the DICOM first z, -10, and IEC z is minus the last DICOM y,
    // -(-10 + (ny - 1) * 2), which gives 10 for ny = 1 and 8 for ny = 2.
    const std::vector<Case> cases = {
        // Values 1..6 put 1, 2, 3 at DICOM (0, 0, 0..2) and 4, 5, 6 at (1, 0, 0..2).
        {Shape3D(2, 1, 3), Shape3D(2, 3, 1), Point3D(-10, -10, 10), {0, 3, 1, 4, 2, 5}},
        // Values 1..4 come out 3, 4, 1, 2: the DICOM y axis turns into the IEC -z axis.
        {Shape3D(1, 2, 2), Shape3D(1, 2, 2), Point3D(-10, -10, 8), {2, 3, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "DICOM shape " << c.dicomShape[0] << " x " << c.dicomShape[1] << " x "
                                          << c.dicomShape[2]);
        std::vector<float> values;
        // The first n sample densities in order, so value position i carries sample i's material.
        for (std::size_t i = 0; i < c.iecOrder.size(); ++i) {
            values.push_back(SAMPLES[i].density);
        }
        const auto matrix = m_converter.createMaterialMatrix(indices(values), grid(c.dicomShape), m_densityToMaterial);
        EXPECT_EQ(matrix.grid().shape(), c.iecShape);
        EXPECT_EQ(matrix.grid().spacing(), 2.0);
        EXPECT_EQ(matrix.grid().first(), c.iecFirst);
        // IEC voxels are read flat with x fastest; iecOrder names the value position that must
        // land in each one.
        for (std::size_t voxel = 0; voxel < c.iecOrder.size(); ++voxel) {
            const Sample& expected = SAMPLES[static_cast<std::size_t>(c.iecOrder[voxel])];
            const auto& actual = matrix.values().data()[voxel];
            EXPECT_EQ(actual.materialIndex, indexOf(expected.material)) << "IEC voxel " << voxel;
            // The model keeps the message density times 0.001, computed here from the same float
            // so that the comparison can be exact.
            EXPECT_EQ(actual.massDensity, static_cast<double>(expected.density) * 0.001) << "IEC voxel " << voxel;
        }
    }
}

TEST_F(ConverterPatientModel, ReferenceFileGivesTheSameModelAsInlineValues)
{
    const auto inlinePatient = patient();
    auto filePatient = patient();
    // The same patient twice, once with its values inline and once with them moved to indices.bin;
    // the two models must agree voxel for voxel.
    moveValuesToFile(filePatient, "indices.bin");

    const auto fromInline = m_converter.createPatientModel(inlinePatient, m_table);
    const auto fromFile = m_converter.createPatientModel(filePatient, m_table);
    expectSameMatrix(fromFile.materialMatrix(), fromInline.materialMatrix());
    // Both conversions take the same shared table, so its material count passes through unchanged.
    EXPECT_EQ(fromFile.materialPropertiesTable().getNumberOfMaterials(), m_table->getNumberOfMaterials());
    // Voxel (0, 1, 0) of the IEC matrix holds the second value.
    EXPECT_EQ(fromFile.materialMatrix().values()[0][1][0].materialIndex, indexOf("Lung"));
}

TEST_F(ConverterPatientModel, RefusesValuesThatCannotFillTheGrid)
{
    // Which exception each case expects: count and density refusals are invalid_argument,
    // unreadable references runtime_error.
    enum class Thrown { InvalidArgument, RuntimeError };
    struct Case {
        const char* what;
        std::function<void(contract::PatientMaterialModel&)> mutate;
        Thrown thrown;
        std::string message;
    };
    // Accessors that reach the inline values and the file reference of a patient, so that each
    // case changes only one of them.
    const auto values = [](contract::PatientMaterialModel& p) {
        return p.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices()->mutable_value();
    };
    const auto reference = [](contract::PatientMaterialModel& p, const std::string& path) {
        p.mutable_discretepatientmaterialmodel()->mutable_continuousmediaindices()->set_reference(path);
    };
    // NaN and infinity exercise the finite check apart from the sign check; all three report the
    // same density message.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case starts from the valid six-value patient; the file cases first damage the inline
    // values and then move them, so the file carries the defect.
    const std::vector<Case> cases = {
        {"one value short inline", [&](auto& p) { values(p)->RemoveLast(); }, Thrown::InvalidArgument, COUNT_MISMATCH},
        {"one value too many inline", [&](auto& p) { values(p)->Add(1.0f); }, Thrown::InvalidArgument, COUNT_MISMATCH},
        {"negative value inline", [&](auto& p) { values(p)->Set(5, -0.5f); }, Thrown::InvalidArgument,
         UNUSABLE_DENSITY},
        {"one value short in the file",
         [&](auto& p) {
             values(p)->RemoveLast();
             moveValuesToFile(p, "short.bin");
         },
         Thrown::InvalidArgument, COUNT_MISMATCH},
        {"negative value in the file",
         [&](auto& p) {
             values(p)->Set(2, -1.0f);
             moveValuesToFile(p, "negative.bin");
         },
         Thrown::InvalidArgument, UNUSABLE_DENSITY},
        {"NaN in the file",
         [&](auto& p) {
             values(p)->Set(0, nan);
             moveValuesToFile(p, "nan.bin");
         },
         Thrown::InvalidArgument, UNUSABLE_DENSITY},
        {"infinity in the file",
         [&](auto& p) {
             values(p)->Set(5, inf);
             moveValuesToFile(p, "inf.bin");
         },
         Thrown::InvalidArgument, UNUSABLE_DENSITY},
        {"reference to a missing file", [&](auto& p) { reference(p, m_folder / "missing.bin"); }, Thrown::RuntimeError,
         UNREADABLE_FILE},
        {"reference to a folder", [&](auto& p) { reference(p, m_folder.makeFolder("folder")); }, Thrown::RuntimeError,
         UNREADABLE_FILE},
        {"empty reference", [&](auto& p) { reference(p, ""); }, Thrown::RuntimeError, UNREADABLE_FILE},
        {"reference to a file that is no message",
         [&](auto& p) { reference(p, m_folder.writeFile("garbage.bin", "\xff\xff\xff\xff")); }, Thrown::RuntimeError,
         UNREADABLE_FILE},
        // The lookup file is read first: its error, not the missing indices file's, ends the run.
        {"lookup file naming a material the table lacks",
         [&](auto& p) {
             // A minimal lookup whose first material exists and whose second, at threshold 2.0,
             // the sample table lacks.
             const std::string lookup = m_folder.writeFile(
                 "lookup.json",
                 R"({"Header": {"FileType": "Tavmir Mass Density To Material", "FormatVersion": "1.0"},
                     "MaterialProperties": [{"MaterialName": "Water", "ThresholdMassDensity": 0.0},
                                            {"MaterialName": "Unobtainium", "ThresholdMassDensity": 2.0}]})");
             p.mutable_materialtable()->set_densitytomaterialreference(lookup);
             reference(p, m_folder / "missing.bin");
         },
         Thrown::InvalidArgument,
         "MaterialsLUT::createFromFileAndMaterialPropertiesTable(): Material in density lookup table is missing "
         "material definition."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh valid patient for each case, so no change carries over into the next case.
        auto refused = patient();
        c.mutate(refused);
        const auto convert = [&] { m_converter.createPatientModel(refused, m_table); };
        // The case picks the exception type to catch; the text caught must equal the expected
        // message exactly.
        EXPECT_EQ(c.thrown == Thrown::InvalidArgument ? thrownText<std::invalid_argument>(convert)
                                                      : thrownText<std::runtime_error>(convert),
                  c.message);
    }
}

TEST_F(ConverterPatientModel, CountIsComparedInSixtyFourBitsBeforeAnythingIsAllocated)
{
    // 2147483647, the largest extent that the message's int32 size fields can carry.
    const int largest = std::numeric_limits<std::int32_t>::max();
    struct Case {
        Shape3D size;
        std::vector<float> values;
    };
    // 65536 * 65536 is 0 in 32 bits; the cube of the largest extent passes 64 bits; neither grid
    // could be allocated.
    for (const Case& c : {Case{Shape3D(65536, 65536, 1), {}}, Case{Shape3D(largest, largest, largest), {1.0f}},
                          Case{Shape3D(largest, 1, 1), {1.0f, 1.0f}}}) {
        // Each grid must be refused with the count message before any allocation could fail with a
        // different error; the third, 2147483647 x 1 x 1 against two values, has a count that fits
        // in 32 bits and is a plain mismatch.
        SCOPED_TRACE(::testing::Message() << c.size[0] << " x " << c.size[1] << " x " << c.size[2]);
        EXPECT_EQ(thrownText<std::invalid_argument>(
                      [&] { m_converter.createMaterialMatrix(indices(c.values), grid(c.size), m_densityToMaterial); }),
                  COUNT_MISMATCH);
    }
}
