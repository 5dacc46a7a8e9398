// The standard and the aligned algorithm compute one spot the same way up to the aligned grid's
// resolution: on the sample data, within 2 % of the maximum dose or 1 mm distance to agreement.
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeam.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "SampleData.h"

#include "numerics/geometry/Intersections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using numerics::Index3D;
using numerics::Point3D;
using numerics::UniformGrid3D;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSpotData;

namespace {

using Dose = std::map<std::int64_t, double>;

// 100 x 100 x 200 mm of water on a 2 mm grid, also the dose grid: at gantry 0 the beam runs along
// -z and enters at z = 100.
const radio_therapy::PatientModel& waterPhantom()
{
    static const auto patient =
        dose_calculation_test::box(Point3D(-50, -50, -100), 2.0, numerics::Shape3D(50, 50, 100));
    return patient;
}

const UniformGrid3D& doseGrid() { return waterPhantom().materialMatrix().grid(); }

// Sigma 4 mm on the phase-space plane 500 mm upstream of the isocentre, parallel.
const FermiEygesMoments PARALLEL = dose_calculation_test::gantryMoments(1e-5, 0.0, 16.0, 500.0);
// Sigma 5 mm there, narrowing downstream: 2.2 mm at the isocentre, 1.6 mm at its narrowest,
// 250 mm further.
const FermiEygesMoments CONVERGING = dose_calculation_test::gantryMoments(4e-5, -0.03, 25.0, 500.0);

struct Case {
    std::string name;
    double gantryAngle;
    FermiEygesMoments moments;
    int level;
    // Voxels closer to the patient surface than this, along the beam (mm), are not compared.
    double entranceMargin;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A 150 MeV spot of the sample machine aimed at the isocentre, nuclear correction on.
ProtonSpotData spot(const Case& c)
{
    auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(
        c.gantryAngle, 0.0, 0, Point3D(0, 0, 0), numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
    geometry->setSpotPosition(numerics::Point2D(0, 0));
    return ProtonSpotData(c.moments, c.moments, dose_calculation_test::sampleCurve(150.0), std::move(geometry), nullptr,
                          -1.0);
}

Dose spotDose(const proton_spot_base::IProtonSpotAlgorithm& algorithm, const Case& c, const ProtonSpotData& s)
{
    const auto dose = algorithm.calculateSpotDose(std::make_shared<dose_calculation::ProtonPencilBeamSettings>(true, true, c.level),
                                                  proton_spot_base::SpotId(1, 0, 0, 1.0), s, waterPhantom(), doseGrid());
    Dose values;
    if (dose)
        for (const auto& entry : dose->dose->values())
            values[entry.first] = entry.second;
    return values;
}

double at(const Dose& dose, std::int64_t index)
{
    const auto found = dose.find(index);
    return found == dose.end() ? 0.0 : found->second;
}

// The voxels of `dose` above 10 % of maxDose where `other` neither lies within 2 % of maxDose nor
// has a voxel within 1 mm (on this grid the voxel itself and its neighbours along each axis that
// close) with a value within 2 % of the voxel's.
std::vector<std::int64_t> disagreeing(const Dose& dose, const Dose& other, double maxDose,
                                      const std::function<bool(const Point3D&)>& compared)
{
    const UniformGrid3D& grid = doseGrid();
    const double tolerance = 0.02 * maxDose;
    const auto reach = static_cast<std::int64_t>(std::floor(1.0 / grid.spacing() + 1e-9));
    std::vector<std::int64_t> failures;
    for (const auto& entry : dose) {
        const Index3D index = numerics::linearToIndex(entry.first, grid.strides());
        if (entry.second < 0.1 * maxDose || !compared(grid.position(index)))
            continue;
        bool agrees = std::abs(entry.second - at(other, entry.first)) <= tolerance;
        for (int axis = 0; axis < 3 && !agrees; ++axis)
            for (std::int64_t step = -reach; step <= reach && !agrees; ++step) {
                Index3D neighbour = index;
                neighbour[axis] += step;
                if (step != 0 && neighbour[axis] >= 0 && neighbour[axis] < grid.shape()[axis])
                    agrees = std::abs(entry.second - at(other, neighbour.dot(grid.strides()))) <= tolerance;
            }
        if (!agrees)
            failures.push_back(entry.first);
    }
    return failures;
}

class AlgorithmAgreement : public ::testing::TestWithParam<Case> {};

TEST_P(AlgorithmAgreement, WithinTwoPercentOrOneMillimetre)
{
    const Case& c = GetParam();
    const ProtonSpotData s = spot(c);
    const Dose standard = spotDose(dose_calculation::ProtonSpotPencilBeam(), c, s);
    const dose_calculation::ProtonSpotPencilBeamAligned alignedAlgorithm(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
    const Dose aligned = spotDose(alignedAlgorithm, c, s);

    double maxDose = 0.0;
    for (const auto& entry : standard)
        maxDose = std::max(maxDose, entry.second);
    ASSERT_GT(maxDose, 0.0);
    // The depth of a voxel centre below the patient surface, along the beam.
    const numerics::UnitVector3D beam = s.getSetupGeometry().spotAxisInPatientSystem().direction();
    const auto compared = [&](const Point3D& p) {
        const auto crossing = numerics::intersectLineWithBox(numerics::Line3D(p, beam), doseGrid().interval());
        return -crossing->first >= c.entranceMargin;
    };

    std::size_t aboveTenPercent = 0;
    for (const auto& entry : standard)
        aboveTenPercent += entry.second >= 0.1 * maxDose ? 1 : 0;
    EXPECT_GT(aboveTenPercent, 1000u);
    for (const auto& [name, dose, other] : {std::make_tuple("standard", &standard, &aligned),
                                            std::make_tuple("aligned", &aligned, &standard)}) {
        const std::vector<std::int64_t> failures = disagreeing(*dose, *other, maxDose, compared);
        EXPECT_TRUE(failures.empty()) << failures.size() << " voxels of the " << name << " dose, the first "
                                      << failures.front() << ": " << at(*dose, failures.front()) / maxDose
                                      << " of the maximum against " << at(*other, failures.front()) / maxDose;
    }
}

// An oblique beam splits into subspots that enter the patient at different depths; at each
// subspot's entrance its depth dose starts with a step, which the standard algorithm takes at
// each voxel's own depth and the aligned algorithm interpolates between planes 1.3 mm apart. The
// two differ there by up to about 30 % of the maximum, within 10 mm of the surface along the
// beam; a single subspot shows no such step.
INSTANTIATE_TEST_SUITE_P(
    SampleData, AlgorithmAgreement,
    ::testing::Values(Case{"WaterLevel0", 0.0, PARALLEL, 0, 0.0}, Case{"WaterLevel2", 0.0, PARALLEL, 2, 0.0},
                      Case{"ConvergingLevel2", 0.0, CONVERGING, 2, 0.0},
                      Case{"ConvergingLevel5", 0.0, CONVERGING, 5, 0.0},
                      Case{"ObliqueLevel0", 30.0, PARALLEL, 0, 0.0},
                      Case{"ObliqueLevel2", 30.0, PARALLEL, 2, 15.0}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
