#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/RayProperties.h"

#include "../../physics/tests/ContractDeath.h"
#include "SampleData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using dose_calculation::multipleScattering;
using dose_calculation::multipleScatteringMoments;
using dose_calculation::multipleScatteringSigmaSpline;
using dose_calculation_test::waterRay;
using numerics::SampledFunction1D;

namespace {

// One value per cell of the ray, on its interval grid.
SampledFunction1D<double> perCell(const radio_therapy::MaterialRay& ray, std::vector<double> values)
{
    return SampledFunction1D<double>(ray.intervalGrid(), std::move(values));
}

SampledFunction1D<double> constant(const radio_therapy::MaterialRay& ray, double value)
{
    return perCell(ray, std::vector<double>(static_cast<std::size_t>(ray.intervalGrid().size()), value));
}

double waterRadiationLength()
{
    return dose_calculation_test::sampleTable().getWater().getRadiationLength(0.001);
}

}  // namespace

// Through layers of several materials and densities, beyond the range at the lowest energy: the
// sums of the cells' increments, each worked out the plain way, bit for bit.
TEST(MultipleScattering, SameBitsAsThePlainSumOverTheCells)
{
    const auto ray = dose_calculation_test::heterogeneousRay();
    const auto properties = dose_calculation::getPropertiesAlongRay(120.0, ray, 0.0);
    ASSERT_TRUE(properties);
    const std::vector<double>& energies = properties->energies.values();
    const std::vector<double>& depths = properties->waterEquivalentDepths.values();
    const double braggPeakDepth = 90.0;

    std::vector<double> sigma2;
    double theta2 = 0.0;
    double rtheta = 0.0;
    std::size_t k = 0;
    for (const auto& cell : ray) {
        const double e = std::max(energies[k], 10.0);
        const double pc2 = e * (e + 2.0 * 938.272);
        const double betaSquared = pc2 / (pc2 + 938.272 * 938.272);
        const double L = cell.length();
        const double dTheta2 = (144.0 / (betaSquared * pc2)) / cell.getRadiationLength() * L;
        const double previous = sigma2.empty() ? 0.0 : sigma2.back();
        sigma2.push_back(previous + (depths[k] > 0.99 * braggPeakDepth
                                         ? 0.0
                                         : 2.0 * rtheta * L + theta2 * L * L + dTheta2 * ((L / 2.0) * (L / 2.0))));
        rtheta = rtheta + theta2 * L + dTheta2 * L / 2.0;
        theta2 = theta2 + dTheta2;
        ++k;
    }
    const auto result = multipleScattering(properties->energies, properties->waterEquivalentDepths, ray, braggPeakDepth);
    EXPECT_EQ(result.first, sigma2);
    EXPECT_EQ(result.second.m_thetaSquared, theta2);
    EXPECT_EQ(result.second.m_radiusTheta, rtheta);
    // The ray runs at the lowest energy over its second half.
    EXPECT_EQ(energies[500], energies.back());
}

TEST(MultipleScattering, ThetaSquaredPerRadiationLength)
{
    struct Case {
        double energy;
        double perRadiationLength;
    };
    // Below 10 MeV protons scatter as at 10 MeV.
    for (const Case& c : {Case{2.0, 0.363827}, Case{10.0, 0.363827}, Case{100.0, 3.97349e-3}, Case{230.0, 8.37247e-4}}) {
        const auto ray = waterRay(10.0, 1);
        const auto moments = multipleScatteringMoments(constant(ray, c.energy), constant(ray, 0.0), ray, 100.0);
        const double perRadiationLength = moments.m_thetaSquared * waterRadiationLength() / 10.0;
        EXPECT_NEAR(perRadiationLength / c.perRadiationLength, 1.0, 2e-6) << c.energy;
    }
}

TEST(MultipleScattering, OneCellGivesTheQuarterNotTheThird)
{
    const double length = 7.0;
    const auto ray = waterRay(length, 1, 20.0);
    const auto moments = multipleScatteringMoments(constant(ray, 150.0), constant(ray, 3.5), ray, 100.0);
    const double dTheta2 = moments.m_thetaSquared;
    EXPECT_GT(dTheta2, 0.0);
    EXPECT_DOUBLE_EQ(moments.m_radiusTheta, dTheta2 * length / 2.0);
    EXPECT_DOUBLE_EQ(moments.m_radiusSquare, dTheta2 * length * length / 4.0);
    EXPECT_DOUBLE_EQ(moments.m_definitionPlane, 27.0);  // exit edge of the cell
    EXPECT_EQ(moments.m_coordinateSystem, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
}

TEST(MultipleScattering, EqualCellsAtConstantEnergyApproachTheContinuousThird)
{
    const double length = 60.0;
    for (const int n : {1, 2, 3, 10, 50}) {
        const auto ray = waterRay(length, static_cast<std::uint64_t>(n));
        const auto result = multipleScattering(constant(ray, 120.0), constant(ray, 0.0), ray, 100.0);
        const auto& m = result.second;
        const double t = m.m_thetaSquared / length;  // per mm
        const double expected = t * length * length * length / 3.0 * (1.0 - 1.0 / (4.0 * n * n));
        EXPECT_NEAR(m.m_radiusSquare / expected, 1.0, 1e-12) << n;
        EXPECT_NEAR(m.m_radiusTheta / (t * length * length / 2.0), 1.0, 1e-12) << n;
        ASSERT_EQ(result.first.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(result.first.back(), m.m_radiusSquare);
        // Accumulated at every cell exit: the same law over the first k cells.
        for (int k = 1; k <= n; ++k) {
            const double l = length * k / n;
            const double atExit = t * l * l * l / 3.0 * (1.0 - 1.0 / (4.0 * k * k));
            EXPECT_NEAR(result.first[static_cast<std::size_t>(k - 1)] / atExit, 1.0, 1e-12) << n << " " << k;
        }
    }
}

TEST(MultipleScattering, WidthStopsGrowingBeyondTheDepthCutOffWhileMomentsGoOn)
{
    // Four 5 mm cells at depths 10, 60, 99.5 and 120 mm against a Bragg-peak depth of 100 mm:
    // the last two lie beyond 99 mm.
    const auto ray = waterRay(20.0, 4, 100.0);
    const auto energies = perCell(ray, {150.0, 140.0, 130.0, 120.0});
    const auto depths = perCell(ray, {10.0, 60.0, 99.5, 120.0});
    const auto result = multipleScattering(energies, depths, ray, 100.0);
    const auto& sigma2 = result.first;
    EXPECT_GT(sigma2[1], sigma2[0]);
    EXPECT_EQ(sigma2[2], sigma2[1]);
    EXPECT_EQ(sigma2[3], sigma2[1]);
    EXPECT_EQ(result.second.m_radiusSquare, sigma2[1]);

    const auto twoCells = waterRay(10.0, 2, 100.0);
    const auto firstTwo = multipleScatteringMoments(perCell(twoCells, {150.0, 140.0}), perCell(twoCells, {10.0, 60.0}),
                                                    twoCells, 100.0);
    EXPECT_GT(result.second.m_thetaSquared, firstTwo.m_thetaSquared);
    EXPECT_GT(result.second.m_radiusTheta, firstTwo.m_radiusTheta);

    // The spline's samples stand on the cell edges: 0 at the entry, each exit value at its edge,
    // linear between edges, flat from the cut-off on; it reaches half a cell beyond the end edges
    // (0 before the entry, the last value after the exit) and is 0 outside.
    const auto spline = multipleScatteringSigmaSpline(energies, depths, ray, 100.0, 1);
    EXPECT_EQ(spline.grid().size(), 5);
    EXPECT_EQ(spline(100.0), 0.0);
    EXPECT_DOUBLE_EQ(spline(105.0), sigma2[0]);
    EXPECT_DOUBLE_EQ(spline(107.5), (sigma2[0] + sigma2[1]) / 2.0);
    EXPECT_DOUBLE_EQ(spline(110.0), sigma2[1]);
    EXPECT_DOUBLE_EQ(spline(117.0), sigma2[1]);
    EXPECT_DOUBLE_EQ(spline(120.0), sigma2[1]);
    EXPECT_EQ(spline(98.0), 0.0);
    EXPECT_DOUBLE_EQ(spline(122.0), sigma2[1]);
    EXPECT_EQ(spline(97.0), 0.0);
    EXPECT_EQ(spline(123.0), 0.0);
}

TEST(MultipleScatteringDeathTest, RisingEnergiesEndTheProcess)
{
    const auto ray = waterRay(10.0, 2);
    EXPECT_CONTRACT_DEATH(multipleScattering(perCell(ray, {100.0, 101.0}), constant(ray, 0.0), ray, 100.0),
                          "std::is_sorted\\(energySamples.values\\(\\).rbegin\\(\\), energySamples.values\\(\\).rend\\(\\)\\)");
}
