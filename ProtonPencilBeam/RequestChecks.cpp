/*
 * Checks the parts of a proton pencil-beam dose request before any calculation reads them,
 * refusing the request through refuseUnless or refusePath at the first field that is absent or out
 * of bounds. Each check tests that a field is present before its value, so a missing field gets
 * its own message. Path checks refuse embedded NUL bytes before any file lookup and report what a
 * path leads to in the system's own error words, a link loop included. Lookups by identifier take
 * the first match, so with a repeated id the later entries are never found. How much of a control
 * point is checked depends on what the calculation reads from it.
 */
#include "ProtonPencilBeam/RequestChecks.h"

#include "platform/Files.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

// False for NaN and for both infinities; the sign checks below need it first, because !(NaN < 0)
// is true and would let NaN through.
bool isFiniteNumber(double value)
{
    return std::isfinite(value);
}

// A std::string can hold NUL bytes that a NUL-terminated system path cannot, so a path holding one
// is refused before it reaches any file lookup.
void refuseNul(const std::string& path, const char* refusal)
{
    refuseUnless(path.find('\0') == std::string::npos, refusal);
}

namespace {

// What the path names instead of what the field asks for, in the words of the system's errors.
void refusePath(const std::string& path, const platform::LogText& refusal, const char* action,
                const std::string& reason)
{
    using Refusal = platform::LogTextError<validation_error>;
    // The thrown FileFault carries the field's refusal as a validation_error, together with the
    // file-failure text built from the action, the path and the reason.
    throw platform::FileFault<Refusal>(Refusal(refusal), platform::fileFailureText(action, path, reason));
}

// What the path leads to. Links that go round in a loop lead nowhere, as a link to nothing does,
// and are refused as such, with the system's words for them.
boost::filesystem::file_status statusOrRefusal(const std::string& path, const platform::LogText& refusal,
                                               const char* action)
{
    // Only a symbolic-link loop becomes a refusal here; any other filesystem_error is rethrown
    // unchanged by the bare throw below.
    try {
        return existingPathStatus(path);
    } catch (const boost::filesystem::filesystem_error& error) {
        // ELOOP supplies the system's own text for a link loop, so it reads like the other
        // refusals.
        if (error.code() == boost::system::errc::too_many_symbolic_link_levels)
            refusePath(path, refusal, action, platform::errorText(ELOOP));
        throw;
    }
}

}  // namespace

void refuseUnlessDirectory(const std::string& path, const platform::LogText& refusal)
{
    // Existence is tested before the type, so a missing path reports ENOENT rather than ENOTDIR.
    const auto status = statusOrRefusal(path, refusal, "Could not open folder");
    if (!boost::filesystem::exists(status))
        refusePath(path, refusal, "Could not open folder", platform::errorText(ENOENT));
    if (!boost::filesystem::is_directory(status))
        refusePath(path, refusal, "Could not open folder", platform::errorText(ENOTDIR));
}

void refuseUnlessRegularFile(const std::string& path, const platform::LogText& refusal)
{
    // Order decides the reason: a missing path gives ENOENT, a folder gives EISDIR, and anything
    // else that is not a regular file, such as a device or socket, gives the plain text.
    const auto status = statusOrRefusal(path, refusal, "Could not open file");
    if (!boost::filesystem::exists(status))
        refusePath(path, refusal, "Could not open file", platform::errorText(ENOENT));
    if (boost::filesystem::is_directory(status))
        refusePath(path, refusal, "Could not open file", platform::errorText(EISDIR));
    if (!boost::filesystem::is_regular_file(status))
        refusePath(path, refusal, "Could not open file", "not a regular file");
}

// Linear search that returns the first machine with the id, or nullptr when none has it; the
// pointer is into the request's repeated field.
const contract::ProtonTreatmentMachine* namedMachine(
    const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines, const std::string& machineId)
{
    const auto found =
        std::find_if(machines.begin(), machines.end(), [&machineId](const contract::ProtonTreatmentMachine& machine) {
            return machine.treatmentmachineid() == machineId;
        });
    return found == machines.end() ? nullptr : &*found;
}

// Same first-match rule as namedMachine, over the range shifters of one machine.
const contract::RangeShifter* namedRangeShifter(const contract::ProtonTreatmentMachine& machine,
                                                const std::string& rangeShifterId)
{
    const auto& rangeShifters = machine.rangeshifters();
    const auto found = std::find_if(rangeShifters.begin(), rangeShifters.end(),
                                    [&rangeShifterId](const contract::RangeShifter& rangeShifter) {
                                        return rangeShifter.rangeshifterid() == rangeShifterId;
                                    });
    return found == rangeShifters.end() ? nullptr : &*found;
}

// Unlike the checks here, a missing machine throws std::invalid_argument rather than going through
// refuseUnless.
const contract::ProtonTreatmentMachine& findTreatmentMachine(
    const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines, const std::string& machineId)
{
    const contract::ProtonTreatmentMachine* machine = namedMachine(machines, machineId);
    if (machine == nullptr)
        throw std::invalid_argument("Cannot find treatment machine for beam");
    return *machine;
}

// The flag is optional; when it is absent the request does not use the patient grid.
bool usesPatientGrid(const contract::DoseGrid& doseGrid)
{
    return doseGrid.has_samegridaspatientmaterialmodel() && doseGrid.samegridaspatientmaterialmodel();
}

// The four triplets are checked in this order, so the first missing or failing one is the one
// reported.
void checkUniformPointGrid(const contract::UniformPointGrid& grid)
{
    refuseUnless(grid.has_firstpoint(), "Request missing uniform point grid first point.");
    checkTriplet(grid.firstpoint());
    refuseUnless(grid.has_gridsize(), "Request missing uniform point grid size.");
    checkTriplet(grid.gridsize());
    refuseUnless(grid.has_gridspacing(), "Request missing uniform point grid spacing.");
    checkTriplet(grid.gridspacing());
    refuseUnless(grid.has_gridstride(), "Request missing uniform point grid stride.");
    checkTriplet(grid.gridstride());
}

// The model needs a discrete model with a grid, continuous media indices, nearest-neighbour
// interpolation and an existing density-to-material file.
void checkPatientMaterialModel(const contract::PatientMaterialModel& model)
{
    refuseUnless(model.has_discretepatientmaterialmodel(),
                 "Request missing patient material model discrete patient material model.");
    const auto& discrete = model.discretepatientmaterialmodel();
    refuseUnless(discrete.has_uniformpointgrid(),
                 "Request missing patient material model discrete patient material model uniform point grid.");
    refuseUnless(discrete.has_continuousmediaindices(),
                 "Request missing patient material model discrete patient material model continuous media indices.");
    const auto& indices = discrete.continuousmediaindices();
    const bool hasValues = indices.value_size() > 0;
    // Together with the next check this demands exactly one of reference and values: a reference
    // with three values fails the second check, neither fails this one.
    refuseUnless(indices.has_reference() || hasValues,
                 "Request missing patient material model discrete patient material model continuous media indices "
                 "value and reference.");
    refuseUnless(!(indices.has_reference() && hasValues),
                 "Request has both patient material model discrete patient material model continuous media indices "
                 "value and reference.");
    refuseNul(indices.reference(), CONTINUOUS_MEDIA_INDICES_REFERENCE_HOLDS_NUL);
    refuseUnless(discrete.has_interpolationrule(),
                 "Request missing patient material model discrete patient material model interpolation rule.");
    // Only nearest-neighbour interpolation is accepted; any other rule is refused as unsupported.
    refuseUnless(discrete.interpolationrule() == contract::NearestNeighbourInterpolation,
                 "Request patient material model discrete patient material model interpolation rule unsupported.");
    refuseUnless(model.has_materialtable() && model.materialtable().has_densitytomaterialreference(),
                 "Request missing density to material reference.");
    const std::string& densityToMaterial = model.materialtable().densitytomaterialreference();
    refuseNul(densityToMaterial, DENSITY_TO_MATERIAL_REFERENCE_HOLDS_NUL);
    // The density-to-material path must lead to an existing regular file; the grid is checked only
    // after this, so file refusals come before grid refusals.
    refuseUnlessRegularFile(
        densityToMaterial,
        {"The density to material reference path part of the request does not exist or isn't a file: " +
         platform::quotedText(densityToMaterial)});
    checkUniformPointGrid(discrete.uniformpointgrid());
}

namespace {

// A sign check alone lets a value that is not a number through, so each number whose sign is checked
// is first checked to be finite, on every machine and range shifter of the request, also on those no
// calculation reads.
void checkRangeShifter(const contract::RangeShifter& rangeShifter)
{
    // The id must be non-empty; thickness and position must be finite and not negative, so 0
    // passes; the material id is checked for presence only.
    refuseUnless(rangeShifter.has_rangeshifterid(), "Request is missing proton treatment machine range shifter id.");
    refuseUnless(!rangeShifter.rangeshifterid().empty(), "Request proton treatment machine range shifter id is empty.");
    refuseUnless(rangeShifter.has_thickness(), "Request is missing proton treatment machine range shifter thickness.");
    refuseUnless(isFiniteNumber(rangeShifter.thickness()),
                 "Request proton treatment machine range shifter thickness is not a finite number.");
    refuseUnless(!(rangeShifter.thickness() < 0),
                 "Request proton treatment machine range shifter thickness is negative.");
    refuseUnless(rangeShifter.has_position(), "Request is missing proton treatment machine range shifter position.");
    refuseUnless(isFiniteNumber(rangeShifter.position()),
                 "Request proton treatment machine range shifter position is not a finite number.");
    refuseUnless(!(rangeShifter.position() < 0), "Request proton treatment machine range shifter position is negative.");
    refuseUnless(rangeShifter.has_materialid(), "Request is missing proton treatment machine range shifter material.");
}

}  // namespace

// Every machine in the request gets these checks, whether or not a beam names it.
void checkProtonTreatmentMachine(const contract::ProtonTreatmentMachine& machine)
{
    refuseUnless(machine.has_treatmentmachineid(), "Request is missing proton treatment machine id.");
    refuseUnless(!machine.treatmentmachineid().empty(), "Request proton treatment machine id is empty.");
    refuseUnless(machine.has_geometry(), "Request is missing proton treatment machine geometry.");
    const auto& geometry = machine.geometry();
    refuseUnless(geometry.has_sourcetoisocenter(),
                 "Request is missing proton treatment machine geometry source to isocenter.");
    refuseUnless(isFiniteNumber(geometry.sourcetoisocenter()),
                 "Request proton treatment machine geometry source to isocenter is not a finite number.");
    refuseUnless(!(geometry.sourcetoisocenter() < 0),
                 "Request proton treatment machine geometry source to isocenter is negative.");
    refuseUnless(geometry.has_xfocustoisocenter(),
                 "Request is missing proton treatment machine geometry x focus to isocenter.");
    // A focus distance that is not finite gets the named constant message, while a negative one
    // gets its own text.
    refuseUnless(isFiniteNumber(geometry.xfocustoisocenter()), X_FOCUS_TO_ISOCENTER_NOT_ABOVE_0);
    refuseUnless(!(geometry.xfocustoisocenter() < 0),
                 "Request proton treatment machine geometry x focus to isocenter is negative.");
    refuseUnless(geometry.has_yfocustoisocenter(),
                 "Request is missing proton treatment machine geometry y focus to isocenter.");
    refuseUnless(isFiniteNumber(geometry.yfocustoisocenter()), Y_FOCUS_TO_ISOCENTER_NOT_ABOVE_0);
    refuseUnless(!(geometry.yfocustoisocenter() < 0),
                 "Request proton treatment machine geometry y focus to isocenter is negative.");
    // A machine must not name a snout at all.
    refuseUnless(!machine.has_snoutid(), "Proton treatment machine using snout id is not supported.");
    for (const auto& rangeShifter : machine.rangeshifters()) {
        checkRangeShifter(rangeShifter);
    }
    // The NUL check comes first so the directory check never sees a path the system cannot take.
    refuseNul(machine.iddlocation(), IDD_LOCATION_HOLDS_NUL);
    refuseUnlessDirectory(machine.iddlocation(), {"Request proton treatment machine IDD location is not a directory."});
}

// Each table top field may be absent; a present one must equal exactly 0.
void checkTableTop(const contract::TableTop& tableTop)
{
    // A value that is not a number compares unequal to 0 and is refused with the rest.
    refuseUnless(!tableTop.has_pitchangle() || tableTop.pitchangle() == 0, "Table top pitch angle must be 0.");
    refuseUnless(!tableTop.has_rollangle() || tableTop.rollangle() == 0, "Table top roll angle must be 0.");
    refuseUnless(!tableTop.has_verticalposition() || tableTop.verticalposition() == 0,
                 "Table top vertical position must be 0.");
    refuseUnless(!tableTop.has_longitudinalposition() || tableTop.longitudinalposition() == 0,
                 "Table top longitudinal position must be 0.");
    refuseUnless(!tableTop.has_lateralposition() || tableTop.lateralposition() == 0,
                 "Table top lateral position must be 0.");
}

// Theta squared, radius theta and the definition plane need only be present; radius square must
// also be nonzero.
void checkFermiEygesMoments(const contract::FermiEygesMoments& moments)
{
    refuseUnless(moments.has_thetasquared(), "Request missing scan spot position Fermi/Eyges moments theta squared.");
    refuseUnless(moments.has_radiustheta(), "Request missing scan spot position Fermi/Eyges moments radius theta.");
    refuseUnless(moments.has_radiussquare() && moments.radiussquare() != 0,
                 "Request missing scan spot position Fermi/Eyges moments radius square or value is zero.");
    refuseUnless(moments.has_definitionplane(),
                 "Request missing scan spot position Fermi/Eyges moments definition plane.");
}

// Each spot needs an index, X, Y, both Fermi/Eyges moment sets and an intensity; the values of X,
// Y and intensity are not range-checked here.
void checkScanSpotPosition(const contract::ScanSpotPosition& spot)
{
    refuseUnless(spot.has_scanspotpositionindex(), "Request missing scan spot position index.");
    refuseUnless(spot.has_x(), "Request missing scan spot position X.");
    refuseUnless(spot.has_y(), "Request missing scan spot position Y.");
    refuseUnless(spot.has_fermieygesmomentsx(), "Request missing scan spot position Fermi/Eyges moments X.");
    checkFermiEygesMoments(spot.fermieygesmomentsx());
    refuseUnless(spot.has_fermieygesmomentsy(), "Request missing scan spot position Fermi/Eyges moments Y.");
    checkFermiEygesMoments(spot.fermieygesmomentsy());
    refuseUnless(spot.has_spotintensity(), "Request missing scan spot position spot intensity.");
}

void checkControlPoint(const contract::ControlPoint& controlPoint, ControlPointUse use)
{
    // Energy search reads neither the nominal energy nor the range shifter id, so only it skips
    // their checks.
    const bool readsEnergyAndRangeShifter = use != ControlPointUse::EnergySearch;
    refuseUnless(controlPoint.has_controlpointindex(), "Request missing control point index.");
    if (readsEnergyAndRangeShifter) {
        refuseUnless(controlPoint.has_nominalbeamenergy(), "Request missing control point nominal beam energy.");
    }
    refuseUnless(controlPoint.has_isocenterposition(), "Request missing control point isocenter position.");
    checkTriplet(controlPoint.isocenterposition());
    refuseUnless(controlPoint.has_gantryangle(), "Request missing control point gantry angle.");
    // The beam limiting device angle may be absent, but when present it must be exactly 0.
    refuseUnless(!controlPoint.has_beamlimitingdeviceangle() || controlPoint.beamlimitingdeviceangle() == 0,
                 "Request control point beam limiting angle must be 0.");
    refuseUnless(controlPoint.has_patientsupportangle(), "Request missing control point patient support angle.");
    refuseUnless(controlPoint.has_tabletop(), "Request missing control point table top.");
    checkTableTop(controlPoint.tabletop());
    // Only a spot-dose use checks scan spots, and then it needs at least one spot, each checked in
    // request order.
    if (use == ControlPointUse::SpotDose) {
        refuseUnless(controlPoint.scanspotpositions_size() > 0, "Request missing control point scan spot positions.");
        for (const auto& spot : controlPoint.scanspotpositions()) {
            checkScanSpotPosition(spot);
        }
    }
    if (readsEnergyAndRangeShifter) {
        // The range shifter id is optional, but a present id must not be empty.
        refuseUnless(!controlPoint.has_rangeshifterid() || !controlPoint.rangeshifterid().empty(),
                     "Request control point range shifter id is empty.");
    }
}
