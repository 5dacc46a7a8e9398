// The Bragg-peak-position and energy-for-Bragg-peak-position calculators on the sample data: the
// treatment machine they read, a range shifter id the machine lacks, and the mapping of an
// effective energy to the nominal energy that is reported, at and beyond the ends of the set.
#include "ProtonPencilBeam/BraggPeakPositionForEnergyCalculator.h"
#include "ProtonPencilBeam/EnergyForBraggPeakPositionCalculator.h"
#include "PhantomRequests.h"
#include "numerics/tests/ExceptionText.h"

#include "radio_therapy/IddCurve.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using numerics_test::thrownText;
using phantom::Kind;

const std::vector<phantom::Layer> LAYERS = {{0, 120.0, true}, {1, 150.0, false}};
const std::vector<double> SPOT_XS = {-10.0, 0.0, 10.0};

contract::BraggPeakPositionForEnergyRequest braggPeakRequest()
{
    return phantom::braggPeakRequest(Kind::Heterogeneous, LAYERS, SPOT_XS, {10.0, 10.0});
}

contract::EnergyForBraggPeakPositionRequest energyRequest()
{
    return phantom::energyRequest(Kind::Heterogeneous, {{-10.0, -20.0, 0.0}, {10.0, 20.0, 5.0}, {0.0, 60.0, -5.0}});
}

// A second machine that the beam does not name: its IDD folder holds no curves and its range
// shifter and foci differ, so a calculation that read it would fail or give other results.
template <typename Request>
Request withSpareMachine(Request request, const TestFolder& folder, bool spareFirst)
{
    contract::ProtonTreatmentMachine spare = request.protontreatmentmachines(0);
    spare.set_treatmentmachineid("Spare");
    spare.set_iddlocation(folder.makeFolder("spare-idd"));
    spare.mutable_geometry()->set_xfocustoisocenter(1000.0);
    spare.mutable_geometry()->set_yfocustoisocenter(900.0);
    spare.mutable_rangeshifters(0)->set_thickness(80.0);
    *request.add_protontreatmentmachines() = spare;
    if (spareFirst)
        request.mutable_protontreatmentmachines()->SwapElements(0, 1);
    return request;
}

TEST(BraggPeakCalculators, TheMachineTheBeamNamesIsUsedWhereverItStands)
{
    TestFolder folder;
    const BraggPeakPositionForEnergyCalculator peaks;
    const EnergyForBraggPeakPositionCalculator energies;
    const std::string peaksAlone = peaks.calculate(braggPeakRequest())->SerializeAsString();
    const std::string energiesAlone = energies.calculate(energyRequest())->SerializeAsString();
    for (const bool spareFirst : {false, true}) {
        SCOPED_TRACE(spareFirst ? "spare machine first" : "spare machine second");
        EXPECT_EQ(peaks.calculate(withSpareMachine(braggPeakRequest(), folder, spareFirst))->SerializeAsString(),
                  peaksAlone);
        EXPECT_EQ(energies.calculate(withSpareMachine(energyRequest(), folder, spareFirst))->SerializeAsString(),
                  energiesAlone);
    }
}

// The range shifter of the first control point shortens its peaks; an id that names none of the
// machine's range shifters computes the control point as if it had no range shifter id at all.
TEST(BraggPeakCalculators, ARangeShifterIdTheMachineLacksMeansNoRangeShifter)
{
    const BraggPeakPositionForEnergyCalculator calculator;
    auto unknown = braggPeakRequest();
    unknown.mutable_ionbeam()->mutable_controlpoints(0)->set_rangeshifterid("RS2");
    auto none = braggPeakRequest();
    none.mutable_ionbeam()->mutable_controlpoints(0)->clear_rangeshifterid();

    const auto withShifter = calculator.calculate(braggPeakRequest());
    const auto withoutShifter = calculator.calculate(none);
    EXPECT_EQ(calculator.calculate(unknown)->SerializeAsString(), withoutShifter->SerializeAsString());
    const double shortened = withoutShifter->cpindexandpeakandtailpositions(0).peakandtailpositions(1).braggpeak().y() -
                             withShifter->cpindexandpeakandtailpositions(0).peakandtailpositions(1).braggpeak().y();
    EXPECT_GT(shortened, 40.0);
    // The second control point has no range shifter either way.
    EXPECT_EQ(withShifter->cpindexandpeakandtailpositions(1).SerializeAsString(),
              withoutShifter->cpindexandpeakandtailpositions(1).SerializeAsString());
}

TEST(BraggPeakCalculators, TheEnergySearchTakesExactlyOneControlPoint)
{
    const EnergyForBraggPeakPositionCalculator calculator;
    auto none = energyRequest();
    none.mutable_ionbeam()->clear_controlpoints();
    auto two = energyRequest();
    *two.mutable_ionbeam()->add_controlpoints() = two.ionbeam().controlpoints(0);
    for (const auto& request : {none, two}) {
        EXPECT_EQ(thrownText<std::invalid_argument>([&] { calculator.calculate(request); }),
                  "Zero or more than one controlpoints.");
    }
}

// Curves of nominal energies 72, 150 and 226 MeV whose effective energies are 70, 145 and
// 220 MeV: an effective energy inside maps through the curve built there, one beyond an end
// keeps its distance from that end.
TEST(NominalEnergyForEffectiveEnergy, InsideThroughTheCurveBeyondTheEndsShifted)
{
    const auto peaked = [](double peakDepth) {
        return std::vector<std::pair<double, double>>{
            {0., 1.}, {peakDepth - 10., 2.}, {peakDepth, 4.}, {peakDepth + 10., 0.}};
    };
    const radio_therapy::MeasuredIddSet set({radio_therapy::MeasuredIddCurve(peaked(40.), 72., 70.),
                                             radio_therapy::MeasuredIddCurve(peaked(150.), 150., 145.),
                                             radio_therapy::MeasuredIddCurve(peaked(300.), 226., 220.)});
    struct Case {
        double effective;
        double nominal;
    };
    const std::vector<Case> cases = {
        {230.0, 236.0},        {60.0, 62.0},    {70.0, 72.0},    {220.0, 226.0}, {145.0, 150.0},
        {107.5, 111.0},        {0.0, 2.0},
        // Within the set's tolerance beyond its ends: the end curve itself. A curve cannot be
        // built there, so the energy is taken at the end.
        {220.0 + 5e-11, 226.0}, {70.0 - 5e-11, 72.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.effective);
        EXPECT_NEAR(nominalEnergyForEffectiveEnergy(test.effective, set), test.nominal, 1e-9);
    }
}

}  // namespace
