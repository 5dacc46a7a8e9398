#include "dose_calculation/OutsideAirMap.h"
#include "dose_calculation/tests/SampleData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

using dose_calculation::internal::OutsideAirMap;
using numerics::Index3D;
using numerics::Point3D;
using numerics::Shape3D;
using numerics::UniformGrid3D;
using physics::material::MaterialPropertiesTable;
using physics::material::VoxelProperties;

namespace {

// 40 x 30 x 20 voxels of 2 mm from (0, 0, 0): an elliptic body in outside air, in the slices
// z < 24 mm; behind it, from z = 30 mm on, a slab of outside air throughout; within the body a
// cavity of outside air, and beyond the slab water up to the matrix's end.
const radio_therapy::PatientModel& bodyInAir()
{
    static const radio_therapy::PatientModel patient = [] {
        const UniformGrid3D grid(Point3D(0, 0, 0), 2.0, Shape3D(40, 30, 20));
        auto values = numerics::makeArray3D<VoxelProperties>(grid.shape());
        const int water = dose_calculation_test::materialIndex("Water");
        const VoxelProperties air(MaterialPropertiesTable::OUTSIDE_AIR_INDEX, 1.2048e-6);
        for (auto it = grid.begin(); it != grid.end(); ++it) {
            const Point3D p = *it;
            const double u = (p.x() - 40.0) / 30.0;
            const double v = (p.y() - 30.0) / 25.0;
            const bool inBody = p.z() < 24.0 && u * u + v * v < 1.0;
            const bool cavity = std::abs(p.x() - 55.0) < 3.0 && std::abs(p.y() - 30.0) < 5.0;
            const bool slab = p.z() > 30.0 && p.z() < 34.0;
            const bool outsideAir = p.z() < 24.0 ? !inBody || cavity : slab;
            values.data()[it.linearIndex()] =
                outsideAir ? air : VoxelProperties(water, dose_calculation_test::sampleTable().material(water).getDensity());
        }
        return radio_therapy::PatientModel(radio_therapy::PatientModel::MaterialMatrix(grid, values),
                                           dose_calculation_test::sampleTable());
    }();
    return patient;
}

// Voxel for voxel the patient model's own answer, and no row or voxel said to hold no outside
// air that holds some; returns the rows of the block within the matrix said to hold none.
int expectPatientsAnswer(const OutsideAirMap& map, const UniformGrid3D& doseGrid, const Index3D& first,
                         const Index3D& last)
{
    const radio_therapy::PatientModel& patient = bodyInAir();
    const numerics::Interval3D& box = patient.materialMatrix().grid().interval();
    int unread = 0;
    for (numerics::shape_int k = first[2]; k <= last[2]; ++k) {
        for (numerics::shape_int j = first[1]; j <= last[1]; ++j) {
            const OutsideAirMap::Row row = map.row(j, k);
            for (numerics::shape_int i = first[0]; i <= last[0]; ++i) {
                const Point3D centre = doseGrid.position(i, j, k);
                EXPECT_EQ(row.isOutsideAir(i), patient.isOutsideAir(centre)) << "voxel " << i << ", " << j << ", " << k;
                if (patient.isOutsideAir(centre)) {
                    EXPECT_TRUE(row.mayHoldOutsideAir(i, i) && row.mayHoldOutsideAir(first[0], last[0]))
                        << "voxel " << i << ", " << j << ", " << k;
                }
            }
            const Point3D rowCentre = doseGrid.position(first[0], j, k);
            const bool rowInMatrix = box.min().y() <= rowCentre.y() && rowCentre.y() <= box.max().y() &&
                                     box.min().z() <= rowCentre.z() && rowCentre.z() <= box.max().z();
            unread += rowInMatrix && !row.mayHoldOutsideAir(first[0], last[0]);
        }
    }
    return unread;
}

}  // namespace

// Rows of the block that lie within the body, or in water beyond the slab, are said to hold no
// outside air, so that the voxel loops look up none of their voxels.
TEST(OutsideAirMap, AgreesWithThePatientModelVoxelForVoxelAndReadsNoAirFreeRow)
{
    // The matrix's own grid, and a finer one shifted against it that reaches beyond the matrix
    // on every side.
    const UniformGrid3D matrixGrid = bodyInAir().materialMatrix().grid();
    const UniformGrid3D finerGrid(Point3D(-3.1, -2.3, -4.7), 1.5, Shape3D(60, 45, 35));
    struct Block {
        const UniformGrid3D* grid;
        Index3D first;
        Index3D last;
        bool allUnread;  // every row reads as without outside air
    };
    const Block blocks[] = {
        {&matrixGrid, Index3D(0, 0, 0), Index3D(39, 29, 19), false},
        {&matrixGrid, Index3D(15, 12, 2), Index3D(24, 18, 10), true},    // inside the body, beside the cavity
        {&matrixGrid, Index3D(22, 12, 2), Index3D(30, 18, 10), false},   // the cavity
        {&matrixGrid, Index3D(10, 5, 17), Index3D(30, 25, 19), true},    // water beyond the slab
        {&finerGrid, Index3D(0, 0, 0), Index3D(59, 44, 34), false},
        {&finerGrid, Index3D(22, 20, 4), Index3D(33, 26, 12), true},
    };
    std::vector<Block> all(std::begin(blocks), std::end(blocks));
    // Narrow blocks whose ends sweep across the body's edges and the cavity, row by row one voxel
    // beyond the stretch without outside air, or just within it.
    for (numerics::shape_int from = 0; from + 4 < 40; ++from)
        all.push_back({&matrixGrid, Index3D(from, 0, 0), Index3D(from + 4, 29, 12), false});
    OutsideAirMap map;  // one map reset block after block, as a spot thread does
    for (const Block& block : all) {
        map.reset(bodyInAir(), *block.grid, block.first, block.last);
        const int unread = expectPatientsAnswer(map, *block.grid, block.first, block.last);
        const numerics::shape_int rows = (block.last[1] - block.first[1] + 1) * (block.last[2] - block.first[2] + 1);
        if (block.allUnread) {
            EXPECT_EQ(unread, rows) << "block from " << block.first[0] << ", " << block.first[1] << ", " << block.first[2];
        }
    }
}
