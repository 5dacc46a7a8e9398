// The sample machine's measured depth-dose folder, read with the sample material data.
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"
#include "radio_therapy/MeasuredIddSet.h"

#include "physics/ICRU_Data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// PPB_SAMPLE_DATA_DIR is defined by the build. Every test reads the sample machine's folder and
// the material tables under it.
const std::string DATA = PPB_SAMPLE_DATA_DIR;

}  // namespace

TEST(SampleIddData, EveryCurveHasItsNominalEnergyAsEffectiveEnergy)
{
    const auto curves = JsonIntegralDepthDoseFolderReader(DATA + "/machines/SampleMachine", DATA + "/materials").read();
    // The loop below expects the 17 curves in rising nominal energy, from 70 MeV in steps of 10,
    // so the last is 230 MeV.
    ASSERT_EQ(curves.size(), 17u);
    double nominal = 70.;
    for (const auto& curve : curves) {
        EXPECT_EQ(curve.getNominalEnergy(), nominal);
        EXPECT_NEAR(curve.getEffectiveEnergy(), nominal, 1.) << nominal;
        nominal += 10.;
    }
}

TEST(SampleIddData, BraggPeaksFlattenAndFallOffMoreSlowlyWithEnergy)
{
    const radio_therapy::MeasuredIddSet set(
        JsonIntegralDepthDoseFolderReader(DATA + "/machines/SampleMachine", DATA + "/materials").read());
    // 4.5 is only the first upper bound. Each curve's peak-to-entrance ratio must fall below the
    // previous curve's ratio while staying above 3.
    double previousRatio = 4.5;
    double previousFalloff = 0.;
    // The loop stops at the first index for which getCurve gives nothing, so it visits the set's
    // curves from index 0 in order.
    for (std::int32_t i = 0; set.getCurve(i); ++i) {
        const auto measured = set.getCurve(i);
        SCOPED_TRACE(measured->getNominalEnergy());
        const double ratio = measured->getDose(measured->getBraggPeakDepth()) / measured->getDose(0.);
        EXPECT_LT(ratio, previousRatio);
        EXPECT_GT(ratio, 3.);
        // The falloff comes from a curve interpolated at the measured curve's effective energy,
        // not from the measured curve itself.
        const double falloff = radio_therapy::IddCurve(measured->getEffectiveEnergy(), set).getDistalFalloff();
        EXPECT_GT(falloff, previousFalloff);
        previousRatio = ratio;
        previousFalloff = falloff;
    }
}

TEST(SampleIddData, InterpolatedCurvesReachTheWaterRangeOfTheirEnergy)
{
    const radio_therapy::MeasuredIddSet set(
        JsonIntegralDepthDoseFolderReader(DATA + "/machines/SampleMachine", DATA + "/materials").read());
    const physics::ICRU_Data water(DATA + "/materials/PencilBeam/", "Water", 20000);
    const auto energies = set.getEffectiveEnergyInterval();
    // The energy steps by 2.5 MeV across the set's effective energy interval. The upper end is
    // tested only when a step lands on it exactly.
    for (double energy = energies.min(); energy <= energies.max(); energy += 2.5) {
        const radio_therapy::IddCurve curve(energy, set);
        // The water table's CSDA range over its density gives the range that each interpolated
        // curve's distal 80 % depth must match within 0.5.
        const double range = water.getCsdaRange(energy) / water.getDensity();
        EXPECT_NEAR(curve.get80PercentDepth(), range, 0.5) << energy;
        EXPECT_LT(curve.getBraggDepth(), curve.get80PercentDepth()) << energy;
    }
}
