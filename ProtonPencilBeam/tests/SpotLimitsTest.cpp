// What a dose run checks of each spot before the spot-dose file is opened, against the patient: the
// way through the air to the patient (along the spot's axis and its subspots'), and the aligned
// algorithm's layout. The aligned algorithm clears most spots by a bound of their grid, without
// laying them out; these tests hold that bound to the layout itself, over spots at the edges of what
// validation lets through (the densest patients, the widest moments, the farthest definition
// planes, every decomposition level, tiny and huge grids), each taken through the request's
// validation and the checks that come before the layout as a dose run takes it. Wherever the bound
// clears a spot, the spot's grid must fit; the tests ask more, that the bound is never below the
// cells of the layout, so that a spot on a small grid shows a fault that a spot on a grid near the
// limit would meet.
//
// PPB_LAYOUT_BOUND_CASES sets the number of random spots (by default a few hundred, for CI), and
// PPB_LAYOUT_BOUND_CASE lays out only the one of that number, to look at a failure again.
#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "SampleDoseRequests.h"
#include "numerics/tests/RandomDraw.h"

#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Cells = dose_calculation::ProtonSpotPencilBeamAligned::LayoutCells;
using dose_calculation::MAXIMUM_GRID_CELLS;

// A patient grid whose densities (g/cm3) follow a pattern over the voxel indices (i, j, k along
// DICOM x, y, z).
struct Patient {
    enum Pattern { Uniform, Slabs, Column, Body, Random };
    int n[3];
    double spacing;
    double first[3];
    Pattern pattern;
    int axis;           // Slabs, Column: the axis they run across or along
    double density[3];  // Uniform: [0]; Slabs: below cut[0], below cut[1], beyond; Column: around it,
                        // in it, in the slab at its end; Body: [1], in outside air
    int cut[2];         // Slabs: where the densities change; Column: its width, the slab's voxels
    int at[3];          // Column: a voxel it runs through; Random: at[0] seeds the voxels' draw

    // g/cm3: outside air (below 0.05 in the sample lookup), the thinnest lung, tissue, bone, and far
    // denser than any tissue, up to the densest value a float holds.
    static constexpr double DENSITIES[] = {0.0, 0.02, 0.05, 0.3, 1.0, 1.85, 20.0, 1e4, 3e38};

    double densityAt(int i, int j, int k) const
    {
        const int index[3] = {i, j, k};
        switch (pattern) {
        case Uniform:
            return density[0];
        case Slabs:
            return index[axis] < cut[0] ? density[0] : index[axis] < cut[1] ? density[1] : density[2];
        case Column: {
            if (index[axis] >= n[axis] - cut[1])
                return density[2];
            int farthest = 0;
            for (int a = 0; a < 3; ++a)
                if (a != axis)
                    farthest = std::max(farthest, std::abs(index[a] - at[a]));
            return farthest <= cut[0] ? density[1] : density[0];
        }
        case Body:
            return i == 0 || j == 0 || k == 0 || i == n[0] - 1 || j == n[1] - 1 || k == n[2] - 1 ? 0.0 : density[1];
        case Random:
            break;
        }
        std::mt19937_64 voxel(static_cast<std::uint64_t>(at[0]) ^ (static_cast<std::uint64_t>(i) * 73856093u) ^
                              (static_cast<std::uint64_t>(j) * 19349663u) ^ (static_cast<std::uint64_t>(k) * 83492791u));
        return DENSITIES[voxel() % std::size(DENSITIES)];
    }
};

struct Moments {
    double thetaSquared, radiusTheta, radiusSquare, plane;
};

struct RangeShifter {
    bool present;
    contract::RangeShifterMaterial material;
    double thickness, position;
};

// One spot of a dose request, with its patient, machine and settings.
struct Case {
    Patient patient;
    int level;
    bool halo;
    double focus[2];
    double energy;
    double isocentre[3];
    double gantry, couch;
    double spot[2];
    Moments x, y;
    RangeShifter rangeShifter;
};

// A beam stops within a voxel of the densest values, so they are drawn less often.
double randomDensity(numerics_test::RandomDraw& draw)
{
    return draw.chance(0.3) ? *(std::begin(Patient::DENSITIES) + draw.integer(0, std::size(Patient::DENSITIES) - 1))
                            : draw.pick({0.05, 0.3, 1.0, 1.0, 1.85, 20.0});
}

Patient randomPatient(numerics_test::RandomDraw& draw)
{
    Patient patient{};
    patient.spacing = draw.pick({0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0, 100.0, 1000.0});
    // Mostly small boxes, a long thin one now and then.
    const bool elongated = draw.chance(0.1);
    const int longAxis = draw.integer(0, 2);
    for (int a = 0; a < 3; ++a) {
        if (elongated)
            patient.n[a] = a == longAxis ? draw.integer(500, 4000) : draw.integer(1, 4);
        else
            patient.n[a] = draw.chance(0.1) ? 1 : draw.integer(1, 48);
        patient.first[a] = (draw.uniform(-0.5, 0.5) * patient.n[a] - 0.5 * (patient.n[a] - 1)) * patient.spacing;
    }
    patient.pattern = static_cast<Patient::Pattern>(draw.integer(0, 4));
    patient.axis = draw.integer(0, 2);
    for (double& density : patient.density)
        density = randomDensity(draw);
    const int length = patient.n[patient.axis];
    if (patient.pattern == Patient::Slabs) {
        const int a = draw.integer(0, length), b = draw.integer(0, length);
        patient.cut[0] = std::min(a, b);
        patient.cut[1] = std::max(a, b);
    } else if (patient.pattern == Patient::Column) {
        patient.cut[0] = draw.integer(0, 2);
        patient.cut[1] = draw.integer(0, length / 4);
    }
    for (int a = 0; a < 3; ++a)
        patient.at[a] = draw.integer(0, patient.n[a] - 1);
    if (patient.pattern == Patient::Random)
        patient.at[0] = draw.integer(0, 1 << 30);
    return patient;
}

Moments randomMoments(numerics_test::RandomDraw& draw, double plane)
{
    const double radiusSquare = draw.chance(0.1) ? draw.pick({1e-8, 1e10}) : draw.logUniform(1e-4, 1e6);
    const double thetaSquared = draw.chance(0.4) ? draw.pick({0.0, 0.01}) : draw.logUniform(1e-9, 1e-2);
    const double correlation = draw.chance(0.4) ? draw.pick({-1.0, 0.0, 1.0}) : draw.uniform(-1.0, 1.0);
    return {thetaSquared, correlation * std::sqrt(radiusSquare * thetaSquared), radiusSquare, plane};
}

// A spot near the patient for the most part.
Case randomCase(numerics_test::RandomDraw& draw)
{
    Case c{};
    c.patient = randomPatient(draw);
    const Patient& patient = c.patient;
    c.level = draw.integer(0, 5);
    c.halo = draw.chance(0.5);
    for (double& focus : c.focus)
        focus = draw.pick({1e9, 2000.0, draw.uniform(300, 5000), draw.uniform(10, 300)});
    c.energy = draw.pick({70.0, 230.0, draw.uniform(70.0, 230.0)});
    for (int a = 0; a < 3; ++a)
        c.isocentre[a] = patient.first[a] + draw.uniform(-0.2, 1.2) * (patient.n[a] - 1) * patient.spacing;
    c.gantry = draw.pick({0.0, 90.0, 180.0, 45.0, draw.uniform(0.0, 360.0)});
    c.couch = draw.pick({0.0, 90.0, draw.uniform(0.0, 360.0)});
    const double widest = patient.spacing * std::max({patient.n[0], patient.n[1], patient.n[2]});
    const double narrowest = patient.spacing * std::min({patient.n[0], patient.n[1], patient.n[2]});
    for (int a = 0; a < 2; ++a) {
        const double across = draw.uniform(-0.6, 0.6) * (draw.chance(0.8) ? narrowest : widest);
        c.spot[a] = draw.chance(0.05) ? draw.pick({-1.0, 1.0}) * c.focus[a]
                                      : std::max(-c.focus[a], std::min(c.focus[a], across));
    }
    const double plane = draw.chance(0.1) ? draw.pick({-1e4, draw.uniform(-1e4, 0.0)})
                                          : draw.pick({1e4, draw.uniform(0.0, 1e4), draw.uniform(0.0, 2.0 * widest)});
    c.x = randomMoments(draw, plane);
    c.y = randomMoments(draw, draw.chance(0.7) ? plane : draw.uniform(-1e4, 1e4));
    const double lowestPlane = std::min(c.x.plane, c.y.plane);
    if (lowestPlane >= 0.0 && draw.chance(0.4)) {
        c.rangeShifter.present = true;
        c.rangeShifter.material = draw.chance(0.5) ? contract::PMMA : contract::LEXAN;
        c.rangeShifter.thickness = draw.chance(0.05) ? 1e6 : draw.logUniform(0.1, 600.0);
        c.rangeShifter.position = draw.chance(0.3) ? lowestPlane : draw.uniform(0.0, std::min(lowestPlane, 1e4));
    }
    return c;
}

void fillMoments(contract::FermiEygesMoments* message, const Moments& moments)
{
    message->set_thetasquared(moments.thetaSquared);
    message->set_radiustheta(moments.radiusTheta);
    message->set_radiussquare(moments.radiusSquare);
    message->set_definitionplane(moments.plane);
}

contract::ProtonPencilBeamDoseRequest requestOf(const Case& c)
{
    auto request = validPencilBeamRequest(sampleDataFiles());
    auto* settings = request.mutable_protonpencilbeamsettings();
    settings->mutable_spotdecomposition()->mutable_manualprecision()->set_value(c.level);
    settings->set_applynuclearscatteringcorrection(c.halo);

    const Patient& patient = c.patient;
    auto* discrete = request.mutable_patientmaterialmodel()->mutable_discretepatientmaterialmodel();
    auto* grid = discrete->mutable_uniformpointgrid();
    setTriplet(grid->mutable_firstpoint(), patient.first[0], patient.first[1], patient.first[2]);
    setTriplet(grid->mutable_gridsize(), patient.n[0], patient.n[1], patient.n[2]);
    setTriplet(grid->mutable_gridspacing(), patient.spacing, patient.spacing, patient.spacing);
    setTriplet(grid->mutable_gridstride(), 1, patient.n[0], patient.n[0] * patient.n[1]);
    auto* values = discrete->mutable_continuousmediaindices()->mutable_value();
    values->Clear();
    values->Reserve(patient.n[0] * patient.n[1] * patient.n[2]);
    for (int i = 0; i < patient.n[0]; ++i)
        for (int j = 0; j < patient.n[1]; ++j)
            for (int k = 0; k < patient.n[2]; ++k)
                values->Add(static_cast<float>(patient.densityAt(i, j, k)));

    auto* machine = request.mutable_protontreatmentmachines(0);
    machine->mutable_geometry()->set_xfocustoisocenter(c.focus[0]);
    machine->mutable_geometry()->set_yfocustoisocenter(c.focus[1]);
    auto* rangeShifter = machine->mutable_rangeshifters(0);
    rangeShifter->set_materialid(c.rangeShifter.material);
    rangeShifter->set_thickness(c.rangeShifter.thickness);
    rangeShifter->set_position(c.rangeShifter.position);

    auto* controlPoint = request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
    controlPoint->set_nominalbeamenergy(c.energy);
    setTriplet(controlPoint->mutable_isocenterposition(), c.isocentre[0], c.isocentre[1], c.isocentre[2]);
    controlPoint->set_gantryangle(c.gantry);
    controlPoint->set_patientsupportangle(c.couch);
    if (!c.rangeShifter.present)
        controlPoint->clear_rangeshifterid();
    auto* spot = controlPoint->mutable_scanspotpositions(0);
    spot->set_x(c.spot[0]);
    spot->set_y(c.spot[1]);
    fillMoments(spot->mutable_fermieygesmomentsx(), c.x);
    fillMoments(spot->mutable_fermieygesmomentsy(), c.y);
    return request;
}

// The case as the initializer of a Case, so that a failure can join the table of cases kept.
std::string describe(const Case& c)
{
    std::ostringstream text;
    text.precision(17);
    const Patient& p = c.patient;
    const auto moments = [&text](const Moments& m) {
        text << "{" << m.thetaSquared << ", " << m.radiusTheta << ", " << m.radiusSquare << ", " << m.plane << "}";
    };
    text << "{{{" << p.n[0] << ", " << p.n[1] << ", " << p.n[2] << "}, " << p.spacing << ", {" << p.first[0] << ", "
         << p.first[1] << ", " << p.first[2] << "}, static_cast<Patient::Pattern>(" << p.pattern << "), " << p.axis
         << ", {" << p.density[0] << ", " << p.density[1] << ", " << p.density[2] << "}, {" << p.cut[0] << ", "
         << p.cut[1] << "}, {" << p.at[0] << ", " << p.at[1] << ", " << p.at[2] << "}}, " << c.level << ", "
         << c.halo << ", {" << c.focus[0] << ", " << c.focus[1] << "}, " << c.energy << ", {" << c.isocentre[0] << ", "
         << c.isocentre[1] << ", " << c.isocentre[2] << "}, " << c.gantry << ", " << c.couch << ", {" << c.spot[0]
         << ", " << c.spot[1] << "}, ";
    moments(c.x);
    text << ", ";
    moments(c.y);
    text << ", {" << c.rangeShifter.present << ", static_cast<contract::RangeShifterMaterial>("
         << c.rangeShifter.material << "), " << c.rangeShifter.thickness << ", " << c.rangeShifter.position << "}}";
    return text.str();
}

// The sample data, read once.
struct SampleData {
    ProtonPencilBeamConverter converter;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> table =
        converter.createMaterialPropertiesTable(sampleDataFiles().materialDataLocation);
    radio_therapy::MeasuredIddSet iddSet =
        converter.createMeasuredIddSet(sampleDataFiles().iddLocation, sampleDataFiles().materialDataLocation);
};

SampleData& sampleData()
{
    static SampleData data;
    return data;
}

enum class Outcome { RefusedByValidation, RefusedBeforeTheLayout, Weighed };

std::ostream& operator<<(std::ostream& out, Outcome outcome)
{
    return out << (outcome == Outcome::RefusedByValidation      ? "refused by validation"
                   : outcome == Outcome::RefusedBeforeTheLayout ? "refused before the layout"
                                                                : "weighed");
}

// The request as a dose run takes it up to the layout of its spot (validation, the depth-dose curve
// and the halo model's limit, the spot's way to the patient and its range shifter), and then what
// the layout weighs; refusal, where given, receives the text of a refusal.
Outcome weigh(const Case& c, Cells& cells, std::string* refusal = nullptr)
{
    const contract::ProtonPencilBeamDoseRequest request = requestOf(c);
    try {
        ProtonPencilBeamDoseRequestValidator().validate(request);
    } catch (const validation_error&) {
        return Outcome::RefusedByValidation;
    }
    SampleData& data = sampleData();
    const auto& controlPoint = request.ionradiationset().ionbeams(0).controlpoints(0);
    const auto& scanSpot = controlPoint.scanspotpositions(0);
    const auto& machine = request.protontreatmentmachines(0);
    const radio_therapy::PatientModel patient =
        data.converter.createPatientModel(request.patientmaterialmodel(), data.table);
    const auto curve = data.converter.createIddCurve(controlPoint, data.iddSet);
    const auto rangeShifter = controlPoint.has_rangeshifterid()
                                  ? data.converter.createRangeShifter(machine, controlPoint.rangeshifterid(), *data.table)
                                  : nullptr;
    const auto spot = data.converter.createProtonSpotData(controlPoint, scanSpot, machine, curve, *data.table, 0.0);
    try {
        checkHaloModelLimits(controlPoint, curve->getBraggDepth(), c.halo || radio_therapy::isPresent(rangeShifter));
        checkPathToPatient(patient, *spot, c.level, controlPoint, scanSpot);
        if (radio_therapy::isPresent(rangeShifter))
            checkRangeShifterBeforePatient(patient, *spot, c.level, *rangeShifter, controlPoint, scanSpot);
    } catch (const validation_error& error) {
        if (refusal != nullptr)
            *refusal = error.what();
        return Outcome::RefusedBeforeTheLayout;
    }
    static const dose_calculation::ProtonSpotPencilBeamAligned aligned(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
    cells = aligned.layoutCells(std::make_shared<dose_calculation::ProtonPencilBeamSettings>(c.halo, true, c.level),
                                *spot, patient);
    return Outcome::Weighed;
}

int environmentNumber(const char* name, int otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : otherwise;
}

}  // namespace

TEST(AlignedLayoutBound, TheBoundOfRandomSpotsIsNeverBelowTheirLayout)
{
    numerics_test::RandomDraw draw(20261215);
    const int count = environmentNumber("PPB_LAYOUT_BOUND_CASES", 400);
    const int only = environmentNumber("PPB_LAYOUT_BOUND_CASE", -1);
    int refusedByValidation = 0, refusedBeforeTheLayout = 0, depositNothing = 0, weighed = 0;
    int cleared = 0, tooLarge = 0, below = 0;
    for (int n = 0; n < count; ++n) {
        const Case c = randomCase(draw);
        if (only >= 0 && n != only)
            continue;
        Cells cells{};
        switch (weigh(c, cells)) {
        case Outcome::RefusedByValidation:
            ++refusedByValidation;
            continue;
        case Outcome::RefusedBeforeTheLayout:
            ++refusedBeforeTheLayout;
            continue;
        case Outcome::Weighed:
            break;
        }
        if (cells.laidOut == 0.0) {
            ++depositNothing;
            continue;
        }
        ++weighed;
        cleared += cells.bound <= MAXIMUM_GRID_CELLS;
        tooLarge += cells.laidOut > MAXIMUM_GRID_CELLS;
        if (!(cells.laidOut <= cells.bound) && ++below <= 5)
            ADD_FAILURE() << "random spot " << n << ": laid out " << cells.laidOut << " cells, bound " << cells.bound
                          << "\n  " << describe(c);
    }
    std::cout << count << " random spots: " << refusedByValidation << " refused by validation, "
              << refusedBeforeTheLayout << " refused before the layout, " << depositNothing
              << " depositing nothing, " << weighed << " laid out (" << cleared << " cleared by the bound, "
              << tooLarge << " too large for the aligned grid); " << below << " bounds below the layout\n";
    EXPECT_EQ(0, below);
    if (only < 0) {
        // The draw reaches every outcome.
        EXPECT_GT(weighed, count / 5);
        EXPECT_GT(cleared, 0);
        EXPECT_GT(tooLarge, 0);
        EXPECT_GT(refusedBeforeTheLayout, 0);
        EXPECT_GT(depositNothing, 0);
    }
}

namespace {

using Pattern = Patient::Pattern;
constexpr auto PMMA = contract::PMMA;
constexpr RangeShifter NO_RANGE_SHIFTER{false, PMMA, 0.0, 0.0};

// Random spots whose bound was below their layout, kept with what they show.
const Case KEPT[] = {
    // Moments 99 mm beyond the isocentre, in metre voxels: the grid's planes lie up to 14 m before
    // the moments' plane, farther than its far side lies behind it.
    {{{40, 6, 17}, 1000, {-4239.867403717355, -1682.3009648099021, -5661.4046105126363}, Pattern::Slabs, 2,
      {0.05, 0.0, 20.0}, {5, 11}, {0, 0, 0}},
     5, true, {1e9, 2000}, 70, {6160.4815132567383, -479.25413936441396, 10368.638581524174}, 90, 0,
     {617.98272427356653, 2000},
     {5.2813228818004465e-05, -0.77823195537721523, 11467.675616980543, -99.480902026272815},
     {0.01, -16.682933786610548, 27832.027972843171, -99.480902026272815}, NO_RANGE_SHIFTER},
    // Moments given 8.8 m apart, the Y record converging: the decomposition sets the subspots on
    // the X record's plane, turned as the Y record's correlation asks, and at the patient they lie
    // ten of the spot's widths from its axis. The spot laid out whole has no offsets to show it.
    {{{39, 40, 31}, 3, {-45.370423399794696, -35.380100646227326, -24.740369077108337}, Pattern::Uniform, 0,
      {0.3, 0.3, 0.3}, {0, 0}, {0, 0, 0}},
     2, false, {2000, 2000}, 70, {67.268638503810735, 16.843701160826804, 76.223249053437797}, 0, 90,
     {21.077098578045931, -21.165672526457577},
     {8.6049156140763603e-09, -9.2352967464335243e-06, 0.092432036273284293, -9682.9987269906578},
     {9.9056624323405902e-05, -0.00018758436999678034, 0.00035523011315432537, -901.54903188011485},
     NO_RANGE_SHIFTER},
    // 10 m of the thinnest lung along the beam.
    {{{3243, 2, 4}, 3, {-1913.2597483552127, -1.7215187109418655, -0.17682923579832099}, Pattern::Uniform, 0,
      {0.05, 0.05, 0.05}, {0, 0}, {0, 0, 0}},
     2, true, {2000, 2000}, 70, {6254.4776001497912, -0.12063236569518598, 4.5099316845431128}, 31.439165154278502,
     90, {-0.76952304543855532, -1.271176582788077},
     {3.2511898696465592e-06, 0.00027332528287211434, 0.062353894872145238, 10000},
     {0.01, 0.0084937758174626413, 0.0072144227637313159, 705.56069745984314}, NO_RANGE_SHIFTER},
    // A column of water in outside air: the spot's axis and its subspots' cross different matter.
    {{{14, 33, 2}, 100, {-1079.4111453978417, -2186.3151016829324, 37.156817766410867}, Pattern::Column, 0,
      {0.0, 1.0, 1.0}, {2, 2}, {7, 1, 0}},
     2, false, {3012.851361062309, 1e9}, 210.18956165995769,
     {-318.58568850792381, 474.78805631322439, 19.704345717921534}, 180, 173.10890883959263,
     {118.71227097452149, 42.294213495644037}, {0.01, 2.7586189213662458, 760.99783533198683, -2595.0410023505474},
     {0.0005246845824315202, 0.0083624912029400048, 0.16912466741248308, -3438.5302334468452}, NO_RANGE_SHIFTER},
    // Metre voxels of water, the beam turned 45 degrees.
    {{{1, 17, 13}, 1000, {-103.13261961158548, -14937.094344842144, -4141.7137886203473}, Pattern::Uniform, 2,
      {1.0, 1.85, 0.05}, {0, 0}, {0, 4, 2}},
     2, true, {3363.7008122202938, 3300.9510278532762}, 230, {-103.13261961158548, 3083.3063049133834, 5894.177458376882},
     45, 90, {421.96804678499456, 330.28280135982646}, {0, 0, 0.35079315975480307, 2840.718376631175},
     {0.01, -0.001720114761895973, 0.00031638840741870844, 2840.718376631175}, NO_RANGE_SHIFTER},
};

// A column of bone one voxel wide along the beam through 2 m of outside air, water at the far end,
// on 1 mm voxels: the spot's axis runs down the column, where the beam stops within 6 cm, and its
// subspots pass beside it and reach the water 2 m on, as wide by then as 0.1 rad of angular spread
// makes them. The spot laid out whole fits with room to spare; its subspots do not fit.
const Case BONE_COLUMN_IN_AIR = {
    {{11, 2000, 11}, 1.0, {-5.0, -999.5, -5.0}, Pattern::Column, 1, {0.0, 1.85, 1.0}, {0, 10}, {5, 0, 5}},
    2, false, {1e9, 1e9}, 120, {0.0, 0.0, 0.0}, 0, 0, {0.0, 0.0},
    {0.01, 0.0, 9.0, 1001.0}, {0.01, 0.0, 9.0, 1001.0}, NO_RANGE_SHIFTER};

}  // namespace

TEST(AlignedLayoutBound, TheBoundOfKeptSpotsIsNotBelowTheirLayout)
{
    for (const Case& c : KEPT) {
        SCOPED_TRACE(describe(c));
        Cells cells{};
        ASSERT_EQ(Outcome::Weighed, weigh(c, cells));
        EXPECT_GT(cells.laidOut, 0.0);
        EXPECT_LE(cells.laidOut, cells.bound);
    }
}

TEST(AlignedLayoutBound, ASpotWhoseSubspotsPassBesideADenseColumnIsLaidOutAndDoesNotFit)
{
    Cells cells{};
    ASSERT_EQ(Outcome::Weighed, weigh(BONE_COLUMN_IN_AIR, cells));
    EXPECT_GT(cells.bound, MAXIMUM_GRID_CELLS);
    EXPECT_GT(cells.laidOut, MAXIMUM_GRID_CELLS);
}

// The transport carries each subspot from where its own axis crosses the X moments' plane to where
// it enters the patient, through the air between. A spot 35 mm beside a water box 30 m beyond the
// isocentre misses it with its central axis, and reaches it with its subspots at level 2; the
// standard names computed it with exit 0, and 1 km beyond they computed doses a hundredth as high.
TEST(PathToPatient, ASpotIsHeldToItAlongItsSubspotsAsAlongItsAxis)
{
    const auto beside = [](double isocentreY, int level, double spotX) {
        Case c{{{31, 100, 31}, 2.0, {-30.0, -99.0, -30.0}, Pattern::Uniform, 0, {1.0, 1.0, 1.0}, {0, 0}, {0, 0, 0}},
               level, false, {1e9, 1e9}, 100, {0.0, isocentreY, 0.0}, 0, 0, {spotX, 0.0},
               {1e-6, 0.0, 9.3, 300.0}, {1e-6, 0.0, 9.3, 300.0}, NO_RANGE_SHIFTER};
        return c;
    };
    const std::string carried =
        ": a spot is carried through at most 20000 mm of air and range shifter before it enters the patient.";
    const struct {
        const char* name;
        Case spot;
        std::string refusal;  // empty where the spot is laid out
        bool deposits;        // where it is laid out
    } cases[] = {
        {"subspots 30 m on", beside(-3e4, 2, 35.0),
         "Request control point 0 scan spot 0 enters the patient 30200.000 mm beyond the plane of its Fermi/Eyges "
         "moments off its central axis, along a subspot of decomposition level 2" + carried, false},
        {"subspots 1 km on", beside(-1e6, 2, 35.0),
         "Request control point 0 scan spot 0 enters the patient 1000200.000 mm beyond the plane of its Fermi/Eyges "
         "moments off its central axis, along a subspot of decomposition level 2" + carried, false},
        {"the axis 30 m on", beside(-3e4, 2, 0.0),
         "Request control point 0 scan spot 0 enters the patient 30200.000 mm beyond the plane of its Fermi/Eyges "
         "moments" + carried, false},
        {"no subspots at level 0", beside(-3e4, 0, 35.0), "", false},
        {"subspots 19 m on", beside(-1.9e4, 2, 35.0), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cells cells{};
        std::string refusal;
        const Outcome outcome = weigh(c.spot, cells, &refusal);
        EXPECT_EQ(c.refusal.empty() ? Outcome::Weighed : Outcome::RefusedBeforeTheLayout, outcome);
        EXPECT_EQ(c.refusal, refusal);
        EXPECT_EQ(c.deposits, cells.laidOut > 0.0);
    }
}
