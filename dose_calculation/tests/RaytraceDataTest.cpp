#include "dose_calculation/RaytraceData.h"

#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/RayProperties.h"
#include "dose_calculation/ResampleIdd.h"
#include "SampleData.h"

#include <gtest/gtest.h>

#include <cmath>

using dose_calculation::RaytraceData;
using dose_calculation_test::box;
using dose_calculation_test::gantryMoments;
using dose_calculation_test::geometry;
using numerics::Point3D;
using numerics::Shape3D;

namespace {

const auto X = gantryMoments(2e-5, 0.01, 9.0, 500.0);
const auto Y = gantryMoments(3e-5, -0.012, 16.0, 500.0);

// 100 mm of water around the isocentre on a 2 mm grid: the central axis enters at line
// parameter 1750.
const radio_therapy::PatientModel& waterBox()
{
    static const auto patient = box(Point3D(-50, -50, -50), 2.0, Shape3D(50, 50, 50));
    return patient;
}

}  // namespace

TEST(RaytraceData, SubspotMissingThePatientIsInvalid)
{
    const auto shifter = dose_calculation_test::rangeShifter(20.0, 400.0);
    const auto subspot =
        dose_calculation_test::subspot(X, Y, dose_calculation_test::sampleCurve(100.0), geometry(500.0, 0.0), shifter);
    const RaytraceData data(subspot, waterBox(), true);
    EXPECT_FALSE(data.isValid());
    EXPECT_FALSE(data.spotDataAtPatientSurface());
    EXPECT_FALSE(data.iddSpline());
    EXPECT_FALSE(data.gaussianMSWidthSpline());
    EXPECT_FALSE(data.nuclear());
    EXPECT_EQ(shifter->waterEqThickness(), -1.0);
}

TEST(RaytraceData, ThroughAWaterBox)
{
    // 100 MeV stops at about 77 mm, inside the box.
    const auto curve = dose_calculation_test::sampleCurve(100.0);
    const auto subspot = dose_calculation_test::subspot(X, Y, curve, geometry());
    const RaytraceData data(subspot, waterBox(), true);
    ASSERT_TRUE(data.isValid());
    EXPECT_NEAR(data.spotDataAtPatientSurface()->m_FEMomentsX.m_definitionPlane, 1750.0, 1e-9);

    // The parts are those of the ray, its properties at the curve's effective energy and the
    // curve's Bragg-peak depth.
    const auto ray = *waterBox().rayTrace(geometry().subSpotAxisInPatientSystem());
    const auto properties = *dose_calculation::getPropertiesAlongRay(curve->getEffectiveEnergy(), ray, 0.0);
    const double g = curve->getBraggDepth();
    EXPECT_EQ(data.iddSpline()->coefficients(),
              dose_calculation::resampleIdd(properties.waterEquivalentDepths, curve, 1).coefficients());
    EXPECT_EQ(data.gaussianMSWidthSpline()->coefficients(),
              dose_calculation::multipleScatteringSigmaSpline(properties.energies, properties.waterEquivalentDepths,
                                                              ray, g, 1)
                  .coefficients());
    const dose_calculation::NuclearInteraction nuclear(g, properties.waterEquivalentDepths, boost::none, boost::none, 1,
                                                       true);
    EXPECT_EQ(data.nuclear()->sigmaSpline()->coefficients(), nuclear.sigmaSpline()->coefficients());
    EXPECT_EQ(data.nuclear()->weightSpline()->coefficients(), nuclear.weightSpline()->coefficients());
    EXPECT_EQ(data.nuclear()->rangeShifterWeight(1760.0), 0.0);

    // In water the dose peaks at the Bragg depth below the surface; the width grows from 0 and
    // stops growing near the peak.
    EXPECT_NEAR(data.iddSpline()->maxElementPosition() - 1750.0, g, 1.0);
    const auto& ms = *data.gaussianMSWidthSpline();
    EXPECT_EQ(ms(1750.0), 0.0);
    EXPECT_GT(ms(1760.0), 0.0);
    EXPECT_GT(ms(1790.0), ms(1760.0));
    EXPECT_EQ(ms(1830.0), ms(1845.0));
}

TEST(RaytraceData, RangeShifterOffsetsTheDepthsAndFeedsTheHaloModel)
{
    const auto curve = dose_calculation_test::sampleCurve(100.0);
    const auto shifter = dose_calculation_test::rangeShifter(20.0, 400.0);
    const RaytraceData data(dose_calculation_test::subspot(X, Y, curve, geometry(), shifter), waterBox(), true);
    ASSERT_TRUE(data.isValid());
    const double t = shifter->waterEqThickness();
    EXPECT_GT(t, 20.0);
    EXPECT_DOUBLE_EQ(shifter->airGap(), 1750.0 - 1420.0);
    // The first sample lies the slab's thickness plus half a cell deep; the slab's halo share there
    // is the slab's part of that depth.
    EXPECT_DOUBLE_EQ(data.nuclear()->rangeShifterWeight(1750.125), t / (t + 0.125));
    EXPECT_GT(data.nuclear()->rangeShifterSigmaScaling(1750.125), 1.0);
    // The peak moves upstream by the slab's water-equivalent thickness.
    EXPECT_NEAR(data.iddSpline()->maxElementPosition() - 1750.0, curve->getBraggDepth() - t, 1.0);
}

TEST(RaytraceData, RayThroughASingleCellIsInvalid)
{
    // A slanted subspot axis that clips the edge of a water box over 0.2 mm: the ray trace gives
    // one cell, whose one-sample splines used to fail a check.
    const auto setup = geometry(1000.0, 0.0);
    const auto& axis = setup.subSpotAxisInPatientSystem();
    const Point3D q = axis.pointAt(1800.0);
    const auto& d = axis.direction();
    ASSERT_LT(d.z(), 0.0);
    const double inside = 0.2 * std::abs(d.x());  // lateral distance to the side face at the top face
    const double x0 = d.x() > 0 ? q.x() + inside - 10.0 : q.x() - inside;
    const auto patient = box(Point3D(x0, q.y() - 5.0, q.z() - 10.0), 2.0, Shape3D(5, 5, 5));
    const auto ray = patient.rayTrace(axis);
    ASSERT_TRUE(ray);
    ASSERT_EQ(ray->intervalGrid().size(), 1);

    const auto subspot = dose_calculation_test::subspot(X, Y, dose_calculation_test::sampleCurve(100.0), setup);
    const RaytraceData data(subspot, patient, true);
    EXPECT_FALSE(data.isValid());
    EXPECT_FALSE(data.spotDataAtPatientSurface());
    EXPECT_FALSE(data.nuclear());
}
