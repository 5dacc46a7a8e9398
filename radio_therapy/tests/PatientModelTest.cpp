/*
 * Tests PatientModel: the oversampled grid a ray is traced on, the patient interval found among
 * line samples, tracing lines through a voxel matrix into material rays, the per-row records of
 * outside air, rounding at the sampling grid's edges, sharing of the matrix's memory, and the
 * matrix's lowest spacing. The fixture reads a water, air and bone table from a temporary folder,
 * and layered() builds 4 x 4 x 4 models whose material changes only along x, so a ray along x
 * crosses the layers in order.
 */
#include "radio_therapy/PatientModel.h"

#include "TestFolders.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using numerics::Interval1D;
using numerics::Line3D;
using numerics::Point3D;
using numerics::UnitVector3D;
using physics::material::VoxelProperties;
using radio_therapy::PatientModel;

namespace {

// Indices into the fixture's three-material table; the model's outside-air medium has index 1, so
// AIR is what it treats as outside air.
constexpr int WATER = 0;
constexpr int AIR = 1;
constexpr int BONE = 2;

// Each material at a density of its own, so that the cells of a ray show their material.
double densityOf(int material)
{
    // Densities differ by material, so a list of cell densities shows which material each cell of
    // a ray used.
    return material == AIR ? 1.2048e-6 : material == BONE ? 0.0019 : 0.001;
}

class PatientModelTest : public ::testing::Test {
protected:
    // m_folder is declared before m_table, so it is constructed first and already exists when the
    // table is read from it.
    PatientModelTest()
        : m_table(radio_therapy_test::waterAirBoneTable(m_folder))
    {
    }

    // 4 x 4 x 4 voxels of 1 mm filling the box [0, 4]^3; the material of a voxel is that of its x layer.
    PatientModel layered(std::vector<int> layers) const
    {
        // Voxel centres at 0.5, 1.5, 2.5 and 3.5 with 1 mm spacing make the voxels fill [0, 4] on
        // each axis.
        const numerics::UniformGrid3D grid(Point3D(0.5, 0.5, 0.5), 1., numerics::Shape3D(4, 4, 4));
        auto values = numerics::makeArray3D<VoxelProperties>(grid.shape());
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k)
                    {
                    // The first array index is x, so layers[i] sets the whole plane at x index i.
                    const int material = layers[static_cast<std::size_t>(i)];
                    values[i][j][k] = VoxelProperties(material, densityOf(material));
                }
        return PatientModel(PatientModel::MaterialMatrix(grid, values), m_table);
    }

    static std::vector<double> cellDensities(const radio_therapy::MaterialRay& ray)
    {
        std::vector<double> densities;
        for (const auto& cell : ray) {
            densities.push_back(cell.massDensity());
        }
        return densities;
    }

    radio_therapy_test::TemporaryFolder m_folder;
    physics::material::MaterialPropertiesTable m_table;
};

// Along this line the parameter is x + 10, so the box [0, 4] in x lies at parameters [10, 14] and
// each 1 mm layer at one unit of it.
const Line3D alongX(Point3D(-10., 1.5, 1.5), UnitVector3D(1., 0., 0.));

}  // namespace

TEST(PatientModelSampling, EightSamplesPerVoxelSpacing)
{
    struct Case {
        double length;
        int count;
        double last;
    };
    // Samples are centred at 0.0625 + 0.125k for spacing 1 / 8, and a centre counts only when it
    // lies strictly below the length: for 0.0625 none does, for 1.0625 the ninth centre equals the
    // length and is dropped, while for 1.07 it lies below and counts, giving 9.
    EXPECT_FALSE(PatientModel::raytraceOversampling(Interval1D(0., 0.0625), 1.));
    for (const Case& c : {Case{0.0626, 1, 0.0625}, Case{1., 8, 0.9375}, Case{1.07, 9, 1.0625}, Case{1.0625, 8, 0.9375}}) {
        const auto grid = PatientModel::raytraceOversampling(Interval1D(0., c.length), 1.);
        ASSERT_TRUE(grid) << c.length;
        EXPECT_EQ(grid->size(), c.count) << c.length;
        EXPECT_DOUBLE_EQ(grid->first(), 0.0625) << c.length;
        EXPECT_DOUBLE_EQ(grid->last(), c.last) << c.length;
        EXPECT_EQ(grid->spacing(), 0.125);
    }
}

TEST(PatientModelSampling, EnclosingHasNoTolerance)
{
    // Unlike the clamping a material ray does near its bounds, encloses admits nothing beyond the
    // outer interval, not even 1e-12.
    EXPECT_TRUE(numerics::encloses(Interval1D(0., 1.), Interval1D(0., 1.)));
    EXPECT_TRUE(numerics::encloses(Interval1D(0., 1.), Interval1D(0.25, 0.5)));
    EXPECT_FALSE(numerics::encloses(Interval1D(0., 1.), Interval1D(0., 1. + 1e-12)));
    EXPECT_FALSE(numerics::encloses(Interval1D(0., 1.), Interval1D(-1e-12, 1.)));
}

TEST(PatientModelSampling, PatientIntervalRunsFromTheFirstToTheLastSampleNotInAir)
{
    const auto samples = [](std::vector<int> materials) {
        std::vector<VoxelProperties> voxels;
        for (int m : materials) {
            voxels.emplace_back(m, 0.001);
        }
        // Cell i spans [10 + i, 11 + i], so the interval's bounds are cell edges and its indices
        // name the first and last sample that is not air; air between them stays inside.
        return PatientModel::VoxelSamples(numerics::UniformGrid1D(10.5, 1., materials.size()), voxels);
    };
    EXPECT_FALSE(PatientModel::findPatientInterval(samples({AIR, AIR, AIR})));
    EXPECT_TRUE(PatientModel::findPatientInterval(samples({AIR, BONE, AIR})) ==
                boost::make_optional(PatientModel::PatientInterval(11., 12., 1, 1)));
    EXPECT_TRUE(PatientModel::findPatientInterval(samples({WATER, AIR, AIR, BONE, AIR})) ==
                boost::make_optional(PatientModel::PatientInterval(10., 14., 0, 3)));
    EXPECT_TRUE(PatientModel::findPatientInterval(samples({AIR, AIR, WATER})) ==
                boost::make_optional(PatientModel::PatientInterval(12., 13., 2, 2)));
}

TEST_F(PatientModelTest, TracesTheStretchBetweenTheOutsideAir)
{
    const auto model = layered({AIR, WATER, BONE, AIR});
    const auto ray = model.rayTrace(alongX);
    ASSERT_TRUE(ray);
    // Air layers occupy parameters [10, 11] and [13, 14], so the traced stretch is water then
    // bone: 8 cells of 0.125 each.
    EXPECT_EQ(ray->interval(), Interval1D(11., 13.));
    std::vector<double> expected(8, densityOf(WATER));
    expected.resize(16, densityOf(BONE));
    EXPECT_EQ(cellDensities(*ray), expected);

    // A cavity of outside air inside the patient stays in the ray; the line may start inside the box.
    const auto cavity = layered({WATER, AIR, AIR, BONE}).rayTrace(Line3D(Point3D(2.5, 1.5, 1.5), UnitVector3D(1., 0., 0.)));
    ASSERT_TRUE(cavity);
    EXPECT_EQ(cavity->interval(), Interval1D(-2.5, 1.5));
    const auto densities = cellDensities(*cavity);
    ASSERT_EQ(densities.size(), 32u);
    EXPECT_EQ(densities[7], densityOf(WATER));
    EXPECT_EQ(densities[12], densityOf(AIR));
    EXPECT_EQ(densities[31], densityOf(BONE));
}

TEST_F(PatientModelTest, RaysThatMissThePatientGiveNothing)
{
    const auto model = layered({AIR, WATER, BONE, AIR});
    // The first line passes at y = 5, outside the box; the second has y = -x at z = 2, so it meets
    // the box only at its edge x = y = 0; the third runs along y inside the all-air layer at x
    // index 0.
    EXPECT_FALSE(model.rayTrace(Line3D(Point3D(-10., 5., 1.5), UnitVector3D(1., 0., 0.))));
    EXPECT_FALSE(model.rayTrace(Line3D(Point3D(-1., 1., 2.), UnitVector3D(1., -1., 0.))));
    EXPECT_FALSE(model.rayTrace(Line3D(Point3D(0.5, -10., 1.5), UnitVector3D(0., 1., 0.))));
}

TEST_F(PatientModelTest, OutsideAirIsTheMaterialOfTheNearestVoxel)
{
    const auto model = layered({AIR, WATER, BONE, AIR});
    // Points on the box's boundary are judged by the voxel there, as (4, 4, 4) in the last air
    // layer; a point beyond the box, as x = -0.5, is not reported as outside air even though the
    // nearest layer is air.
    EXPECT_TRUE(model.isOutsideAir(Point3D(0.5, 1.5, 1.5)));
    EXPECT_TRUE(model.isOutsideAir(Point3D(4., 4., 4.)));
    EXPECT_FALSE(model.isOutsideAir(Point3D(1.5, 1.5, 1.5)));
    EXPECT_FALSE(model.isOutsideAir(Point3D(-0.5, 1.5, 1.5)));
    EXPECT_EQ(model.getOutsideAirMedium().voxelProperties().materialIndex, AIR);
    EXPECT_EQ(model.materialPropertiesTable().getNumberOfMaterials(), 3u);
}

// Per row of the matrix (y and z fixed), the x indices of its first and last voxel in outside air.
TEST_F(PatientModelTest, OutsideAirAlongEachRowFromItsFirstToItsLastVoxel)
{
    // first and last are the x indices of a row's first and last outside-air voxel; with layers
    // WATER, AIR, AIR, BONE they are 1 and 2.
    const struct {
        std::vector<int> layers;
        numerics::shape_int first;
        numerics::shape_int last;
    } cases[] = {
        {{AIR, WATER, BONE, AIR}, 0, 3},
        {{WATER, AIR, AIR, BONE}, 1, 2},
        {{WATER, BONE, WATER, AIR}, 3, 3},
    };
    for (const auto& c : cases) {
        const auto model = layered(c.layers);
        for (numerics::shape_int z = 0; z < 4; ++z)
            for (numerics::shape_int y = 0; y < 4; ++y) {
                EXPECT_EQ(c.first, model.outsideAirAlongX(y, z).first) << c.first << ", row " << y << ", " << z;
                EXPECT_EQ(c.last, model.outsideAirAlongX(y, z).last) << c.first << ", row " << y << ", " << z;
            }
    }

    // Rows without outside air, and a single voxel of it, which only its own row sees.
    const numerics::UniformGrid3D grid(Point3D(0.5, 0.5, 0.5), 1., numerics::Shape3D(5, 3, 2));
    auto values = numerics::makeArray3D<VoxelProperties>(grid.shape());
    std::fill_n(values.data(), values.num_elements(), VoxelProperties(WATER, densityOf(WATER)));
    values[2][1][1] = VoxelProperties(AIR, densityOf(AIR));
    const PatientModel model(PatientModel::MaterialMatrix(grid, values), m_table);
    for (numerics::shape_int z = 0; z < 2; ++z)
        for (numerics::shape_int y = 0; y < 3; ++y) {
            const PatientModel::OutsideAirAlongX& air = model.outsideAirAlongX(y, z);
            if (y == 1 && z == 1) {
                EXPECT_EQ(2, air.first);
                EXPECT_EQ(2, air.last);
            } else {
                // A row with no outside air reports first greater than last, an empty range.
                EXPECT_GT(air.first, air.last) << "row " << y << ", " << z;
            }
        }
}

TEST_F(PatientModelTest, EachMatrixRowKnowsItsLongestStretchWithoutOutsideAir)
{
    // The row (., 0, k) of case k, 6 voxels long; the other materials do not end a stretch. Rows
    // (., 1, k) are outside air throughout.
    struct Case {
        std::vector<int> row;
        numerics::shape_int freeFirst;
        numerics::shape_int freeLast;
    };
    // freeFirst and freeLast bound the longest run without outside air: in WATER, AIR, BONE,
    // WATER, WATER, AIR the runs are [0, 0] and [2, 4], so 2 to 4; an all-air row gives the empty
    // 0 to -1, and of two equal runs the first wins.
    const std::vector<Case> cases = {
        {{WATER, BONE, WATER, WATER, BONE, WATER}, 0, 5},
        {{AIR, AIR, AIR, AIR, AIR, AIR}, 0, -1},
        {{AIR, WATER, BONE, WATER, AIR, AIR}, 1, 3},
        {{WATER, AIR, BONE, WATER, WATER, AIR}, 2, 4},
        {{AIR, BONE, BONE, AIR, WATER, WATER}, 1, 2},  // the first of two as long
        {{WATER, WATER, AIR, BONE, AIR, WATER}, 0, 1},
        {{AIR, AIR, AIR, AIR, AIR, BONE}, 5, 5},
    };
    const auto count = static_cast<numerics::shape_int>(cases.size());
    const numerics::UniformGrid3D grid(Point3D(0.5, 0.5, 0.5), 1., numerics::Shape3D(6, 2, count));
    auto values = numerics::makeArray3D<VoxelProperties>(grid.shape());
    for (numerics::shape_int k = 0; k < count; ++k)
        for (numerics::shape_int j = 0; j < 2; ++j)
            for (numerics::shape_int i = 0; i < 6; ++i) {
                // Rows with j == 1 are air throughout, checked below to report an empty free
                // stretch.
                const int material = j == 0 ? cases[static_cast<std::size_t>(k)].row[static_cast<std::size_t>(i)] : AIR;
                values[i][j][k] = VoxelProperties(material, densityOf(material));
            }
    const PatientModel model(PatientModel::MaterialMatrix(grid, values), m_table);
    for (numerics::shape_int k = 0; k < count; ++k) {
        const Case& expected = cases[static_cast<std::size_t>(k)];
        const PatientModel::OutsideAirAlongX& air = model.outsideAirAlongX(0, k);
        EXPECT_TRUE(air.freeFirst == expected.freeFirst && air.freeLast == expected.freeLast)
            << "case " << k << ": " << air.freeFirst << " to " << air.freeLast;
        EXPECT_LT(model.outsideAirAlongX(1, k).freeLast, model.outsideAirAlongX(1, k).freeFirst) << "case " << k;
    }
}

TEST_F(PatientModelTest, OddRaysStayInsideTheirSamplingGrid)
{
    // Entry and exit points that rounding moves off the cell edges of the sampling grid.
    const auto model = layered({WATER, BONE, WATER, BONE});
    int traced = 0;
    for (int n = 0; n < 400; ++n) {
        // Start points and directions vary irregularly with n, so entry and exit parameters fall
        // between the sampling grid's cell edges.
        const double a = 0.37 + 0.0173 * n;
        const Line3D line(Point3D(-7.3 - 0.011 * n, 0.1 + std::fmod(0.0137 * n, 3.8), 3.9 - std::fmod(0.029 * n, 3.8)),
                          UnitVector3D(1., 0.3 * std::sin(a), 0.2 * std::cos(a)));
        const auto ray = model.rayTrace(line);
        if (ray) {
            ++traced;
            // The used cells cover the interval, up to end cells touched for at most 0.001 mm.
            double covered = 0.;
            for (const auto& cell : *ray) {
                covered += cell.length();
            }
            // The tolerance 0.0021 allows each of the two end cells to be dropped when touched for
            // at most 0.001 mm, plus rounding.
            EXPECT_NEAR(covered, ray->interval().max() - ray->interval().min(), 0.0021) << n;
        }
    }
    EXPECT_GT(traced, 200);
}

TEST_F(PatientModelTest, AnExitThatRoundingLeavesBeyondTheSamplingGridIsClampedIn)
{
    // Eight samples per 0.7 mm: the last sample's upper edge, computed from the grid's lower edge,
    // rounds to just beyond the grid's upper edge, computed from its first point.
    const double origin = -15.771968877681743;
    // Box [0, 2.8]; the line enters at parameter -origin and the 2.8 mm crossing holds 32 samples
    // of 0.0875, so the last used cell has index 31.
    const numerics::UniformGrid3D grid(Point3D(0.35, 0.35, 0.35), 0.7, numerics::Shape3D(4, 4, 4));
    const PatientModel model(PatientModel::MaterialMatrix(grid, numerics::makeArray3D<VoxelProperties>(grid.shape())),
                             m_table);
    const auto ray = model.rayTrace(Line3D(Point3D(origin, 1.3, 1.3), UnitVector3D(1., 0., 0.)));
    ASSERT_TRUE(ray);
    EXPECT_NEAR(ray->interval().min(), -origin, 1e-12);
    EXPECT_NEAR(ray->interval().max(), 2.8 - origin, 1e-12);
    EXPECT_EQ(ray->last(), 31u);
}

TEST_F(PatientModelTest, ACornerOfAFineMatrixCutForUnderAMicrometreIsMissed)
{
    // Sampled at 1.25 micrometres, 0.71 micrometres of water give one sample, but a material ray
    // uses no cell that it crosses for 1 micrometre or less.
    const numerics::UniformGrid3D grid(Point3D(0.005, 0.005, 0.005), 0.01, numerics::Shape3D(4, 4, 4));
    const PatientModel model(PatientModel::MaterialMatrix(grid, numerics::makeArray3D<VoxelProperties>(grid.shape())),
                             m_table);
    EXPECT_FALSE(model.rayTrace(Line3D(Point3D(-1., 1.0005, 0.02), UnitVector3D(1., -1., 0.))));
    EXPECT_TRUE(model.rayTrace(Line3D(Point3D(-1., 1.005, 0.02), UnitVector3D(1., -1., 0.))));
}

// A patient's matrix is the largest block of memory a run holds: the model, its copies and moves
// keep the very array that was filled, never a copy beside it.
TEST_F(PatientModelTest, KeepsTheMatrixItIsGivenWithoutACopy)
{
    const numerics::UniformGrid3D grid(Point3D(0.5, 0.5, 0.5), 1., numerics::Shape3D(3, 2, 2));
    // The matrix is created through an owning handle so that its data address can be followed
    // through moves and copies.
    auto values = numerics::newArray3D<VoxelProperties>(grid.shape());
    const VoxelProperties* const filled = values->data();
    PatientModel::MaterialMatrix matrix(grid, std::move(values));
    EXPECT_EQ(matrix.values().data(), filled);

    PatientModel model(std::move(matrix), m_table);
    EXPECT_EQ(model.materialMatrix().values().data(), filled);
    // Copying the model keeps the same data address, so copies share one matrix storage rather
    // than duplicating it.
    const PatientModel copy = model;
    const PatientModel moved = std::move(model);
    for (const PatientModel* holder : {&copy, &moved})
        EXPECT_EQ(holder->materialMatrix().values().data(), filled);
}

TEST_F(PatientModelTest, DeathBelowTheLowestMatrixSpacing)
{
    // Spacing 0.005 mm breaks the contract, while the 0.01 mm matrix above is accepted, so the
    // lowest allowed spacing lies above 0.005 and at most 0.01.
    const numerics::UniformGrid3D grid(Point3D(0., 0., 0.), 0.005, numerics::Shape3D(2, 2, 2));
    EXPECT_CONTRACT_DEATH(
        PatientModel(PatientModel::MaterialMatrix(grid, numerics::makeArray3D<VoxelProperties>(grid.shape())), m_table),
        "Require:  m_materialMatrix\\.grid\\(\\)\\.spacing\\(\\) >=");
}
