/*
 * Tests that the effective energy of a depth dose curve is the energy whose water range is the
 * distal depth where the dose falls to 80 % of its maximum. It also checks that curves without
 * such a depth, or with a range outside the water table, are refused with runtime_error messages,
 * and that unsorted or repeated depths break a contract. One water table, built on first use,
 * serves every test, and failure() turns a refusal into its message text.
 */
#include "radio_therapy/EffectiveEnergyDeterminator.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Points = std::vector<std::pair<double, double>>;

const physics::ICRU_Data& water()
{
    // A function-local static, so the table is built once, on the first call, and every test and
    // case reads the same one.
    static const physics::ICRU_Data table(20000);
    return table;
}

std::string failure(const Points& points)
{
    try {
        EffectiveEnergyDeterminator(water()).calculateEffectiveEnergy(points);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // An accepted curve yields this marker, so an unexpected success shows up as a mismatching
    // message rather than an empty one.
    return "(determined)";
}

}  // namespace

TEST(EffectiveEnergyDeterminator, IsTheEnergyWhoseWaterRangeIsTheDistal80PercentDepth)
{
    struct Case {
        const char* shape;
        Points points;
        double r80;
    };
    // Each r80 comes from linear interpolation past the maximum. In the first case the peak is 10
    // at 20 mm and the 80 % level is 8; the dose falls from 10 to 5 over 20–21 mm and reaches 8 at
    // 20.4 mm. The third reaches 8 halfway from 10 to 6, at 21.5 mm, counting from the shallower
    // of the equal maxima.
    const std::vector<Case> cases = {
        {"interpolated 80 % depth", {{0., 1.}, {10., 2.}, {20., 10.}, {21., 5.}, {22., 1.}}, 20.4},
        {"a dose of exactly 80 % is not below it", {{0., 1.}, {20., 10.}, {21., 8.}, {22., 4.}}, 21.},
        {"equal maxima: the search starts at the shallower", {{0., 1.}, {20., 10.}, {21., 10.}, {22., 6.}}, 21.5},
        {"a dip before the maximum does not count", {{0., 5.}, {5., 1.}, {20., 10.}, {22., 0.}}, 20.4},
    };
    const EffectiveEnergyDeterminator determinator(water());
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(determinator.calculateEffectiveEnergy(c.points), water().getEnergy(c.r80 * 0.001))
            << c.shape;
    }
    // 20.4 mm of water stop a proton of about 47 MeV.
    EXPECT_NEAR(determinator.calculateEffectiveEnergy(cases[0].points), 47., 1.);
}

TEST(EffectiveEnergyDeterminator, RefusesCurvesWithoutAnEffectiveEnergy)
{
    const std::string outsideTable = "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The range of the IDD is "
                                     "not within the interval of tabulated ICRU values";
    const std::string noFall = "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The dose of the IDD does not "
                               "fall below 80 % of its maximum";
    // A peak at 1e6 mm puts the range beyond the table, and a fall within 2e-6 mm puts it below. A
    // curve ending at 4.5 of a peak of 5 stays above the level 4, and an all-zero curve never
    // drops below 80 % of 0.
    EXPECT_EQ(failure({{0., 1.}, {1e6, 10.}, {1e6 + 1., 0.}}), outsideTable);
    EXPECT_EQ(failure({{0., 10.}, {1e-6, 1.}, {2e-6, 0.}}), outsideTable);
    EXPECT_EQ(failure({{0., 1.}, {10., 5.}, {11., 4.5}}), noFall);
    EXPECT_EQ(failure({{0., 0.}, {10., 0.}, {11., 0.}}), noFall);
    EXPECT_EQ(failure({}), noFall);
}

TEST(EffectiveEnergyDeterminatorDeathTest, RequiresSortedUniqueDepths)
{
    const EffectiveEnergyDeterminator determinator(water());
    EXPECT_CONTRACT_DEATH(determinator.calculateEffectiveEnergy({{1., 1.}, {0., 2.}, {2., 0.}}),
        "Require:  std::is_sorted\\(depthDose\\.begin\\(\\), depthDose\\.end\\(\\)\\)");
    EXPECT_CONTRACT_DEATH(determinator.calculateEffectiveEnergy({{0., 1.}, {1., 2.}, {1., 3.}, {2., 0.}}),
        "Require:  std::adjacent_find\\(depthDose\\.begin\\(\\),depthDose\\.end\\(\\),");
}
