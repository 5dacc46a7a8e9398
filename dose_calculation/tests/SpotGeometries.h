#pragma once
// Spots, patients and dose grids on which an algorithm's dose is compared voxel for voxel with a
// plain transcription of its steps. Each case reaches a path of the deposition that the others
// may miss: rows of the dose grid along the beam and across it, a dose grid finer than the
// material matrix and offset from it, one that cuts the beam off, converging moments, many
// subspots, range shifter and nuclear halo on and off.
#include "SampleData.h"

#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"

#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/tests/Bits.h"
#include "radio_therapy/PatientModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace dose_calculation_test {

// A dose by linear voxel index.
using DoseEntries = std::map<std::int64_t, double>;

using numerics_test::bitsOf;

// Whether the doses have the same voxels with the same bits. Comparing the doubles instead would
// let -0 pass for +0 and fail a NaN even against the same NaN. Names the first voxel that
// differs, and how many do.
inline ::testing::AssertionResult sameBits(const DoseEntries& expected, const DoseEntries& actual)
{
    std::size_t differences = 0;
    ::testing::Message first;
    const auto describe = [](const DoseEntries& dose, DoseEntries::const_iterator at) {
        ::testing::Message text;
        if (at == dose.end())
            return text << "none";
        return text << std::setprecision(17) << at->second << " (0x" << std::hex << bitsOf(at->second) << ")";
    };
    auto e = expected.begin();
    auto a = actual.begin();
    while (e != expected.end() || a != actual.end()) {
        const std::int64_t voxel =
            a == actual.end() || (e != expected.end() && e->first < a->first) ? e->first : a->first;
        const auto inExpected = e != expected.end() && e->first == voxel ? e : expected.end();
        const auto inActual = a != actual.end() && a->first == voxel ? a : actual.end();
        if (inExpected == expected.end() || inActual == actual.end() ||
            bitsOf(inExpected->second) != bitsOf(inActual->second)) {
            if (differences == 0)
                first << "voxel " << voxel << ": " << describe(expected, inExpected) << " expected, "
                      << describe(actual, inActual) << " got";
            ++differences;
        }
        if (inExpected != expected.end())
            ++e;
        if (inActual != actual.end())
            ++a;
    }
    if (differences == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences << " of " << expected.size() << " voxels differ; " << first;
}

// 100 x 100 x 200 mm of water on a 2 mm grid, long in z: at gantry 0 the beam enters at z = 100.
inline const radio_therapy::PatientModel& tallWaterBox()
{
    static const radio_therapy::PatientModel patient =
        box(numerics::Point3D(-50, -50, -100), 2.0, numerics::Shape3D(50, 50, 100));
    return patient;
}

// 200 x 100 x 100 mm of water on a 2 mm grid, long in x: at gantry 90 the beam enters at x = 100,
// at gantry 270 at x = -100.
inline const radio_therapy::PatientModel& wideWaterBox()
{
    static const radio_therapy::PatientModel patient =
        box(numerics::Point3D(-100, -50, -50), 2.0, numerics::Shape3D(100, 50, 50));
    return patient;
}

// 80 x 80 x 120 mm on a 2 mm grid: outside air above an oblique surface, a lung slab and a bone
// block.
inline const radio_therapy::PatientModel& heterogeneousPatient()
{
    static const radio_therapy::PatientModel patient = [] {
        using physics::material::MaterialPropertiesTable;
        using physics::material::VoxelProperties;
        const numerics::UniformGrid3D matrixGrid(numerics::Point3D(-39, -39, -59), 2.0, numerics::Shape3D(40, 40, 60));
        auto values = numerics::makeArray3D<VoxelProperties>(matrixGrid.shape());
        const auto material = [](const std::string& name) {
            const int index = materialIndex(name);
            return VoxelProperties(index, sampleTable().material(index).getDensity());
        };
        for (auto it = matrixGrid.begin(); it != matrixGrid.end(); ++it) {
            const numerics::Point3D p = *it;
            VoxelProperties voxel;
            if (p.z() > 45.0 + 0.2 * p.x())
                voxel = VoxelProperties(MaterialPropertiesTable::OUTSIDE_AIR_INDEX, 1.2048e-6);
            else if (p.z() > 10.0 && p.z() < 30.0)
                voxel = material("Lung");
            else if (p.x() > 10.0 && p.z() < 0.0)
                voxel = material("CorticalBone");
            values.data()[it.linearIndex()] = voxel;
        }
        return radio_therapy::PatientModel(radio_therapy::PatientModel::MaterialMatrix(matrixGrid, values),
                                           sampleTable());
    }();
    return patient;
}

// A 150 MeV spot of the sample machine at (x, y) in the isocentre plane, its moments given on the
// gantry plane 500 mm upstream of the isocentre (sigma 4 mm in x, 3.5 mm in y there when
// radiusTheta is 0; a negative radiusTheta makes the beam converge). The range shifter is 25 mm
// of PMMA 350 mm upstream of the isocentre.
inline proton_spot_base::ProtonSpotData spotOfSampleMachine(double gantryAngle, double couchAngle,
                                                            const numerics::Point3D& isocentre, double x, double y,
                                                            bool withRangeShifter, double residualDoseParameter,
                                                            double radiusTheta)
{
    auto setup = std::make_shared<numerics::ProtonSpotSetupGeometry>(
        gantryAngle, couchAngle, 0, isocentre,
        numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
    setup->setSpotPosition(numerics::Point2D(x, y));
    return proton_spot_base::ProtonSpotData(gantryMoments(1e-5, radiusTheta, 16.0, 500.0),
                                            gantryMoments(1.5e-5, radiusTheta, 12.25, 500.0), sampleCurve(150.0),
                                            std::move(setup), withRangeShifter ? rangeShifter(25.0, 350.0) : nullptr,
                                            residualDoseParameter);
}

// Gantry 30, couch 10, isocentre off the origin: an oblique spot into the heterogeneous patient.
inline proton_spot_base::ProtonSpotData obliqueSpot(bool withRangeShifter)
{
    return spotOfSampleMachine(30.0, 10.0, numerics::Point3D(2, -3, 5), 6.0, -9.0, withRangeShifter, 40.0, 0.003);
}

struct SpotGeometry {
    std::string name;
    const radio_therapy::PatientModel* patient;
    numerics::UniformGrid3D doseGrid;
    // A new spot at every call: the engine writes into the spot's setup geometry and range
    // shifter.
    std::function<proton_spot_base::ProtonSpotData()> spot;
    bool applyNuclearScatteringCorrection;
    int level;

    std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings() const
    {
        return std::make_shared<dose_calculation::ProtonPencilBeamSettings>(applyNuclearScatteringCorrection, true,
                                                                            level);
    }
};

inline std::ostream& operator<<(std::ostream& out, const SpotGeometry& g)
{
    return out << g.name << ", level " << g.level << ", nuclear " << g.applyNuclearScatteringCorrection;
}

inline const std::vector<SpotGeometry>& spotGeometries()
{
    static const std::vector<SpotGeometry> cases = [] {
        using numerics::Point3D;
        using numerics::Shape3D;
        using numerics::UniformGrid3D;
        const Point3D origin(0, 0, 0);
        std::vector<SpotGeometry> list;
        // On a dose grid of its own that reaches beyond the material matrix.
        const UniformGrid3D obliqueGrid(Point3D(-47.25, -44.0, -68.5), 2.5, Shape3D(38, 36, 56));
        for (const int level : {0, 2}) {
            for (const bool withRangeShifter : {false, true}) {
                for (const bool nuclear : {false, true}) {
                    list.push_back({withRangeShifter ? "oblique, range shifter" : "oblique", &heterogeneousPatient(),
                                    obliqueGrid, [withRangeShifter] { return obliqueSpot(withRangeShifter); },
                                    nuclear, level});
                }
            }
        }
        list.push_back({"oblique, range shifter", &heterogeneousPatient(), obliqueGrid,
                        [] { return obliqueSpot(true); }, true, 5});
        // Gantry 90: the central axis runs along the rows of the dose grid, each row at one
        // lateral position.
        list.push_back({"gantry 90 along the rows, range shifter", &wideWaterBox(),
                        wideWaterBox().materialMatrix().grid(),
                        [origin] { return spotOfSampleMachine(90.0, 0.0, origin, 0.0, 0.0, true, 30.0, 0.0); }, true,
                        0});
        // Gantry 0, central spot: each row of the dose grid lies at one depth.
        list.push_back({"gantry 0 central spot", &tallWaterBox(), tallWaterBox().materialMatrix().grid(),
                        [origin] { return spotOfSampleMachine(0.0, 0.0, origin, 0.0, 0.0, false, -1.0, 0.0); }, true,
                        0});
        // A dose grid of 1.25 mm whose voxel centres lie between those of the 2 mm matrix.
        list.push_back({"finer offset dose grid, range shifter", &heterogeneousPatient(),
                        UniformGrid3D(Point3D(-30.1, -27.35, -40.4), 1.25, Shape3D(52, 48, 72)),
                        [] { return obliqueSpot(true); }, false, 1});
        // A dose grid that ends 20 mm beside the axis, cuts off the entrance and reaches beyond
        // the material matrix. The spot lies on the y axis, so the rows of the dose grid run
        // across the subspots, at depths that change from row to row.
        list.push_back({"dose grid cutting the beam, range shifter", &tallWaterBox(),
                        UniformGrid3D(Point3D(-20, -71, -81), 2.0, Shape3D(25, 41, 51)),
                        [origin] { return spotOfSampleMachine(0.0, 0.0, origin, 0.0, -40.0, true, 25.0, 0.0); }, true,
                        2});
        // Gantry 270 with moments that narrow the beam towards the patient.
        list.push_back({"gantry 270 converging", &wideWaterBox(), wideWaterBox().materialMatrix().grid(),
                        [origin] { return spotOfSampleMachine(270.0, 0.0, origin, 5.0, -3.0, false, 25.0, -0.01); },
                        true, 1});
        return list;
    }();
    return cases;
}

}  // namespace dose_calculation_test
