// Each validator against one valid request and a table of single mutations, one per rule, each
// refused with its exact message.
#include "ProtonPencilBeam/AirScatteringRequestValidator.h"
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "ValidRequests.h"
#include "platform/EscapedText.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <type_traits>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Checks each request validator of the proton pencil beam engine. For every request kind it copies
// one valid request, changes the copy in one place per table row, and requires either acceptance
// or the exact refusal text the row names. Helpers such as beamOf, controlPoint, machine, patient
// and spot reach into the protobuf requests, so one mutation lambda serves several request kinds.
// spareMachine and namedSecondMachine add a copied machine to show which limits bind only the
// machine the beam names. Rows that break two fields at once show which check comes first, so each
// table follows its validator's order.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Positive infinity; rows negate it as -Inf where the sign matters to a bound, as with a radius
// square or an isocenter coordinate.
constexpr double Inf = std::numeric_limits<double>::infinity();

// One table row: a change made to a fresh copy of the valid request, and the outcome that change
// must lead to. Any message text must equal what() character for character, because expectOutcomes
// compares them with EXPECT_STREQ.
template <typename Request>
struct Mutation {
    const char* message;  // the expected refusal, or nullptr when the request must pass
    // Receives the request by reference and changes it in place. It may change several fields,
    // which shows which of two checks the validator reaches first.
    std::function<void(Request&)> mutate;
};

// Runs a default-constructed Validator on the valid request, which must pass, and then on one copy
// per row, so a row's changes never carry into the next. Only validation_error is caught; any
// other exception leaves the function and fails the test. An unexpected refusal trips ASSERT_NE,
// which returns from this function and skips the rows after it. An unexpected acceptance only
// records a failure, and the loop goes on.
template <typename Validator, typename Request>
void expectOutcomes(const Request& valid, const std::vector<Mutation<Request>>& table)
{
    // validate must be a const member for this to compile, and one validator instance serves every
    // row of the table.
    const Validator validator;
    // If the unchanged request were refused, every accepting row would fail with the same text;
    // this check points at the base request itself.
    EXPECT_NO_THROW(validator.validate(valid));
    for (std::size_t row = 0; row < table.size(); ++row) {
        const auto& mutation = table[row];
        // The trace gives the row's index and expected text, so a failure among dozens of rows
        // with repeated messages points at one row. Accepting rows show as 'accepted'.
        SCOPED_TRACE("row " + std::to_string(row) + ": " + (mutation.message ? mutation.message : "accepted"));
        Request request = valid;
        mutation.mutate(request);
        try {
            validator.validate(request);
            // Reached only when validate returned, which is right only for rows whose message is
            // nullptr.
            EXPECT_EQ(mutation.message, nullptr) << "accepted";
        } catch (const validation_error& error) {
            // ASSERT stops here, so EXPECT_STREQ never reads a null message. The refusal text is
            // printed to show what the validator reported instead.
            ASSERT_NE(mutation.message, nullptr) << "refused with: " << error.what();
            EXPECT_STREQ(error.what(), mutation.message);
        }
    }
}

using PencilBeamRequest = contract::ProtonPencilBeamDoseRequest;

// Protobuf's mutable_ accessors create a singular sub-message when it is absent, so this helper
// and the other singular helpers reach an object even after a row has cleared that part.
contract::ProtonPencilBeamSettings& settings(PencilBeamRequest& r) { return *r.mutable_protonpencilbeamsettings(); }
// The first beam of the radiation set. The pencil-beam validator refuses a set with more than one
// beam, so index 0 is the only beam a valid request holds.
contract::IonBeam& beam(PencilBeamRequest& r) { return *r.mutable_ionradiationset()->mutable_ionbeams(0); }
// The beamOf overloads give controlPoint and namedSecondMachine one name for the beam across
// request kinds. The dose request keeps its beam inside the radiation set; the two Bragg-peak
// requests hold a single ion beam directly.
contract::IonBeam& beamOf(PencilBeamRequest& r) { return beam(r); }
contract::IonBeam& beamOf(contract::BraggPeakPositionForEnergyRequest& r) { return *r.mutable_ionbeam(); }
contract::IonBeam& beamOf(contract::EnergyForBraggPeakPositionRequest& r) { return *r.mutable_ionbeam(); }
template <typename R>
contract::ControlPoint& controlPoint(R& r) { return *beamOf(r).mutable_controlpoints(0); }
template <typename R>
contract::ProtonTreatmentMachine& machine(R& r) { return *r.mutable_protontreatmentmachines(0); }
template <typename R>
contract::DiscretePatientMaterialModel& patient(R& r)
{
    return *r.mutable_patientmaterialmodel()->mutable_discretepatientmaterialmodel();
}
// For refusals whose text holds a path of the test folder, which a table of constant texts cannot.
template <typename Validator, typename Request>
void expectRefusal(const Request& request, const std::string& message)
{
    // Builds a fresh validator for each call. Unlike expectOutcomes, the expected text here is a
    // runtime string built from a folder path.
    try {
        Validator().validate(request);
        // Reached only when validate returns, which for this helper is always a failure.
        ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const validation_error& error) {
        // Compared as std::string, so the folder path inside the message must match in full.
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// A second machine that the beam does not name, whose values the calculation never reads.
template <typename R>
contract::ProtonTreatmentMachine& spareMachine(R& r)
{
    // Appends a copy of the first machine, so every field the checks need is already set and only
    // the id differs. Each call appends another machine, so a row that calls this twice gets two
    // spares.
    auto* spare = r.add_protontreatmentmachines();
    *spare = *r.mutable_protontreatmentmachines(0);
    // An id the beam does not use. Rows set values on this machine that only a check of every
    // machine, not just the named one, would refuse.
    spare->set_treatmentmachineid("Spare");
    return *spare;
}

// A spare machine with values that no calculation could take: focus distances of 0 and a range
// shifter far thicker than any slab the engine samples.
template <typename R>
void addUnusableSpareMachine(R& r)
{
    auto& spare = spareMachine(r);
    // The named machine refuses a focus distance of 0 as not 'a finite number above 0'. A spare
    // that passes with 0 shows that this range check skips machines the beam does not name.
    spare.mutable_geometry()->set_xfocustoisocenter(0.0);
    spare.mutable_geometry()->set_yfocustoisocenter(0.0);
    // The named machine refuses a thickness above 1000000 mm. This value is finite, so it still
    // passes the finiteness check that every machine is held to.
    spare.mutable_rangeshifters(0)->set_thickness(4.6e78);
}

// Every number of a treatment machine that its field checks compare is refused when it is not
// finite, on every machine of the request: the machine the beam names and a spare one alike.
template <typename R>
void appendNonFiniteMachineRows(std::vector<Mutation<R>>& table)
{
    // Five rows for each of NaN, Inf and -Inf, fifteen in all. Two rows break the named machine
    // and three break a spare. The spare rows are refused even though the beam never uses that
    // machine, unlike the range limits that addUnusableSpareMachine shows passing.
    for (const double value : {NaN, Inf, -Inf}) {
        // Each lambda captures value by copy, because the loop variable ends with its iteration
        // while the rows outlive it.
        const std::vector<Mutation<R>> rows = {
            {"Request proton treatment machine geometry source to isocenter is not a finite number.",
             [value](R& r) { machine(r).mutable_geometry()->set_sourcetoisocenter(value); }},
            {"Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.",
             [value](R& r) { spareMachine(r).mutable_geometry()->set_xfocustoisocenter(value); }},
            {"Request proton treatment machine geometry y focus to isocenter must be a finite number above 0.",
             [value](R& r) { spareMachine(r).mutable_geometry()->set_yfocustoisocenter(value); }},
            {"Request proton treatment machine range shifter thickness is not a finite number.",
             [value](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(value); }},
            {"Request proton treatment machine range shifter position is not a finite number.",
             [value](R& r) { spareMachine(r).mutable_rangeshifters(0)->set_position(value); }},
        };
        // Appended after the caller's rows, so each request kind runs the same fifteen rows
        // against its own validator. In the energy request, whose named machine takes a range
        // shifter thickness of 4.6e78, these rows still find a non-finite thickness refused.
        table.insert(table.end(), rows.begin(), rows.end());
    }
}

// Has the beam name a second machine, a copy of the first, and returns it.
template <typename R>
contract::ProtonTreatmentMachine& namedSecondMachine(R& r)
{
    // Built on spareMachine, so the copy starts with every field valid.
    auto& second = spareMachine(r);
    // Renamed and then named by the beam, so the copy becomes the machine whose limits apply. The
    // first machine stays in the request as one the beam does not name.
    second.set_treatmentmachineid("Gantry2");
    beamOf(r).set_treatmentmachineid("Gantry2");
    return second;
}

// The first scan spot of the first control point of the dose request. Bragg-peak rows reach spots
// through controlPoint, since this helper takes only the dose request.
contract::ScanSpotPosition& spot(PencilBeamRequest& r) { return *controlPoint(r).mutable_scanspotpositions(0); }
// The dose grid's own uniform grid, as opposed to the patient model's grid, which the same-grid
// flag reuses.
contract::UniformPointGrid& doseGrid(PencilBeamRequest& r) { return *r.mutable_dosegrid()->mutable_uniformpointgrid(); }

// The fixture gives each test a fresh folder, plus the files a valid request points at.
class RequestValidatorsTest : public ::testing::Test {
protected:
    // Declared before files because members are built in declaration order, and files is built
    // from folder.
    TestFolder folder;
    // Holds the paths the valid requests use, such as materialDataLocation, densityToMaterial and
    // iddLocation, which the path test later cuts with a NUL.
    RequestFiles files{folder};
};

// Walks the dose validator's checks in the order it makes them. First comes the presence of each
// part. Then come the fields of grid, beam, control point, spot, settings, patient model and
// machine. The limits on values the engine cannot take are tested only after all of these.
TEST_F(RequestValidatorsTest, PencilBeamRequestFieldsInOrder)
{
    // A regular file, used below as an IDD location that must be a folder.
    const std::string aFile = folder.writeFile("plain.txt", "x");
    // A folder, used below as the density reference that must be a regular file.
    const std::string densityAsFolder = folder.makeFolder("density-folder");
    using R = PencilBeamRequest;
    // The first row clears both the dose grid and the radiation set and is refused for the dose
    // grid, so the dose grid is checked before the radiation set.
    std::vector<Mutation<R>> table = {
        {"Request is missing dose grid definition.", [](R& r) { r.clear_dosegrid(); r.clear_ionradiationset(); }},
        {"Request is missing ion radiation set.", [](R& r) { r.clear_ionradiationset(); }},
        {"Request is missing a patient material model.", [](R& r) { r.clear_patientmaterialmodel(); }},
        {"Request is missing proton pencil beam settings.", [](R& r) { r.clear_protonpencilbeamsettings(); }},
        {"Request is missing treatment machine references.", [](R& r) { r.clear_protontreatmentmachines(); }},
        // dose grid
        {"Incorrectly defined dose grid, two definitions.",
         [](R& r) { r.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true); }},
        {"Incorrectly defined dose grid, no definition.", [](R& r) { r.mutable_dosegrid()->clear_uniformpointgrid(); }},
        {"Request missing uniform point grid first point.",
         [](R& r) {
             // With the flag set to false, the dose grid has one definition, so the 'no
             // definition' check passes. The validator then reads the empty uniform grid and
             // reports its first point missing.
             r.mutable_dosegrid()->clear_uniformpointgrid();
             r.mutable_dosegrid()->set_samegridaspatientmaterialmodel(false);
         }},
        {nullptr,
         [](R& r) {
             // With the uniform grid gone and the flag true, the dose grid is the patient model's
             // grid, which is a complete definition, so the request passes.
             r.mutable_dosegrid()->clear_uniformpointgrid();
             r.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
         }},
        {nullptr, [](R& r) { r.mutable_dosegrid()->set_samegridaspatientmaterialmodel(false); }},
        {"Request missing triplet value X.", [](R& r) { doseGrid(r).mutable_firstpoint()->clear_x(); }},
        {"Request missing triplet value Y.", [](R& r) { doseGrid(r).mutable_firstpoint()->clear_y(); }},
        {"Request missing triplet value Z.", [](R& r) { doseGrid(r).mutable_firstpoint()->clear_z(); }},
        {"Request missing uniform point grid size.", [](R& r) { doseGrid(r).clear_gridsize(); }},
        {"Request missing triplet value Y.", [](R& r) { doseGrid(r).mutable_gridsize()->clear_y(); }},
        {"Request missing uniform point grid spacing.", [](R& r) { doseGrid(r).clear_gridspacing(); }},
        {"Request missing triplet value Z.", [](R& r) { doseGrid(r).mutable_gridspacing()->clear_z(); }},
        {"Request missing uniform point grid stride.", [](R& r) { doseGrid(r).clear_gridstride(); }},
        {"Request missing triplet value X.", [](R& r) { doseGrid(r).mutable_gridstride()->clear_x(); }},
        // ion radiation set and beam
        {"Ion radiation set must have exactly one ion beam.",
         [](R& r) { r.mutable_ionradiationset()->add_ionbeams(); }},
        {"Ion radiation set missing primary dosimeter unit.",
         [](R& r) { r.mutable_ionradiationset()->clear_primarydosimeterunit(); }},
        {nullptr, [](R& r) { r.mutable_ionradiationset()->set_primarydosimeterunit(contract::NumberOfParticles); }},
        {"Ion beam missing beam number.", [](R& r) { beam(r).clear_beamnumber(); }},
        {"Ion beam missing treatment machine id.", [](R& r) { beam(r).clear_treatmentmachineid(); }},
        {"Ion beam missing radiation type.", [](R& r) { beam(r).clear_radiationtype(); }},
        {"Ion beam missing scan mode.", [](R& r) { beam(r).clear_scanmode(); }},
        {"Ion beam missing control points.", [](R& r) { beam(r).clear_controlpoints(); }},
        {"Only radiation type proton is supported by Proton Pencil Beam.",
         [](R& r) {
             // Carbon with scan mode None is refused for its radiation type, so the type is
             // checked before the scan mode; the next row shows None alone is refused too.
             beam(r).set_radiationtype(contract::Carbon);
             beam(r).set_scanmode(contract::None);
         }},
        {"Only standard pencil beam scanning mode is supported by Proton Pencil Beam.",
         [](R& r) { beam(r).set_scanmode(contract::None); }},
        {nullptr, [](R& r) { beam(r).set_treatmentmachineid("no such machine"); }},
        // control point
        {"Request missing control point index.", [](R& r) { controlPoint(r).clear_controlpointindex(); }},
        {"Request missing control point nominal beam energy.", [](R& r) { controlPoint(r).clear_nominalbeamenergy(); }},
        {"Request missing control point isocenter position.", [](R& r) { controlPoint(r).clear_isocenterposition(); }},
        {"Request missing triplet value Z.", [](R& r) { controlPoint(r).mutable_isocenterposition()->clear_z(); }},
        {"Request missing control point gantry angle.", [](R& r) { controlPoint(r).clear_gantryangle(); }},
        {"Request control point beam limiting angle must be 0.",
         [](R& r) { controlPoint(r).set_beamlimitingdeviceangle(1.0); }},
        {nullptr, [](R& r) { controlPoint(r).set_beamlimitingdeviceangle(0.0); }},
        {"Request missing control point patient support angle.",
         [](R& r) { controlPoint(r).clear_patientsupportangle(); }},
        {"Request missing control point table top.", [](R& r) { controlPoint(r).clear_tabletop(); }},
        {"Table top pitch angle must be 0.", [](R& r) { controlPoint(r).mutable_tabletop()->set_pitchangle(0.5); }},
        {nullptr, [](R& r) { controlPoint(r).mutable_tabletop()->set_pitchangle(0.0); }},
        {"Table top roll angle must be 0.", [](R& r) { controlPoint(r).mutable_tabletop()->set_rollangle(NaN); }},
        {"Table top vertical position must be 0.",
         [](R& r) { controlPoint(r).mutable_tabletop()->set_verticalposition(-1.0); }},
        {"Table top longitudinal position must be 0.",
         [](R& r) { controlPoint(r).mutable_tabletop()->set_longitudinalposition(2.0); }},
        {"Table top lateral position must be 0.",
         [](R& r) { controlPoint(r).mutable_tabletop()->set_lateralposition(3.0); }},
        {"Request missing control point scan spot positions.",
         [](R& r) { controlPoint(r).clear_scanspotpositions(); }},
        {"Request control point range shifter id is empty.", [](R& r) { controlPoint(r).set_rangeshifterid(""); }},
        {nullptr, [](R& r) { controlPoint(r).clear_rangeshifterid(); }},
        // scan spot and Fermi-Eyges moments
        {"Request missing scan spot position index.", [](R& r) { spot(r).clear_scanspotpositionindex(); }},
        {"Request missing scan spot position X.", [](R& r) { spot(r).clear_x(); }},
        {"Request missing scan spot position Y.", [](R& r) { spot(r).clear_y(); }},
        {"Request missing scan spot position Fermi/Eyges moments X.",
         [](R& r) { spot(r).clear_fermieygesmomentsx(); }},
        {"Request missing scan spot position Fermi/Eyges moments theta squared.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->clear_thetasquared(); }},
        {"Request missing scan spot position Fermi/Eyges moments radius theta.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->clear_radiustheta(); }},
        {"Request missing scan spot position Fermi/Eyges moments radius square or value is zero.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->set_radiussquare(0.0); }},
        {"Request missing scan spot position Fermi/Eyges moments definition plane.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->clear_definitionplane(); }},
        {"Request missing scan spot position Fermi/Eyges moments Y.",
         [](R& r) { spot(r).clear_fermieygesmomentsy(); }},
        {"Request missing scan spot position Fermi/Eyges moments radius square or value is zero.",
         [](R& r) { spot(r).mutable_fermieygesmomentsy()->clear_radiussquare(); }},
        {"Request missing scan spot position spot intensity.", [](R& r) { spot(r).clear_spotintensity(); }},
        // settings
        {"Proton pencil beam settings missing computational hardware parameter.",
         [](R& r) { settings(r).clear_computationalhardware(); }},
        {"Proton pencil beam settings missing ray tracing method parameter.",
         [](R& r) { settings(r).clear_raytracingmethod(); }},
        {"Proton pencil beam settings missing applynuclearscatteringcorrection parameter.",
         [](R& r) { settings(r).clear_applynuclearscatteringcorrection(); }},
        {nullptr, [](R& r) { settings(r).set_applynuclearscatteringcorrection(false); }},
        {"Proton pencil beam settings missing multiple scattering model parameter.",
         [](R& r) { settings(r).clear_multiplescatteringmodel(); }},
        {"Proton pencil beam settings missing subspotdecomposition parameter.",
         [](R& r) { settings(r).clear_spotdecomposition(); }},
        {"Proton pencil beam settings missing spot calculation bounding area parameter.",
         [](R& r) { settings(r).clear_spotcalculationboundingarea(); }},
        {"Proton pencil beam settings missing material data location parameter.",
         [](R& r) { settings(r).clear_materialdatalocation(); }},
        {"Proton pencil beam settings material data location parameter empty.",
         [](R& r) { settings(r).set_materialdatalocation(""); }},
        {nullptr, [](R& r) { settings(r).set_materialdatalocation("no/such/folder"); }},
        {"Proton pencil beam settings missing dosetowater parameter.",
         [](R& r) {
             // A missing dosetowater is reported although GPU hardware is also set, so presence
             // checks on the settings run before the hardware check.
             settings(r).clear_dosetowater();
             settings(r).set_computationalhardware(contract::GPU);
         }},
        {"Only CPU computational hardware is supported by Proton Pencil Beam.",
         [](R& r) { settings(r).set_computationalhardware(contract::GPU); }},
        {"Ray tracing method siddon not supported.",
         [](R& r) { settings(r).mutable_raytracingmethod()->mutable_siddon(); }},
        {"Ray tracing method missing uniform sampling definition.",
         [](R& r) { settings(r).mutable_raytracingmethod()->clear_uniformsampling(); }},
        {"Uniform sampling oversampling value not supported, decided in algorithm.",
         [](R& r) { settings(r).mutable_raytracingmethod()->mutable_uniformsampling()->set_oversampling(0); }},
        {"Multiple scattering model missing rossi multiple scattering model definition.",
         [](R& r) { settings(r).mutable_multiplescatteringmodel()->clear_rossimultiplescatteringmodel(); }},
        {"Rossi multiple scattering model 'Es' parameter not supported, decided in algorithm.",
         [](R& r) {
             // Setting Es, here to 0, is refused for the same reason as the oversampling value
             // above: the algorithm decides it.
             settings(r).mutable_multiplescatteringmodel()->mutable_rossimultiplescatteringmodel()->set_es(0.0f);
         }},
        {"Adaptive precision not supported.",
         [](R& r) { settings(r).mutable_spotdecomposition()->mutable_adaptiveprecision(); }},
        {"Precision missing manual precision.",
         [](R& r) { settings(r).mutable_spotdecomposition()->clear_manualprecision(); }},
        {"Manual precision value required.",
         [](R& r) { settings(r).mutable_spotdecomposition()->mutable_manualprecision()->clear_value(); }},
        {nullptr, [](R& r) { settings(r).mutable_spotdecomposition()->mutable_manualprecision()->set_value(0); }},
        {"Sub calculation bounding area missing bounding area from cylinder.",
         [](R& r) { settings(r).mutable_spotcalculationboundingarea()->clear_boundingareafromcylinder(); }},
        // patient material model
        {"Request missing patient material model discrete patient material model.",
         [](R& r) { r.mutable_patientmaterialmodel()->clear_discretepatientmaterialmodel(); }},
        {"Request missing patient material model discrete patient material model uniform point grid.",
         [](R& r) { patient(r).clear_uniformpointgrid(); }},
        {"Request missing patient material model discrete patient material model continuous media indices.",
         [](R& r) { patient(r).clear_continuousmediaindices(); }},
        {"Request missing patient material model discrete patient material model continuous media indices value "
         "and reference.",
         [](R& r) { patient(r).mutable_continuousmediaindices()->clear_value(); }},
        {nullptr,
         [](R& r) {
             // Clearing the values alone is refused as missing value and reference. Giving an
             // empty reference makes a reference present and the request passes, so this check
             // looks at presence, not at what the reference names.
             patient(r).mutable_continuousmediaindices()->clear_value();
             patient(r).mutable_continuousmediaindices()->set_reference("");
         }},
        {"Request has both patient material model discrete patient material model continuous media indices value "
         "and reference.",
         [](R& r) { patient(r).mutable_continuousmediaindices()->set_reference("indices.bin"); }},
        {"Request missing patient material model discrete patient material model interpolation rule.",
         [](R& r) { patient(r).clear_interpolationrule(); }},
        {"Request patient material model discrete patient material model interpolation rule unsupported.",
         [](R& r) { patient(r).set_interpolationrule(contract::LinearInterpolation); }},
        {"Request missing density to material reference.",
         [](R& r) { r.mutable_patientmaterialmodel()->clear_materialtable(); }},
        {"Request missing density to material reference.",
         [](R& r) { r.mutable_patientmaterialmodel()->mutable_materialtable()->clear_densitytomaterialreference(); }},
        {"The density to material reference path part of the request does not exist or isn't a file: 'missing.json'",
         [](R& r) {
             // A relative name with no such file; the refusal quotes the path exactly as the
             // request gave it.
             r.mutable_patientmaterialmodel()->mutable_materialtable()->set_densitytomaterialreference("missing.json");
         }},
        {"Request missing uniform point grid spacing.",
         [](R& r) { patient(r).mutable_uniformpointgrid()->clear_gridspacing(); }},
        // treatment machine
        {"Request is missing proton treatment machine id.", [](R& r) { machine(r).clear_treatmentmachineid(); }},
        {"Request proton treatment machine id is empty.", [](R& r) { machine(r).set_treatmentmachineid(""); }},
        {"Request is missing proton treatment machine geometry.", [](R& r) { machine(r).clear_geometry(); }},
        {"Request is missing proton treatment machine geometry source to isocenter.",
         [](R& r) { machine(r).mutable_geometry()->clear_sourcetoisocenter(); }},
        {"Request proton treatment machine geometry source to isocenter is negative.",
         [](R& r) { machine(r).mutable_geometry()->set_sourcetoisocenter(-1.0); }},
        {"Request is missing proton treatment machine geometry x focus to isocenter.",
         [](R& r) { machine(r).mutable_geometry()->clear_xfocustoisocenter(); }},
        {"Request proton treatment machine geometry x focus to isocenter is negative.",
         [](R& r) { machine(r).mutable_geometry()->set_xfocustoisocenter(-1.0); }},
        {"Request is missing proton treatment machine geometry y focus to isocenter.",
         [](R& r) { machine(r).mutable_geometry()->clear_yfocustoisocenter(); }},
        {"Request proton treatment machine geometry y focus to isocenter is negative.",
         [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(-1.0); }},
        {"Proton treatment machine using snout id is not supported.", [](R& r) { machine(r).set_snoutid(""); }},
        {"Request is missing proton treatment machine range shifter id.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->clear_rangeshifterid(); }},
        {"Request proton treatment machine range shifter id is empty.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_rangeshifterid(""); }},
        {"Request is missing proton treatment machine range shifter thickness.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->clear_thickness(); }},
        {"Request proton treatment machine range shifter thickness is negative.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(-0.5); }},
        {"Request is missing proton treatment machine range shifter position.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->clear_position(); }},
        {"Request proton treatment machine range shifter position is negative.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(-1.0); }},
        {nullptr, [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(0.0); }},
        {"Request is missing proton treatment machine range shifter material.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->clear_materialid(); }},
        {"Request is missing proton treatment machine range shifter id.",
         [](R& r) { machine(r).add_rangeshifters(); }},
        {"Request proton treatment machine IDD location is not a directory.",
         [](R& r) { machine(r).clear_iddlocation(); }},
        // values the engine cannot take, tested only once every field above has passed
        {"Proton pencil beam settings dosetowater parameter must be true.",
         [](R& r) { settings(r).set_dosetowater(false); }},
        {"Request is missing proton treatment machine id.",
         [](R& r) {
             // dosetowater false alone is refused, yet here the missing machine id is reported.
             // Every presence and field check finishes before the limits at the end of the table
             // are tested.
             settings(r).set_dosetowater(false);
             machine(r).clear_treatmentmachineid();
         }},
        {"Manual precision value must be from 0 to 5.",
         [](R& r) { settings(r).mutable_spotdecomposition()->mutable_manualprecision()->set_value(6); }},
        {"Manual precision value must be from 0 to 5.",
         [](R& r) { settings(r).mutable_spotdecomposition()->mutable_manualprecision()->set_value(-1); }},
        {nullptr, [](R& r) { settings(r).mutable_spotdecomposition()->mutable_manualprecision()->set_value(5); }},
        {"Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.",
         [](R& r) { machine(r).mutable_geometry()->set_xfocustoisocenter(0.0); }},
        {"Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.",
         [](R& r) { machine(r).mutable_geometry()->set_xfocustoisocenter(NaN); }},
        {"Request proton treatment machine geometry y focus to isocenter must be a finite number above 0.",
         [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(Inf); }},
        {"Request proton treatment machine range shifter thickness is not a finite number.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(Inf); }},
        {"Request proton treatment machine range shifter thickness must not be above 1000000 mm.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(1.0000001e6); }},
        {nullptr, [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(1e6); }},
        {"Request proton treatment machine range shifter position must not be above 10000 mm.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(1.0000001e4); }},
        // a slab at the bound, under moments given on its face
        {nullptr,
         [](R& r) {
             // The shifter face and both moment planes move to 10000 mm together, because a plane
             // below the shifter face is refused; the position at the bound then passes.
             machine(r).mutable_rangeshifters(0)->set_position(1e4);
             spot(r).mutable_fermieygesmomentsx()->set_definitionplane(1e4);
             spot(r).mutable_fermieygesmomentsy()->set_definitionplane(1e4);
         }},
        {"Request proton treatment machine range shifter position is not a finite number.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(NaN); }},
        {"Request scan spot position Fermi/Eyges moments radius square is negative.",
         [](R& r) { spot(r).mutable_fermieygesmomentsy()->set_radiussquare(-4.0); }},
        {"Request scan spot position Fermi/Eyges moments are not finite numbers.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->set_thetasquared(Inf); }},
        {"Request scan spot position Fermi/Eyges moments are not finite numbers.",
         [](R& r) { spot(r).mutable_fermieygesmomentsy()->set_definitionplane(NaN); }},
        // a radius square that is not a number or infinite is not 0 and passes the field check
        {"Request scan spot position Fermi/Eyges moments are not finite numbers.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->set_radiussquare(NaN); }},
        {"Request scan spot position Fermi/Eyges moments are not finite numbers.",
         [](R& r) { spot(r).mutable_fermieygesmomentsy()->set_radiussquare(-Inf); }},
        {"Request scan spot position is not a finite point.", [](R& r) { spot(r).set_y(NaN); }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) { controlPoint(r).set_nominalbeamenergy(NaN); }},
        {"Request control point isocenter position is not a finite point.",
         [](R& r) { controlPoint(r).mutable_isocenterposition()->set_y(-Inf); }},
        {"Request control point gantry angle is not a finite number.",
         [](R& r) { controlPoint(r).set_gantryangle(NaN); }},
        {"Request control point patient support angle is not a finite number.",
         [](R& r) { controlPoint(r).set_patientsupportangle(Inf); }},
        {"Request uniform point grid first point is not a finite point.",
         [](R& r) { doseGrid(r).mutable_firstpoint()->set_x(NaN); }},
        {"Request uniform point grid size must be at least 1 on every axis.",
         [](R& r) { doseGrid(r).mutable_gridsize()->set_z(0); }},
        {"Request uniform point grid size must be at least 1 on every axis.",
         [](R& r) { patient(r).mutable_uniformpointgrid()->mutable_gridsize()->set_x(-2); }},
        {"Request uniform point grid spacing must be a finite number above 0.",
         [](R& r) { setTriplet(doseGrid(r).mutable_gridspacing(), 0.0, 0.0, 0.0); }},
        {"Request uniform point grid spacing must be a finite number above 0.",
         [](R& r) { patient(r).mutable_uniformpointgrid()->mutable_gridspacing()->set_x(Inf); }},
        {"Request uniform point grid has more than 2147483647 voxels.",
         [](R& r) { setTriplet(doseGrid(r).mutable_gridsize(), 65536, 32768, 1); }},
        // within what a voxel index names, beyond what a dose run takes
        {"Request dose grid is too large for spot doses: more than 429496524 voxels.",
         [](R& r) { setTriplet(doseGrid(r).mutable_gridsize(), 65536, 32767, 1); }},
        {"Request uniform point grid has more than 2147483647 voxels.",
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridsize(), 2147483647, 2147483647,
                               2147483647); }},
        {"Request patient material model continuous media indices value is not a finite number.",
         [](R& r) { patient(r).mutable_continuousmediaindices()->set_value(3, std::numeric_limits<float>::infinity()); }},
        {"Request patient material model continuous media indices value is negative.",
         [](R& r) { patient(r).mutable_continuousmediaindices()->set_value(5, -0.001f); }},
        {nullptr, [](R& r) { patient(r).mutable_continuousmediaindices()->set_value(5, 0.0f); }},
        {"Request patient material model grid spacing must be at least 0.01 mm.",
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 0.0099, 0.0099, 0.0099); }},
        {nullptr,
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 0.01, 0.01, 0.01); }},
        {"Request uniform point grid spacing must be at least 0.001 mm.",
         [](R& r) { setTriplet(doseGrid(r).mutable_gridspacing(), 0.0009, 0.0009, 0.0009); }},
        {nullptr, [](R& r) { setTriplet(doseGrid(r).mutable_gridspacing(), 0.001, 0.001, 0.001); }},
        {"Request uniform point grid must lie within 1000000000 mm of the origin.",
         [](R& r) { doseGrid(r).mutable_firstpoint()->set_z(-1.1e9); }},
        {"Request uniform point grid must lie within 1000000000 mm of the origin.",
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 1e300, 1e300, 1e300); }},
        // the dose grid's 2 voxels of 2 mm along x: their outer faces at 1e9 - 4 and 1e9, and 1e9 + 1
        {nullptr, [](R& r) { doseGrid(r).mutable_firstpoint()->set_x(1e9 - 3.0); }},
        {"Request uniform point grid must lie within 1000000000 mm of the origin.",
         [](R& r) { doseGrid(r).mutable_firstpoint()->set_x(1e9 - 2.0); }},
        // one voxel at the origin, its faces beyond reach
        {"Request uniform point grid must lie within 1000000000 mm of the origin.",
         [](R& r) {
             // A 1 x 1 x 1 patient grid at the origin with a spacing of 2.2e9 mm. The voxel's
             // faces lie 1.1e9 mm out on each axis, beyond 1e9, though its first point is the
             // origin itself.
             setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridsize(), 1, 1, 1);
             setTriplet(patient(r).mutable_uniformpointgrid()->mutable_firstpoint(), 0.0, 0.0, 0.0);
             setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 2.2e9, 2.2e9, 2.2e9);
             // The index values are replaced with a single 1.0, one value for the one voxel.
             patient(r).mutable_continuousmediaindices()->clear_value();
             patient(r).mutable_continuousmediaindices()->add_value(1.0f);
         }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) { controlPoint(r).set_nominalbeamenergy(0.0); }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) { controlPoint(r).set_nominalbeamenergy(-150.0); }},
        {"Request scan spot position Fermi/Eyges moments theta squared is negative.",
         [](R& r) { spot(r).mutable_fermieygesmomentsy()->set_thetasquared(-1e-9); }},
        {nullptr,
         [](R& r) {
             // Zero spread and zero correlation still form a covariance: 0 squared does not exceed
             // the radius square times 0.
             spot(r).mutable_fermieygesmomentsx()->set_thetasquared(0.0);
             // Radius theta enters the covariance check squared, so its sign does not matter. The
             // -0.0097 of the next row gives 9.409e-5, which is above the 9.3e-5 bound named
             // below, and the row is refused.
             spot(r).mutable_fermieygesmomentsx()->set_radiustheta(0.0);
         }},
        {"Request scan spot position Fermi/Eyges moments are not a covariance: radius theta squared exceeds radius "
         "square times theta squared.",
         [](R& r) { spot(r).mutable_fermieygesmomentsx()->set_radiustheta(-0.0097); }},
        // 9.3 times 1e-5 is the bound; its square root squared differs from it in the last bit only
        {nullptr, [](R& r) { spot(r).mutable_fermieygesmomentsx()->set_radiustheta(-std::sqrt(9.3 * 1e-5)); }},
        {"Request scan spot position spot intensity is not a finite number.",
         [](R& r) { spot(r).set_spotintensity(NaN); }},
        {nullptr, [](R& r) { spot(r).set_spotintensity(0.0); }},
        {nullptr, [](R& r) { spot(r).set_spotintensity(-0.5); }},
        // the spot-dose file holds each weight as a float
        {"Request scan spot position spot intensity rounds to infinity in single precision: its magnitude must be "
         "below 3.4028235677973366e38.",
         [](R& r) { spot(r).set_spotintensity(1e300); }},
        // a hair above the largest float still rounds to it
        {nullptr,
         [](R& r) { spot(r).set_spotintensity(-std::nextafter(double(std::numeric_limits<float>::max()), Inf)); }},
        {nullptr, [](R& r) { spot(r).set_spotintensity(std::numeric_limits<float>::max()); }},
        {nullptr, [](R& r) { spot(r).set_spotintensity(-std::numeric_limits<float>::max()); }},
        // the machine's foci are 1900 mm (x) and 2100 mm (y) from the isocenter
        {"Request scan spot position is farther from the central axis than the machine's focus is from the "
         "isocenter.", [](R& r) { spot(r).set_x(1900.5); }},
        {nullptr, [](R& r) { spot(r).set_y(-2100.0); }},
        // a path too long for the file system is one that does not exist
        {"Request proton treatment machine IDD location is not a directory.",
         [](R& r) { machine(r).set_iddlocation(std::string(300, 'i')); }},
        // a second machine, control point or spot fails after the first passed
        {"Request proton treatment machine range shifter thickness is negative.",
         [](R& r) { spareMachine(r).mutable_rangeshifters(0)->set_thickness(-1.0); }},
        {"Request missing control point gantry angle.",
         [](R& r) {
             *beam(r).add_controlpoints() = controlPoint(r);
             // The copy passes as the first control point does. Clearing the gantry angle of the
             // second one alone shows that each control point is checked, not just the first.
             beam(r).mutable_controlpoints(1)->clear_gantryangle();
         }},
        {"Request missing scan spot position spot intensity.",
         [](R& r) {
             *controlPoint(r).add_scanspotpositions() = spot(r);
             // Likewise for spots: a copy of the first spot with its intensity cleared is refused
             // once the first spot has passed.
             controlPoint(r).mutable_scanspotpositions(1)->clear_spotintensity();
         }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) {
             *beam(r).add_controlpoints() = controlPoint(r);
             // The limits, too, are applied to every control point: an infinite energy in the
             // second one is refused.
             beam(r).mutable_controlpoints(1)->set_nominalbeamenergy(Inf);
         }},
        {"Request scan spot position spot intensity is not a finite number.",
         [](R& r) {
             *controlPoint(r).add_scanspotpositions() = spot(r);
             // An intensity of -Inf in the second spot gets the spot-intensity finiteness text,
             // the same as NaN in the first.
             controlPoint(r).mutable_scanspotpositions(1)->set_spotintensity(-Inf);
         }},
        // limits apply to the machine the beam names only
        {nullptr, [](R& r) { addUnusableSpareMachine(r); }},
        {"Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.",
         [](R& r) { namedSecondMachine(r).mutable_geometry()->set_xfocustoisocenter(0.0); }},
        {"Request proton treatment machine range shifter position is not a finite number.",
         [](R& r) { namedSecondMachine(r).mutable_rangeshifters(0)->set_position(Inf); }},
        {nullptr, [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(0.0); beam(r).set_treatmentmachineid("Other"); }},
    };
    // The fifteen non-finite machine rows run after this table, against the same valid request.
    appendNonFiniteMachineRows(table);
    // A default-constructed validator reports a dose grid beyond 429496524 voxels with the
    // spot-doses text, as the row for 65536 x 32767 x 1 = 2147418112 voxels expects. The row for
    // 65536 x 32768 x 1 = 2147483648 exceeds 2147483647 and gets the voxel-count text instead.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files), table);

    // Paths of the test folder cannot stand in a table of constant texts.
    auto densityIsFolder = validPencilBeamRequest(files);
    // A folder where a regular file is needed. The text ends with the folder's full path in
    // quotes, which only a string built at run time can match.
    densityIsFolder.mutable_patientmaterialmodel()->mutable_materialtable()->set_densitytomaterialreference(
        densityAsFolder);
    expectRefusal<ProtonPencilBeamDoseRequestValidator>(
        densityIsFolder,
        "The density to material reference path part of the request does not exist or isn't a file: '" +
            densityAsFolder + "'");
    auto iddIsFile = validPencilBeamRequest(files);
    // A regular file where the IDD location must be a folder. This refusal names no path.
    iddIsFile.mutable_protontreatmentmachines(0)->set_iddlocation(aFile);
    expectRefusal<ProtonPencilBeamDoseRequestValidator>(iddIsFile,
                                                        "Request proton treatment machine IDD location is not a directory.");
    // A name of 305 characters under the test folder. It is refused with the same text as a
    // missing file, quoting the whole path.
    const std::string tooLong = (folder.path() / (std::string(300, 'd') + ".json")).string();
    auto densityTooLong = validPencilBeamRequest(files);
    densityTooLong.mutable_patientmaterialmodel()->mutable_materialtable()->set_densitytomaterialreference(tooLong);
    expectRefusal<ProtonPencilBeamDoseRequestValidator>(
        densityTooLong,
        "The density to material reference path part of the request does not exist or isn't a file: '" + tooLong + "'");
}

// The Bragg-peak position validator, in its check order: settings, patient model, machines, the
// beam and its control points, the offsets, and last the limits on values.
TEST_F(RequestValidatorsTest, BraggPeakPositionRequestFieldsInOrder)
{
    const std::string aFile = folder.writeFile("plain.txt", "x");
    using R = contract::BraggPeakPositionForEnergyRequest;
    // A cleared material data location is refused as 'not a directory', with no text of its own
    // for absence. A beam number of 0, a cleared scan mode and control points without scan spots
    // all pass here, though the dose validator refuses a missing scan mode.
    std::vector<Mutation<R>> table = {
        {"Request is missing settings.", [](R& r) { r.clear_settings(); }},
        {"Request material data location is not a directory.",
         [](R& r) { r.mutable_settings()->clear_materialdatalocation(); }},
        {"Request material data location is not a directory.",
         [](R& r) { r.mutable_settings()->set_materialdatalocation("no/such/folder"); }},
        {"Request is missing patient material model.", [](R& r) { r.clear_patientmaterialmodel(); }},
        {"Request patient material model discrete patient material model interpolation rule unsupported.",
         [](R& r) { patient(r).set_interpolationrule(contract::LinearInterpolation); }},
        {"Request is missing proton treatment machines.", [](R& r) { r.clear_protontreatmentmachines(); }},
        {"Proton treatment machine using snout id is not supported.", [](R& r) { machine(r).set_snoutid("S"); }},
        {"Request is missing ion beam.", [](R& r) { r.clear_ionbeam(); }},
        {"Request is missing ion beam number.", [](R& r) { beamOf(r).clear_beamnumber(); }},
        {"Request has negative ion beam number.", [](R& r) { beamOf(r).set_beamnumber(-1); }},
        {nullptr, [](R& r) { beamOf(r).set_beamnumber(0); }},
        {"Request is missing ion beam treatment machine id.", [](R& r) { beamOf(r).clear_treatmentmachineid(); }},
        {"Request has ion beam with reference to an unknown machine.",
         [](R& r) { beamOf(r).set_treatmentmachineid("gantry1"); }},
        {nullptr,
         [](R& r) {
             *r.add_protontreatmentmachines() = machine(r);
             // A second machine named by the beam passes, so the beam may name any machine of the
             // list, not only the first.
             r.mutable_protontreatmentmachines(1)->set_treatmentmachineid("Gantry2");
             beamOf(r).set_treatmentmachineid("Gantry2");
         }},
        {"Request has no radiation type.", [](R& r) { beamOf(r).clear_radiationtype(); }},
        {"Request has invalid radiation type.", [](R& r) { beamOf(r).set_radiationtype(contract::Carbon); }},
        {nullptr, [](R& r) { beamOf(r).clear_scanmode(); }},
        {"Request has no control points.", [](R& r) { beamOf(r).clear_controlpoints(); }},
        {"Request missing control point index.", [](R& r) { controlPoint(r).clear_controlpointindex(); }},
        {"Request missing control point nominal beam energy.", [](R& r) { controlPoint(r).clear_nominalbeamenergy(); }},
        {"Request missing control point isocenter position.", [](R& r) { controlPoint(r).clear_isocenterposition(); }},
        {"Request missing triplet value X.", [](R& r) { controlPoint(r).mutable_isocenterposition()->clear_x(); }},
        {"Request missing control point gantry angle.", [](R& r) { controlPoint(r).clear_gantryangle(); }},
        {"Request control point beam limiting angle must be 0.",
         [](R& r) { controlPoint(r).set_beamlimitingdeviceangle(2.0); }},
        {"Request missing control point patient support angle.",
         [](R& r) { controlPoint(r).clear_patientsupportangle(); }},
        {"Request missing control point table top.", [](R& r) { controlPoint(r).clear_tabletop(); }},
        {"Table top lateral position must be 0.",
         [](R& r) { controlPoint(r).mutable_tabletop()->set_lateralposition(1.0); }},
        {"Request control point range shifter id is empty.", [](R& r) { controlPoint(r).set_rangeshifterid(""); }},
        {nullptr, [](R& r) { controlPoint(r).clear_scanspotpositions(); }},
        {"Request OffsetFromPeak is inconsistent with number of control points.",
         [](R& r) { r.add_offsetfrompeak(1.0); }},
        {"Request missing control point gantry angle.",
         [](R& r) {
             *beamOf(r).add_controlpoints() = controlPoint(r);
             // Two control points, the second with no gantry angle, and two offsets more. The
             // gantry angle is reported even though the next row shows this offset count is
             // refused, so control point fields are checked before the offset count.
             beamOf(r).mutable_controlpoints(1)->clear_gantryangle();
             r.add_offsetfrompeak(1.0);
             r.add_offsetfrompeak(1.0);
         }},
        {"Request OffsetFromPeak is inconsistent with number of control points.",
         [](R& r) {
             *beamOf(r).add_controlpoints() = controlPoint(r);
             // The same two control points without the broken field. Their offset count is refused
             // on its own.
             r.add_offsetfrompeak(1.0);
             r.add_offsetfrompeak(1.0);
         }},
        // values the engine cannot take
        {"Request OffsetFromPeak is not a finite number.", [](R& r) { r.set_offsetfrompeak(0, NaN); }},
        {"Request scan spot position is not a finite point.",
         [](R& r) { controlPoint(r).mutable_scanspotpositions(0)->set_x(Inf); }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) { controlPoint(r).set_nominalbeamenergy(Inf); }},
        {"Request control point nominal beam energy must be a finite number above 0.",
         [](R& r) { controlPoint(r).set_nominalbeamenergy(0.0); }},
        {"Request scan spot position is farther from the central axis than the machine's focus is from the "
         "isocenter.",
         [](R& r) { controlPoint(r).mutable_scanspotpositions(0)->set_y(2100.5); }},
        {"Request proton treatment machine geometry y focus to isocenter must be a finite number above 0.",
         [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(0.0); }},
        {nullptr, [](R& r) { addUnusableSpareMachine(r); }},
        {"Request proton treatment machine range shifter thickness is not a finite number.",
         [](R& r) { namedSecondMachine(r).mutable_rangeshifters(0)->set_thickness(NaN); }},
        {"Request proton treatment machine range shifter thickness must not be above 1000000 mm.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(4.6e78); }},
        {"Request proton treatment machine range shifter position must not be above 10000 mm.",
         [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(6.8e281); }},
        {nullptr, [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(1e4); }},
        {"Request patient material model grid spacing must be at least 0.01 mm.",
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 0.001, 0.001, 0.001); }},
        {"Request uniform point grid spacing must be a finite number above 0.",
         [](R& r) { patient(r).mutable_uniformpointgrid()->mutable_gridspacing()->set_x(-1.0); }},
        {"Request uniform point grid spacing must be the same on all three axes: Y and Z must be finite and equal "
         "to X within a relative 1e-6.",
         [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridspacing(), 2.5, 5.0, 5.0); }},
    };
    // The fifteen non-finite machine rows, now against the Bragg-peak validator.
    appendNonFiniteMachineRows(table);
    // Each row starts again from a fresh copy of the valid Bragg-peak request.
    expectOutcomes<BraggPeakPositionForEnergyRequestValidator>(validBraggPeakRequest(files), table);

    // A regular file as the material data location gives the same text as a missing one, with no
    // path in it.
    auto locationIsFile = validBraggPeakRequest(files);
    locationIsFile.mutable_settings()->set_materialdatalocation(aFile);
    expectRefusal<BraggPeakPositionForEnergyRequestValidator>(locationIsFile,
                                                              "Request material data location is not a directory.");
}

// The energy search validator, which reads fewer fields than the dose and Bragg-peak validators.
TEST_F(RequestValidatorsTest, EnergyForBraggPeakPositionRequestFieldsInOrder)
{
    using R = contract::EnergyForBraggPeakPositionRequest;
    // Unlike the other kinds, the energy search takes several fields it does not read: a cleared
    // or NaN nominal energy, an empty range shifter id, a spot at x = 1e9, and a thickness of
    // 4.6e78 on the named machine. It refuses a machine id with a trailing space as unknown. It
    // needs exactly one control point, refusing both none and two.
    std::vector<Mutation<R>> table = {
        {"Request is missing settings.", [](R& r) { r.clear_settings(); }},
        {"Request material data location is not a directory.",
         [](R& r) { r.mutable_settings()->set_materialdatalocation(""); }},
        {"Request is missing patient material model.", [](R& r) { r.clear_patientmaterialmodel(); }},
        {"Request is missing proton treatment machines.", [](R& r) { r.clear_protontreatmentmachines(); }},
        {"Request is missing ion beam.", [](R& r) { r.clear_ionbeam(); }},
        {"Request has negative ion beam number.", [](R& r) { beamOf(r).set_beamnumber(-3); }},
        {"Request has ion beam with reference to an unknown machine.",
         [](R& r) { beamOf(r).set_treatmentmachineid("Gantry1 "); }},
        {"Request has invalid radiation type.", [](R& r) { beamOf(r).set_radiationtype(contract::Carbon); }},
        {"Request has invalid number of control points. One is expected.",
         [](R& r) { beamOf(r).clear_controlpoints(); }},
        {"Request has invalid number of control points. One is expected.",
         [](R& r) { *beamOf(r).add_controlpoints() = controlPoint(r); }},
        {"Request missing control point index.", [](R& r) { controlPoint(r).clear_controlpointindex(); }},
        {nullptr, [](R& r) { controlPoint(r).clear_nominalbeamenergy(); }},
        {nullptr, [](R& r) { controlPoint(r).set_rangeshifterid(""); }},
        {"Request missing control point isocenter position.", [](R& r) { controlPoint(r).clear_isocenterposition(); }},
        {"Request missing triplet value Y.", [](R& r) { controlPoint(r).mutable_isocenterposition()->clear_y(); }},
        {"Request missing control point gantry angle.", [](R& r) { controlPoint(r).clear_gantryangle(); }},
        {"Request control point beam limiting angle must be 0.",
         [](R& r) { controlPoint(r).set_beamlimitingdeviceangle(-1.0); }},
        {"Request missing control point patient support angle.",
         [](R& r) { controlPoint(r).clear_patientsupportangle(); }},
        {"Request missing control point table top.", [](R& r) { controlPoint(r).clear_tabletop(); }},
        {"Table top vertical position must be 0.",
         [](R& r) { controlPoint(r).mutable_tabletop()->set_verticalposition(1.0); }},
        {"Request is missing Bragg peak positions.", [](R& r) { r.clear_braggpeakpositions(); }},
        {"Request missing triplet value Z.", [](R& r) { r.mutable_braggpeakpositions(0)->clear_z(); }},
        // values the engine cannot take
        {"Request Bragg peak position is not a finite point.",
         [](R& r) { r.mutable_braggpeakpositions(0)->set_x(NaN); }},
        {"Request control point gantry angle is not a finite number.",
         [](R& r) { controlPoint(r).set_gantryangle(Inf); }},
        {nullptr, [](R& r) { controlPoint(r).set_nominalbeamenergy(NaN); }},
        {nullptr, [](R& r) { controlPoint(r).mutable_scanspotpositions(0)->set_x(1e9); }},
        // the energy search reads no range shifters, and only the machine the beam names
        {nullptr, [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(4.6e78); }},
        {nullptr, [](R& r) { addUnusableSpareMachine(r); }},
        {"Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.",
         [](R& r) { namedSecondMachine(r).mutable_geometry()->set_xfocustoisocenter(NaN); }},
        {"Request patient material model continuous media indices value is negative.",
         [](R& r) { patient(r).mutable_continuousmediaindices()->set_value(0, -1.0f); }},
        {"Request uniform point grid spacing must be the same on all three axes: Y and Z must be finite and equal "
         "to X within a relative 1e-6.",
         [](R& r) { patient(r).mutable_uniformpointgrid()->mutable_gridspacing()->set_z(NaN); }},
    };
    // The shared non-finite machine rows, which this validator refuses even for a range shifter it
    // does not read.
    appendNonFiniteMachineRows(table);
    // Each row again starts from a fresh copy of the valid energy request.
    expectOutcomes<EnergyForBraggPeakPositionRequestValidator>(validEnergyRequest(files), table);
}

// Air scattering requests carry a material data location and a list of entries, each with an
// energy, distances and an id.
TEST_F(RequestValidatorsTest, AirScatteringRequestFieldsInOrder)
{
    const std::string aFile = folder.writeFile("plain.txt", "x");
    using R = contract::AirScatteringRequest;
    // Within an entry, energy is checked before distances, and distances before the id. An energy
    // of 0 passes. A distance of 1e6 is taken and 1e6 + 1 is refused. A second entry with no id is
    // refused after the first passed.
    const std::vector<Mutation<R>> table = {
        {"Request is missing material data location.", [](R& r) { r.clear_materialdatalocation(); }},
        {"Request material data location is not a directory.", [](R& r) { r.set_materialdatalocation(""); }},
        {"Request is missing energies.", [](R& r) { r.clear_energiesanddistances(); }},
        {"Request is missing energy.",
         [](R& r) {
             // Clearing energy and distances together reports the energy, so it is checked first.
             r.mutable_energiesanddistances(0)->clear_energy();
             r.mutable_energiesanddistances(0)->clear_distances();
         }},
        {"Request is missing distances.",
         [](R& r) {
             // Clearing distances and id together reports the distances, so they come before the
             // id.
             r.mutable_energiesanddistances(0)->clear_distances();
             r.mutable_energiesanddistances(0)->clear_id();
         }},
        {"Request is missing id.", [](R& r) { r.mutable_energiesanddistances(0)->clear_id(); }},
        {"Request is missing id.", [](R& r) { r.add_energiesanddistances()->set_energy(1.0); r.mutable_energiesanddistances(1)->add_distances(1.0); }},
        {nullptr, [](R& r) { r.mutable_energiesanddistances(0)->set_energy(0.0); }},
        // values the engine cannot take
        {"Request energy is not a finite number.", [](R& r) { r.mutable_energiesanddistances(0)->set_energy(Inf); }},
        {"Request distance is not a finite number.",
         [](R& r) { r.mutable_energiesanddistances(0)->add_distances(NaN); }},
        {nullptr, [](R& r) { r.mutable_energiesanddistances(0)->add_distances(1e6); }},
        {"Request distance must not be above 1000000 mm.",
         [](R& r) { r.mutable_energiesanddistances(0)->add_distances(1e6 + 1); }},
        {"Request material data location is not a directory.",
         [](R& r) { r.set_materialdatalocation(std::string(300, 'm')); }},
    };
    // No machine rows are appended, since an air scattering request holds no machines.
    expectOutcomes<AirScatteringRequestValidator>(validAirScatteringRequest(files), table);

    // A regular file in place of the material folder.
    auto locationIsFile = validAirScatteringRequest(files);
    locationIsFile.set_materialdatalocation(aFile);
    // Same text as a missing folder; the path is not part of it.
    expectRefusal<AirScatteringRequestValidator>(locationIsFile, "Request material data location is not a directory.");
}

// The model grid takes the X spacing on every axis, so a grid whose Y or Z spacing differs from it
// would be computed, and reported, at a spacing the request did not ask for.
TEST_F(RequestValidatorsTest, GridSpacingIsTheSameOnAllThreeAxes)
{
    using R = PencilBeamRequest;
    // With X at 2, a Y or Z of 0, -2 or a non-finite value also gets this text, not the 'finite
    // number above 0' text used when every axis is set to 0.
    const char* const notTheSame = "Request uniform point grid spacing must be the same on all three axes: Y and Z "
                                   "must be finite and equal to X within a relative 1e-6.";
    // Both grids of the valid request have a spacing of 2 mm.
    const struct {
        // The value set on Y or on Z while X keeps 2. For example, 2 x (1 + 0.9e-6) differs from X
        // by 1.8e-6 mm, a relative 0.9e-6 inside the 1e-6 tolerance, while 1.1e-6 falls outside
        // it.
        double spacing;
        // Whether the validator must accept the spacing.
        bool accepted;
    } values[] = {
        {2.0, true},
        {2.0 * (1 + 0.9e-6), true},
        {2.0 * (1 - 0.9e-6), true},
        {2.0 * (1 + 1.1e-6), false},
        {2.0 * (1 - 1.1e-6), false},
        {4.0, false},
        {NaN, false},
        {Inf, false},
        {-Inf, false},
        {0.0, false},
        {-2.0, false},
    };
    using Grid = contract::GridSpacing* (*)(R&);
    // Both the patient model's grid and the dose grid are held to this rule. The lambdas capture
    // nothing, so they convert to the plain function pointer type Grid.
    const Grid grids[] = {
        [](R& r) { return patient(r).mutable_uniformpointgrid()->mutable_gridspacing(); },
        [](R& r) { return doseGrid(r).mutable_gridspacing(); },
    };
    using Axis = void (*)(contract::GridSpacing&, double);
    // Y and Z are the axes compared with X.
    const Axis axes[] = {
        [](contract::GridSpacing& spacing, double value) { spacing.set_y(value); },
        [](contract::GridSpacing& spacing, double value) { spacing.set_z(value); },
    };
    // 2 grids x 2 axes x 11 values = 44 rows, each changing one axis of one grid.
    std::vector<Mutation<R>> table;
    for (const Grid grid : grids) {
        for (const Axis axis : axes) {
            for (const auto& value : values) {
                // The init-capture copies just the spacing, so each row keeps its own value after
                // the loop moves on.
                table.push_back({value.accepted ? nullptr : notTheSame,
                                 [grid, axis, value = value.spacing](R& r) { axis(*grid(r), value); }});
            }
        }
    }
    // Runs every row against the one valid dose request.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files), table);
}

// The spot-dose file holds each intensity as a float: every intensity that rounds to a finite float
// is taken. From the midpoint between the largest float and 2^128 on, a value rounds to infinity.
TEST_F(RequestValidatorsTest, SpotIntensityTakesEveryValueThatRoundsToAFiniteFloat)
{
    using R = PencilBeamRequest;
    // The same text serves both signs, since the bound is on magnitude.
    const char* const tooLarge = "Request scan spot position spot intensity rounds to infinity in single "
                                 "precision: its magnitude must be below 3.4028235677973366e38.";
    // The largest float widened exactly to double: (2 - 2^-23) x 2^127.
    const double largestFloat = std::numeric_limits<float>::max();
    // Floats near the maximum are 2^104 apart, so halfway to 2^128 lies at the maximum plus 2^103.
    // A double at that midpoint ties, and round-to-nearest-even carries it to infinity; the double
    // just below it still rounds down to the maximum.
    const double midpoint = largestFloat + std::ldexp(1.0, 103);
    // 3.4028235e38 lies a little above the largest float, yet below the midpoint, so it is
    // accepted as well.
    const struct {
        double intensity;
        bool accepted;
    } values[] = {
        {3.4028235e38, true},  // the largest float as it is usually printed
        {largestFloat, true},
        {std::nextafter(midpoint, 0.0), true},
        {midpoint, false},
        {1e39, false},
    };
    // 2 signs x 5 values = 10 rows.
    std::vector<Mutation<R>> table;
    // Negative intensities are taken elsewhere in the dose table, so the float bound is checked on
    // magnitude for both signs.
    for (const double sign : {1.0, -1.0}) {
        for (const auto& value : values) {
            // The sign is applied before the row is built, so the captured intensity is the exact
            // value the row sets.
            const double intensity = sign * value.intensity;
            if (value.accepted) {
                // Checks the table itself: every accepted value must convert to the largest finite
                // float of its sign before the validator is asked about it.
                EXPECT_EQ(static_cast<float>(intensity), sign * std::numeric_limits<float>::max()) << intensity;
            }
            // Each lambda captures its own intensity by copy.
            table.push_back({value.accepted ? nullptr : tooLarge,
                             [intensity](R& r) { spot(r).set_spotintensity(intensity); }});
        }
    }
    // Runs all ten rows against the valid dose request.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files), table);
}

// A spot's moments must lie where the engine carries them soundly: a definition plane within 10000 mm
// of the isocenter and a theta squared of at most 0.01, on either axis. Beyond, planes of 2e5 mm and
// of 3.4e10 mm ended the run in a contract check, one of -1e308 mm gave doses that were not a number,
// and a theta squared of 1 tilted subspots backwards. The Bragg-peak searches do not read the moments.
TEST_F(RequestValidatorsTest, SpotMomentsLieWithinTheirBounds)
{
    using R = PencilBeamRequest;
    // Both texts name their bound, so a row just past the bound and a row far past it get the same
    // message.
    const char* const planeBeyond =
        "Request scan spot position Fermi/Eyges moments definition plane must lie within 10000 mm of the isocenter.";
    // The bound is written both as theta squared and as the angular spread, 0.1 rad, whose square
    // is 0.01.
    const char* const thetaBeyond = "Request scan spot position Fermi/Eyges moments theta squared must not be above "
                                    "0.01 (an angular spread of 0.1 rad).";
    // The smallest double above 10000, so the bound itself passes and anything past it fails.
    const double justBeyond = std::nextafter(1e4, Inf);
    // The smallest double above 0.01, the theta squared bound.
    const double justAbove = std::nextafter(0.01, Inf);
    // Dose rows and Bragg-peak rows are built in the same loop, one table each.
    std::vector<Mutation<R>> table;
    std::vector<Mutation<contract::BraggPeakPositionForEnergyRequest>> braggTable;
    using Moments = contract::FermiEygesMoments* (contract::ScanSpotPosition::*)();
    // Member-function pointers to the two accessors let one loop build the same rows for the x and
    // the y moments.
    for (const Moments axis : {&contract::ScanSpotPosition::mutable_fermieygesmomentsx,
                               &contract::ScanSpotPosition::mutable_fermieygesmomentsy}) {
        // Returns a row's mutation; (spot(r).*axis)() reaches the chosen axis's moments.
        const auto plane = [axis](double value) {
            return [axis, value](R& r) { (spot(r).*axis)()->set_definitionplane(value); };
        };
        // theta squared with radius theta 0, which keeps every value a covariance
        const auto theta = [axis](double value) {
            return [axis, value](R& r) {
                (spot(r).*axis)()->set_thetasquared(value);
                (spot(r).*axis)()->set_radiustheta(0.0);
            };
        };
        // Twelve rows per axis. Planes at +1e4 and -1e4 pass, and any plane past them on either
        // side fails. A theta squared of 0.01 passes, while the next double up fails.
        const std::vector<Mutation<R>> rows = {
            {nullptr, plane(1e4)},
            {nullptr, plane(-1e4)},
            {planeBeyond, plane(justBeyond)},
            {planeBeyond, plane(-justBeyond)},
            {planeBeyond, plane(2e5)},
            {planeBeyond, plane(3.4e10)},
            {planeBeyond, plane(-1e12)},
            {planeBeyond, plane(-1e308)},
            {nullptr, theta(0.01)},
            {thetaBeyond, theta(justAbove)},
            {thetaBeyond, theta(1.0)},
            {thetaBeyond, theta(1e300)},
        };
        // Appended in the loop, 24 rows in all across the two axes.
        table.insert(table.end(), rows.begin(), rows.end());
        // The Bragg-peak search takes even a plane of -1e308 and a theta squared of 1e300 on
        // either axis.
        braggTable.push_back({nullptr, [axis](contract::BraggPeakPositionForEnergyRequest& r) {
                                  auto* moments = (controlPoint(r).mutable_scanspotpositions(0)->*axis)();
                                  moments->set_definitionplane(-1e308);
                                  moments->set_thetasquared(1e300);
                              }});
    }
    // Without a range shifter, whose face the planes may not lie below.
    auto withoutRangeShifter = validPencilBeamRequest(files);
    // Clearing the control point's range shifter id takes the shifter out of the beam. A plane of
    // -1e4 is then judged only on its distance from the isocenter, not against the shifter face at
    // 300 mm.
    controlPoint(withoutRangeShifter).clear_rangeshifterid();
    // Every dose row runs on the copy without a range shifter.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(withoutRangeShifter, table);
    // The Bragg-peak rows start from its own valid request, which keeps its range shifter.
    expectOutcomes<BraggPeakPositionForEnergyRequestValidator>(validBraggPeakRequest(files), braggTable);
}

// A spot's moments describe the beam where it crosses their plane; a range shifter in the beam must
// lie on or below that plane (its position, the upstream face's gantry z, not above the plane),
// on either axis, or the slab would be counted twice. A range shifter that is not in the beam (none
// named, an unknown id, a slab of no thickness) and the Bragg-peak searches, which read no moments,
// are not held to it. The valid request gives its moments on the face, 300 mm above the isocenter.
TEST_F(RequestValidatorsTest, ARangeShifterLiesOnOrBelowThePlanesOfTheMoments)
{
    using R = PencilBeamRequest;
    // One text for every axis and spot; it speaks of the plane, not of which moments broke the
    // rule.
    const char* const belowTheFace =
        "Request scan spot position Fermi/Eyges moments definition plane lies downstream of the upstream face of the "
        "control point's range shifter: the moments must be given on a plane at or upstream of the range shifter's "
        "position.";
    // The largest double below 300, just downstream of the face at 300 mm.
    const double justBelow = std::nextafter(300.0, 0.0);
    using Moments = contract::FermiEygesMoments* (contract::ScanSpotPosition::*)();
    // The dose rows, twelve per axis.
    std::vector<Mutation<R>> table;
    // One Bragg-peak row per axis, each setting a plane the dose validator refuses.
    std::vector<Mutation<contract::BraggPeakPositionForEnergyRequest>> braggTable;
    // The same member-function pointers as in the bounds test, so x and y moments meet the same
    // rows.
    for (const Moments axis : {&contract::ScanSpotPosition::mutable_fermieygesmomentsx,
                               &contract::ScanSpotPosition::mutable_fermieygesmomentsy}) {
        // Builds a mutation that sets the plane and then runs also, so a row can move the face or
        // the shifter in the same copy. also defaults to doing nothing.
        const auto plane = [axis](double value, std::function<void(R&)> also = [](R&) {}) {
            // also is captured by copy, so the returned lambda keeps it after plane returns.
            return [axis, value, also](R& r) {
                (spot(r).*axis)()->set_definitionplane(value);
                // Runs after the plane is set; the order does not matter to the outcome, since
                // validation only starts once the whole mutation is done.
                also(r);
            };
        };
        // A plane of 1e4 lies above the face and passes. A plane of 0 fails under a face moved to
        // 1e-9 but passes under one at 0, so a plane exactly on the face is the lowest that
        // passes.
        const std::vector<Mutation<R>> rows = {
            {nullptr, plane(1e4)},
            {belowTheFace, plane(justBelow)},
            {belowTheFace, plane(0.0)},
            {belowTheFace, plane(-1e4)},
            // a second spot of the control point
            {belowTheFace,
             [axis](R& r) {
                 *controlPoint(r).add_scanspotpositions() = spot(r);
                 (controlPoint(r).mutable_scanspotpositions(1)->*axis)()->set_definitionplane(0.0);
             }},
            // the face moved down to the plane, or below it
            {nullptr, plane(0.0, [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(0.0); })},
            {belowTheFace, plane(0.0, [](R& r) { machine(r).mutable_rangeshifters(0)->set_position(1e-9); })},
            // no range shifter in the beam
            {nullptr, plane(0.0, [](R& r) { controlPoint(r).clear_rangeshifterid(); })},
            {nullptr, plane(0.0, [](R& r) { controlPoint(r).set_rangeshifterid("RS2"); })},
            {nullptr, plane(0.0, [](R& r) { machine(r).mutable_rangeshifters(0)->set_thickness(0.0); })},
            // the first range shifter of the id counts
            {nullptr,
             plane(0.0,
                   [](R& r) {
                       *machine(r).add_rangeshifters() = machine(r).rangeshifters(0);
                       // With two shifters of the same id, moving the first to 0 lets the plane at
                       // 0 pass, so only the first shifter with the control point's id is
                       // compared.
                       machine(r).mutable_rangeshifters(0)->set_position(0.0);
                   })},
            {belowTheFace,
             plane(0.0,
                   [](R& r) {
                       *machine(r).add_rangeshifters() = machine(r).rangeshifters(0);
                       // Moving only the copy leaves the first shifter at 300 mm, and the plane at
                       // 0 is still refused.
                       machine(r).mutable_rangeshifters(1)->set_position(0.0);
                   })},
        };
        // Both axes' rows go into one table run against the one valid request.
        table.insert(table.end(), rows.begin(), rows.end());
        // The Bragg-peak search takes a plane at 0 below the face, because it reads no moments.
        braggTable.push_back({nullptr, [axis](contract::BraggPeakPositionForEnergyRequest& r) {
                                  (controlPoint(r).mutable_scanspotpositions(0)->*axis)()->set_definitionplane(0.0);
                              }});
    }
    // The valid request keeps its range shifter here, with the face at 300 mm.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files), table);
    // Two Bragg-peak rows, one per axis, both expected to pass.
    expectOutcomes<BraggPeakPositionForEnergyRequestValidator>(validBraggPeakRequest(files), braggTable);
}

// What validation made of a request: the refusal's text and the file failure that names its path
// for the ERROR line (empty when the refusal names none); both empty when the request passes.
struct Outcome {
    // Compared with EXPECT_EQ as strings, so an empty string stands for no refusal.
    std::string refusal;
    // Only a refusal that is also a platform::FileFailure fills this field.
    std::string fileFailure;
};

// Returns an empty Outcome when validate returns. On a refusal it keeps what() and, if the error
// is also a platform::FileFailure, that error's fileFailure text.
template <typename Validator, typename Request>
Outcome validated(const Request& request)
{
    try {
        Validator().validate(request);
        return {};
    } catch (const validation_error& error) {
        // dynamic_cast finds out at run time whether the caught validation_error is also a
        // FileFailure. NUL refusals are not, and leave fileFailure empty.
        const auto* named = dynamic_cast<const platform::FileFailure*>(&error);
        return {error.what(), named != nullptr ? named->fileFailure() : std::string()};
    }
}

// Validates the valid request with the field set to the value.
template <typename Validator, typename Request>
std::function<Outcome(const std::string&)> settingField(const Request& valid, std::string* (*field)(Request&))
{
    // Captures the valid request by copy, so the closure stays usable after the caller's request
    // is gone. It copies the request again on each call, so values never accumulate.
    return [valid, field](const std::string& value) {
        Request request = valid;
        *field(request) = value;
        return validated<Validator>(request);
    };
}

// One overload per request kind: the material data location lies in the settings of three kinds
// and at the top level of the air scattering request.
std::string* materialDataLocation(PencilBeamRequest& r) { return settings(r).mutable_materialdatalocation(); }
std::string* materialDataLocation(contract::BraggPeakPositionForEnergyRequest& r)
{
    return r.mutable_settings()->mutable_materialdatalocation();
}
std::string* materialDataLocation(contract::EnergyForBraggPeakPositionRequest& r)
{
    return r.mutable_settings()->mutable_materialdatalocation();
}
std::string* materialDataLocation(contract::AirScatteringRequest& r) { return r.mutable_materialdatalocation(); }
// The density reference sits at the same place in every kind that has a patient material model.
template <typename R>
std::string* densityToMaterial(R& r)
{
    return r.mutable_patientmaterialmodel()->mutable_materialtable()->mutable_densitytomaterialreference();
}
template <typename R>
std::string* indicesReference(R& r)
{
    // Clears the index values first, because a request with both values and a reference is
    // refused; the reference then becomes the only source of indices.
    patient(r).mutable_continuousmediaindices()->clear_value();
    return patient(r).mutable_continuousmediaindices()->mutable_reference();
}
// The IDD location of the machine the beam names.
template <typename R>
std::string* iddLocation(R& r) { return machine(r).mutable_iddlocation(); }
// Adds a spare machine and returns its IDD location, so a path on a machine the beam does not name
// is checked as well.
template <typename R>
std::string* spareIddLocation(R& r) { return spareMachine(r).mutable_iddlocation(); }

// Every path field of every request kind: a NUL character, which would cut the path where the
// system reads it, is refused; a file the program reads must be a regular file, a folder a folder,
// and such a refusal names the path and what it names instead, as a failed open would.
TEST_F(RequestValidatorsTest, PathFieldsHoldNoNulAndNameWhatTheProgramReads)
{
    // A named pipe, which exists but is neither a regular file nor a folder.
    const std::string fifo = folder / "fifo";
    // mkfifo returns 0 on success. ASSERT stops the test if the pipe cannot be made, since several
    // cases below read it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A path that is never created.
    const std::string missing = folder / "missing";
    // A real folder, refused where a regular file is needed.
    const std::string aFolder = folder.makeFolder("a-folder");
    // The path up to the NUL names the valid file or folder.
    const auto cut = [](const std::string& path) { return path + std::string("\0.old", 5); };
    // The density refusal quotes the path it was given in full.
    const auto densityRefused = [](const std::string& path) {
        return "The density to material reference path part of the request does not exist or isn't a file: '" + path +
               "'";
    };
    // The C library's text for ENOTDIR. 'No such file or directory' and 'Is a directory' below are
    // its texts for ENOENT and EISDIR.
    const std::string notAFolder = "Not a directory";
    // Expected texts come from platform::fileFailureText, so these cases follow its format rather
    // than spelling it out.
    const auto openFile = [](const std::string& path, const std::string& reason) {
        return platform::fileFailureText("Could not open file", path, reason);
    };
    // The folder counterpart, used for the material data and IDD locations.
    const auto openFolder = [](const std::string& path, const std::string& reason) {
        return platform::fileFailureText("Could not open folder", path, reason);
    };
    // NUL refusals name no path, so their Outcome has an empty fileFailure.
    const std::string materialsNul = "Request material data location must not hold a NUL character.";
    const std::string densityNul = "Request density to material reference must not hold a NUL character.";
    const std::string indicesNul = "Request continuous media indices reference must not hold a NUL character.";
    const std::string iddNul = "Request proton treatment machine IDD location must not hold a NUL character.";
    // The IDD and material-location refusals keep a plain text and carry the path only in
    // fileFailure.
    const std::string iddRefused = "Request proton treatment machine IDD location is not a directory.";
    const std::string materialsRefused = "Request material data location is not a directory.";

    // One path check: a label for the trace, the validation to run, the value to put in the field,
    // and the Outcome expected.
    struct Case {
        std::string what;
        std::function<Outcome(const std::string&)> validateWith;  // the request with the field set to the value
        std::string value;
        Outcome expected;
    };
    using B = contract::BraggPeakPositionForEnergyRequest;
    using E = contract::EnergyForBraggPeakPositionRequest;
    // Each helper fixes the request kind and its validator and takes the field function. They
    // capture this to reach files.
    const auto dose = [this](std::string* (*field)(PencilBeamRequest&)) {
        return settingField<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files), field);
    };
    const auto bragg = [this](std::string* (*field)(B&)) {
        return settingField<BraggPeakPositionForEnergyRequestValidator>(validBraggPeakRequest(files), field);
    };
    const auto energy = [this](std::string* (*field)(E&)) {
        return settingField<EnergyForBraggPeakPositionRequestValidator>(validEnergyRequest(files), field);
    };
    // The air scattering request has one path field, so its closure is built once.
    const auto air = settingField<AirScatteringRequestValidator>(validAirScatteringRequest(files),
                                                                 materialDataLocation);
    // Character devices such as /dev/zero and /dev/null, pipes, folders and missing paths are each
    // refused where a regular file is needed. Anything but a folder is refused where a folder is
    // needed.
    const std::vector<Case> cases = {
        // the dose request
        {"dose material data location", dose(materialDataLocation), cut(files.materialDataLocation),
         {materialsNul, ""}},
        {"dose density reference", dose(densityToMaterial<PencilBeamRequest>), cut(files.densityToMaterial),
         {densityNul, ""}},
        {"dose density reference", dose(densityToMaterial<PencilBeamRequest>), "/dev/zero",
         {densityRefused("/dev/zero"), openFile("/dev/zero", "not a regular file")}},
        {"dose density reference", dose(densityToMaterial<PencilBeamRequest>), fifo,
         {densityRefused(fifo), openFile(fifo, "not a regular file")}},
        {"dose density reference", dose(densityToMaterial<PencilBeamRequest>), aFolder,
         {densityRefused(aFolder), openFile(aFolder, "Is a directory")}},
        {"dose density reference", dose(densityToMaterial<PencilBeamRequest>), missing,
         {densityRefused(missing), openFile(missing, "No such file or directory")}},
        {"dose indices reference", dose(indicesReference<PencilBeamRequest>), cut(files.densityToMaterial),
         {indicesNul, ""}},
        {"dose IDD location", dose(iddLocation<PencilBeamRequest>), cut(files.iddLocation), {iddNul, ""}},
        {"dose IDD location", dose(iddLocation<PencilBeamRequest>), fifo, {iddRefused, openFolder(fifo, notAFolder)}},
        {"dose IDD location", dose(iddLocation<PencilBeamRequest>), missing,
         {iddRefused, openFolder(missing, "No such file or directory")}},
        // the Bragg-peak search
        {"Bragg material data location", bragg(materialDataLocation), cut(files.materialDataLocation),
         {materialsNul, ""}},
        {"Bragg material data location", bragg(materialDataLocation), "/dev/zero",
         {materialsRefused, openFolder("/dev/zero", notAFolder)}},
        {"Bragg density reference", bragg(densityToMaterial<B>), cut(files.densityToMaterial), {densityNul, ""}},
        {"Bragg density reference", bragg(densityToMaterial<B>), "/dev/null",
         {densityRefused("/dev/null"), openFile("/dev/null", "not a regular file")}},
        {"Bragg indices reference", bragg(indicesReference<B>), cut("indices.bin"), {indicesNul, ""}},
        {"Bragg IDD location of a spare machine", bragg(spareIddLocation<B>), cut(files.iddLocation), {iddNul, ""}},
        // the energy search
        {"energy material data location", energy(materialDataLocation), cut(files.materialDataLocation),
         {materialsNul, ""}},
        {"energy material data location", energy(materialDataLocation), missing,
         {materialsRefused, openFolder(missing, "No such file or directory")}},
        {"energy density reference", energy(densityToMaterial<E>), cut(files.densityToMaterial), {densityNul, ""}},
        {"energy density reference", energy(densityToMaterial<E>), fifo,
         {densityRefused(fifo), openFile(fifo, "not a regular file")}},
        {"energy indices reference", energy(indicesReference<E>), cut("indices.bin"), {indicesNul, ""}},
        {"energy IDD location", energy(iddLocation<E>), cut(files.iddLocation), {iddNul, ""}},
        {"energy IDD location", energy(iddLocation<E>), "/dev/zero",
         {iddRefused, openFolder("/dev/zero", notAFolder)}},
        // air scattering
        {"air material data location", air, cut(files.materialDataLocation), {materialsNul, ""}},
        {"air material data location", air, fifo, {materialsRefused, openFolder(fifo, notAFolder)}},
        // what passes: a link to a regular file or to a folder
        {"dose density reference through a link", dose(densityToMaterial<PencilBeamRequest>),
         [&] {
             // Made while the vector is built, before any case runs. The case passes because the
             // link leads to the regular density file.
             std::filesystem::create_symlink(files.densityToMaterial, folder / "density-link");
             return folder / "density-link";
         }(),
         {}},
        {"energy IDD location through a link", energy(iddLocation<E>),
         [&] {
             // A link to the IDD folder, taken as a folder.
             std::filesystem::create_directory_symlink(files.iddLocation, folder / "idd-link");
             return folder / "idd-link";
         }(),
         {}},
    };
    // Each case validates its own fresh copy, so cases do not affect one another.
    for (const Case& c : cases) {
        // The value may hold a NUL, so it goes through platform::escapedText before it joins the
        // trace.
        SCOPED_TRACE(c.what + ": " + platform::escapedText(c.value));
        // Runs the case's validation on a copy holding the value.
        const Outcome outcome = c.validateWith(c.value);
        // The refusal text and the file failure are compared separately, so a right text with a
        // wrong path still fails.
        EXPECT_EQ(outcome.refusal, c.expected.refusal);
        EXPECT_EQ(outcome.fileFailure, c.expected.fileFailure);
    }
}

// Every coordinate and distance that places something in the patient system lies within the reach
// of the grids' faces, 1e9 mm of the origin: an isocenter of 1e300 mm made the energy search's spot
// line a direction of no length (exit 6). Each request kind refuses a value just beyond on the
// fields it reads, and takes the bound itself.
TEST_F(RequestValidatorsTest, CoordinatesLieWithinTheReachOfTheGrids)
{
    // The smallest double above 1e9.
    const double justBeyond = std::nextafter(1e9, Inf);
    // The isocenter text names the origin, while the focus texts below give a plain upper bound.
    const char* const isocenterBeyond = "Request control point isocenter position must lie within 1000000000 mm of the "
                                        "origin.";
    // Earlier rows refuse a focus of 0, so together these give a focus range from above 0 up to
    // 1e9 mm.
    const char* const xFocusBeyond =
        "Request proton treatment machine geometry x focus to isocenter must not be above 1000000000 mm.";
    const char* const yFocusBeyond =
        "Request proton treatment machine geometry y focus to isocenter must not be above 1000000000 mm.";
    // The isocenter on each axis and both foci, the same for every kind that has a control point.
    const auto geometryRows = [&](auto* kind) {
        using R = std::remove_pointer_t<decltype(kind)>;
        // The kind comes in as a null pointer of that type, so the generic lambda can name R
        // without an object.
        std::vector<Mutation<R>> rows;
        using Axis = void (contract::Point::*)(double);
        // Three axes x two signs x three rows, then five focus rows: 23 rows for each kind.
        for (const Axis axis : {&contract::Point::set_x, &contract::Point::set_y, &contract::Point::set_z}) {
            for (const double sign : {1.0, -1.0}) {
                // Exactly 1e9 on an axis passes, so the bound is inclusive.
                rows.push_back({nullptr, [axis, sign](R& r) { (controlPoint(r).mutable_isocenterposition()->*axis)(sign * 1e9); }});
                rows.push_back({isocenterBeyond, [axis, sign, justBeyond](R& r) {
                                    (controlPoint(r).mutable_isocenterposition()->*axis)(sign * justBeyond);
                                }});
                // A coordinate far beyond the bound gets the same text as one just beyond it.
                rows.push_back({isocenterBeyond, [axis, sign](R& r) {
                                    (controlPoint(r).mutable_isocenterposition()->*axis)(sign * 1e300);
                                }});
            }
        }
        // A focus distance at the bound passes.
        rows.push_back({nullptr, [](R& r) { machine(r).mutable_geometry()->set_xfocustoisocenter(1e9); }});
        // The next double up is refused for the x focus.
        rows.push_back({xFocusBeyond, [justBeyond](R& r) { machine(r).mutable_geometry()->set_xfocustoisocenter(justBeyond); }});
        // The y focus takes 1e9 as well.
        rows.push_back({nullptr, [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(1e9); }});
        // The y focus, far beyond the bound.
        rows.push_back({yFocusBeyond, [](R& r) { machine(r).mutable_geometry()->set_yfocustoisocenter(1e300); }});
        // the foci of a machine the beam does not name are not read
        rows.push_back({nullptr, [](R& r) { spareMachine(r).mutable_geometry()->set_xfocustoisocenter(1e300); }});
        return rows;
    };
    // The null pointer only carries the type into geometryRows.
    expectOutcomes<ProtonPencilBeamDoseRequestValidator>(validPencilBeamRequest(files),
                                                         geometryRows(static_cast<PencilBeamRequest*>(nullptr)));

    using Peaks = contract::BraggPeakPositionForEnergyRequest;
    // The Bragg-peak search gets the same geometry rows, plus offsets.
    auto peakRows = geometryRows(static_cast<Peaks*>(nullptr));
    // Offsets are bounded in magnitude, so negative ones are held to the same 1e9.
    const char* const offsetBeyond = "Request OffsetFromPeak must not be above 1000000000 mm in magnitude.";
    for (const double sign : {1.0, -1.0}) {
        // Offsets of exactly +1e9 and -1e9 pass.
        peakRows.push_back({nullptr, [sign](Peaks& r) { r.set_offsetfrompeak(0, sign * 1e9); }});
        peakRows.push_back({offsetBeyond, [sign, justBeyond](Peaks& r) { r.set_offsetfrompeak(0, sign * justBeyond); }});
    }
    // 23 geometry rows and 4 offset rows.
    expectOutcomes<BraggPeakPositionForEnergyRequestValidator>(validBraggPeakRequest(files), peakRows);

    using Energies = contract::EnergyForBraggPeakPositionRequest;
    auto energyRows = geometryRows(static_cast<Energies*>(nullptr));
    // Bragg peak positions share the 1e9 reach of the grids.
    const char* const pointBeyond = "Request Bragg peak position must lie within 1000000000 mm of the origin.";
    using Axis = void (contract::Point::*)(double);
    for (const Axis axis : {&contract::Point::set_x, &contract::Point::set_y, &contract::Point::set_z}) {
        // -1e9 passes on each axis.
        energyRows.push_back({nullptr, [axis](Energies& r) { (r.mutable_braggpeakpositions(0)->*axis)(-1e9); }});
        energyRows.push_back({pointBeyond, [axis, justBeyond](Energies& r) {
                                  (r.mutable_braggpeakpositions(0)->*axis)(justBeyond);
                              }});
        // a second point fails after the first passed
        energyRows.push_back({pointBeyond, [axis](Energies& r) {
                                  // A second point at the origin passes before one of its
                                  // coordinates is pushed to -1e300.
                                  contract::Point* second = r.add_braggpeakpositions();
                                  setTriplet(second, 0.0, 0.0, 0.0);
                                  (second->*axis)(-1e300);
                              }});
    }
    // 23 geometry rows and 9 point rows.
    expectOutcomes<EnergyForBraggPeakPositionRequestValidator>(validEnergyRequest(files), energyRows);
}

// Both dose runs cap the dose grid (the patient's where it is the dose grid) at 429496524 voxels,
// each with its own text, in validation: before the result's temporary file is made.
TEST_F(RequestValidatorsTest, ADoseGridBeyondTheDoseRunsCapIsRefused)
{
    using R = PencilBeamRequest;
    // Each DoseResult names the run the validator is built for, and each run has its own refusal
    // text for the same cap.
    const std::vector<std::pair<DoseResult, const char*>> runs = {
        {DoseResult::SpotDoses, "Request dose grid is too large for spot doses: more than 429496524 voxels."},
        {DoseResult::BeamDose, "Request dose grid is too large for a beam dose result: more than 429496524 voxels."},
    };
    // 429496525 = 5^2 * 17179861
    const std::vector<Mutation<R>> grids = {
        {nullptr, [](R& r) { setTriplet(doseGrid(r).mutable_gridsize(), 429496524, 1, 1); }},
        {"", [](R& r) { setTriplet(doseGrid(r).mutable_gridsize(), 25, 1, 17179861); }},
        {"",
         [](R& r) {
             // Clear() empties the dose grid before the flag is set, so no uniform grid is left to
             // make two definitions. The patient's 1 x 17179861 x 25 grid, the same 429496525
             // voxels, is then the dose grid.
             r.mutable_dosegrid()->Clear();
             r.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
             setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridsize(), 1, 17179861, 25);
         }},
        // a patient grid that is not the dose grid does not count
        {nullptr, [](R& r) { setTriplet(patient(r).mutable_uniformpointgrid()->mutable_gridsize(), 1, 17179861, 25); }},
    };
    // 2 runs x 4 grids = 8 cases.
    for (const auto& [run, refusal] : runs) {
        for (const Mutation<R>& grid : grids) {
            // A fresh valid request for each pair of run and grid.
            R request = validPencilBeamRequest(files);
            grid.mutate(request);
            try {
                // Built with the run. The default validator in the other tests gives the
                // spot-doses text.
                ProtonPencilBeamDoseRequestValidator(run).validate(request);
                // Passing is right only for the rows at or under the cap, and for the patient grid
                // that is not the dose grid.
                EXPECT_EQ(grid.message, nullptr) << refusal;
            } catch (const validation_error& error) {
                // ASSERT ends the test on an unexpected refusal, skipping the remaining pairs.
                ASSERT_NE(grid.message, nullptr) << error.what();
                // The text must be the one for this run.
                EXPECT_STREQ(error.what(), refusal);
            }
        }
    }
}

// validation_error is caught here as std::logic_error, so it must derive from it. The dynamic_cast
// then confirms the object is still a validation_error, and what() returns its text unchanged.
TEST(ValidationErrorTest, IsALogicErrorCarryingItsTextUnchanged)
{
    try {
        throw validation_error("Request is missing energies.");
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Request is missing energies.");
        EXPECT_NE(dynamic_cast<const validation_error*>(&error), nullptr);
    }
}

}  // namespace
