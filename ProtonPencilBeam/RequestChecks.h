#pragma once
// Checks shared by the request validators. Each throws validation_error with a fixed text at the
// first field that fails and tests nothing after it.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "platform/EscapedText.h"

#include <string>

// Neither infinite nor not a number.
bool isFiniteNumber(double value);

// The focus distances must be finite on every machine of a request, and above 0 on the machine the
// beam names; both checks refuse with one text.
inline constexpr char X_FOCUS_TO_ISOCENTER_NOT_ABOVE_0[] =
    "Request proton treatment machine geometry x focus to isocenter must be a finite number above 0.";
inline constexpr char Y_FOCUS_TO_ISOCENTER_NOT_ABOVE_0[] =
    "Request proton treatment machine geometry y focus to isocenter must be a finite number above 0.";

// Presence of the three values of a Point, GridSize, GridSpacing or GridStride.
template <typename Triplet>
void checkTriplet(const Triplet& triplet)
{
    refuseUnless(triplet.has_x(), "Request missing triplet value X.");
    refuseUnless(triplet.has_y(), "Request missing triplet value Y.");
    refuseUnless(triplet.has_z(), "Request missing triplet value Z.");
}

// The machine a beam names: the first of the machines with that identifier (whole string,
// case-sensitive), or none.
const contract::ProtonTreatmentMachine* namedMachine(
    const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines, const std::string& machineId);
// The range shifter a control point names: the first of the machine's range shifters with that
// identifier (whole string, case-sensitive), or none.
const contract::RangeShifter* namedRangeShifter(const contract::ProtonTreatmentMachine& machine,
                                                const std::string& rangeShifterId);
// The machine a beam names, for a calculation: throws std::invalid_argument "Cannot find treatment
// machine for beam" when the request holds none of that identifier.
const contract::ProtonTreatmentMachine& findTreatmentMachine(
    const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines, const std::string& machineId);

// Whether the dose grid is the patient material model's grid.
bool usesPatientGrid(const contract::DoseGrid& doseGrid);

void checkUniformPointGrid(const contract::UniformPointGrid& grid);
void checkPatientMaterialModel(const contract::PatientMaterialModel& model);
void checkProtonTreatmentMachine(const contract::ProtonTreatmentMachine& machine);
void checkTableTop(const contract::TableTop& tableTop);
void checkFermiEygesMoments(const contract::FermiEygesMoments& moments);
void checkScanSpotPosition(const contract::ScanSpotPosition& spot);

// What a calculation reads of a control point, and so what its validation demands.
enum class ControlPointUse {
    SpotDose,         // nominal energy, scan spots with their moments, range shifter id
    BraggPeakSearch,  // nominal energy and range shifter id; the spots are not validated
    EnergySearch,     // neither nominal energy nor range shifter id nor spots
};

void checkControlPoint(const contract::ControlPoint& controlPoint,
                       ControlPointUse use = ControlPointUse::SpotDose);

// The refusals of a path field holding a NUL character, which would cut the path where the system
// reads it: the program would read another file than the one the request names.
inline constexpr char MATERIAL_DATA_LOCATION_HOLDS_NUL[] =
    "Request material data location must not hold a NUL character.";
inline constexpr char DENSITY_TO_MATERIAL_REFERENCE_HOLDS_NUL[] =
    "Request density to material reference must not hold a NUL character.";
inline constexpr char CONTINUOUS_MEDIA_INDICES_REFERENCE_HOLDS_NUL[] =
    "Request continuous media indices reference must not hold a NUL character.";
inline constexpr char IDD_LOCATION_HOLDS_NUL[] =
    "Request proton treatment machine IDD location must not hold a NUL character.";

// Throws validation_error with the refusal when the path holds a NUL character.
void refuseNul(const std::string& path, const char* refusal);

// Throw validation_error with the refusal unless the path names an existing directory, or a
// regular file (a link to one counts; a device, a pipe or a socket does not); the refusal, which
// quotes whatever outside value it holds, goes into the FATAL line as it is, and names the path
// besides (platform::FileFault), for the ERROR line before its FATAL line. Like
// isExistingDirectory of the depth-dose folder reader they use existingPathStatus: a missing path,
// one too long for the file system, or one whose symbolic links go round in a loop, is refused; a
// status that cannot be read for another reason throws boost::filesystem::filesystem_error.
void refuseUnlessDirectory(const std::string& path, const platform::LogText& refusal);
void refuseUnlessRegularFile(const std::string& path, const platform::LogText& refusal);
