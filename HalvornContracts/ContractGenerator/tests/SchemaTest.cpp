// The generated descriptors must match the contract tables field for field: the calling
// service writes these numbers, labels, types and defaults on its side.
#include "HalvornContracts.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace contract = Tavmir::Halvorn::Contract::DataContractsNative;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Every message in schema order, then its fields: number, label, type, name and the declared
// default where the schema declares one.
const char* const kGoldenMessages = R"(
AdaptivePrecision
AirScatteringRequest
  1 optional string MaterialDataLocation
  2 repeated EnergyAndDistances EnergiesAndDistances
AirScatteringResult
  1 repeated IdAndSigmas IdsAndSigmas
BeamIdentification
  1 optional int32 BeamNumber = 0
BoundingAreaFromCylinder
BraggPeakPositionForEnergyRequest
  1 optional BraggPeakPositionForEnergySettings Settings
  2 optional PatientMaterialModel PatientMaterialModel
  3 repeated ProtonTreatmentMachine ProtonTreatmentMachines
  4 optional IonBeam IonBeam
  5 repeated double OffsetFromPeak
BraggPeakPositionForEnergyResult
  1 repeated CpIndexAndPeakAndTailPosition CpIndexAndPeakAndTailPositions
BraggPeakPositionForEnergySettings
  1 optional string MaterialDataLocation
ContinuousMediaIndices
  1 optional string Reference
  2 repeated float Value
ContractGenerator
  1 optional ProtonPencilBeamDoseRequest ProtonPencilBeamDoseRequest
  2 optional ProtonSpotDoses ProtonSpotDoses
  3 optional ProtonBeamDoses ProtonBeamDoses
  4 optional ContinuousMediaIndices ContinuousMediaIndices
  5 optional MaterialTable MaterialTable
  6 optional BraggPeakPositionForEnergyRequest BraggPeakPositionForEnergyRequest
  7 optional BraggPeakPositionForEnergyResult BraggPeakPositionForEnergyResult
  8 optional EnergyForBraggPeakPositionRequest EnergyForBraggPeakPositionRequest
  9 optional EnergyForBraggPeakPositionResult EnergyForBraggPeakPositionResult
  10 optional ProtonMonteCarloDoseRequest ProtonMonteCarloDoseRequest
  11 optional AirScatteringRequest AirScatteringRequest
  12 optional AirScatteringResult AirScatteringResult
ControlPoint
  1 optional int32 ControlPointIndex = 0
  2 optional double NominalBeamEnergy = 0
  3 optional Point IsocenterPosition
  4 optional double GantryAngle = 0
  5 optional double BeamLimitingDeviceAngle = 0
  6 optional double PatientSupportAngle = 0
  7 optional TableTop TableTop
  8 repeated ScanSpotPosition ScanSpotPositions
  9 optional string RangeShifterId
CpIndexAndPeakAndTailPosition
  1 optional int32 CpIndex = 0
  2 repeated PeakAndTailPosition PeakAndTailPositions
DiscretePatientMaterialModel
  1 optional UniformPointGrid UniformPointGrid
  2 optional ContinuousMediaIndices ContinuousMediaIndices
  3 optional InterpolationRule InterpolationRule = NearestNeighbourInterpolation
DoseGrid
  1 optional bool SameGridAsPatientMaterialModel = false
  2 optional UniformPointGrid UniformPointGrid
EnergyAndDistances
  1 optional int32 Id = 0
  2 optional double Energy = 0
  3 repeated double Distances
EnergyForBraggPeakPositionRequest
  1 optional EnergyForBraggPeakPositionSettings Settings
  2 optional PatientMaterialModel PatientMaterialModel
  3 repeated ProtonTreatmentMachine ProtonTreatmentMachines
  4 optional IonBeam IonBeam
  5 repeated Point BraggPeakPositions
EnergyForBraggPeakPositionResult
  1 repeated float Energies
EnergyForBraggPeakPositionSettings
  1 optional string MaterialDataLocation
FermiEygesMoments
  1 optional double ThetaSquared = 0
  2 optional double RadiusTheta = 0
  3 optional double RadiusSquare = 0
  4 optional double DefinitionPlane = 0
GridSize
  1 optional int32 X = 0
  2 optional int32 Y = 0
  3 optional int32 Z = 0
GridSpacing
  1 optional double X = 0
  2 optional double Y = 0
  3 optional double Z = 0
GridStride
  1 optional int32 X = 0
  2 optional int32 Y = 0
  3 optional int32 Z = 0
IdAndSigmas
  1 optional int32 Id = 0
  2 repeated double Sigmas
IonBeam
  1 optional int32 BeamNumber = 0
  2 optional string TreatmentMachineId
  3 optional RadiationType RadiationType = Proton
  4 optional ScanMode ScanMode = None
  5 repeated ControlPoint ControlPoints
IonRadiationSet
  1 optional PrimaryDosimeterUnit PrimaryDosimeterUnit = MonitorUnits
  2 repeated IonBeam IonBeams
ManualPrecision
  1 optional int32 Value = 0
MaterialTable
  1 optional string TableName
  2 optional string DensityToMaterialReference
MonteCarloStoppingCriteria
  1 optional float DoseThreshold = 0
  2 optional float MaxParticlesPerSpot = 0
  3 optional float UncertaintyPerSpot = 0
MultipleScatteringModel
  1 optional RossiMultipleScatteringModel RossiMultipleScatteringModel
MultipleSparseFloatArrays
  1 repeated int32 IndexOffsets
  2 repeated int32 Indicies
  3 repeated float Values
PatientMaterialModel
  1 optional MaterialTable MaterialTable
  2 optional DiscretePatientMaterialModel DiscretePatientMaterialModel
PeakAndTailPosition
  1 optional Point BraggPeak
  2 optional Point TailEnd
Point
  1 optional double X = 0
  2 optional double Y = 0
  3 optional double Z = 0
ProtonBeamDoses
  1 optional PrimaryDosimeterUnit PrimaryDosimeterUnit = MonitorUnits
  2 repeated BeamIdentification BeamIdentifications
  3 optional RelativeBeamDoses RelativeBeamDoses
ProtonMachineGeometry
  1 optional double SourceToIsocenter = 0
  2 optional double XFocusToIsocenter = 0
  3 optional double YFocusToIsocenter = 0
ProtonMonteCarloDoseRequest
  1 optional ProtonMonteCarloSettings Settings
  2 optional PatientMaterialModel PatientMaterialModel
  3 repeated ProtonTreatmentMachine ProtonTreatmentMachines
  4 optional IonRadiationSet IonRadiationSet
  5 optional DoseGrid DoseGrid
ProtonMonteCarloSettings
  1 optional ComputationalHardware ComputationalHardware = CPU
  2 optional SpotCalculationBoundingArea SpotCalculationBoundingArea
  3 optional string DataLocation
  4 optional MonteCarloStoppingCriteria StoppingCriteria
  5 optional bool DoseToWater = false
  6 optional float PhotonCutoffEnergy = 0
  7 optional float ElectronCutoffEnergy = 0
  8 optional float ProtonCutoffEnergy = 0
ProtonPencilBeamDoseRequest
  1 optional ProtonPencilBeamSettings ProtonPencilBeamSettings
  2 optional PatientMaterialModel PatientMaterialModel
  3 repeated ProtonTreatmentMachine ProtonTreatmentMachines
  4 optional IonRadiationSet IonRadiationSet
  5 optional DoseGrid DoseGrid
ProtonPencilBeamSettings
  1 optional ComputationalHardware ComputationalHardware = CPU
  2 optional RayTracingMethod RayTracingMethod
  3 optional bool ApplyNuclearScatteringCorrection = false
  4 optional MultipleScatteringModel MultipleScatteringModel
  5 optional SpotDecomposition SpotDecomposition
  6 optional SpotCalculationBoundingArea SpotCalculationBoundingArea
  7 optional string MaterialDataLocation
  8 optional bool DoseToWater = false
ProtonSpotDoses
  1 optional PrimaryDosimeterUnit PrimaryDosimeterUnit = MonitorUnits
  2 repeated SpotIdentification SpotIdentifications
  3 optional RelativeSpotDoses RelativeSpotDoses
ProtonTreatmentMachine
  1 optional string TreatmentMachineId
  2 optional ProtonMachineGeometry Geometry
  3 optional string SnoutId
  4 repeated RangeShifter RangeShifters
  5 optional string IDDLocation
RangeShifter
  1 optional string RangeShifterId
  2 optional double Thickness = 0
  3 optional double Position = 0
  4 optional RangeShifterMaterial MaterialId = PMMA
RayTracingMethod
  1 optional Siddon Siddon
  2 optional UniformSampling UniformSampling
RelativeBeamDoseValues
  1 optional string Reference
  2 repeated float Value
RelativeBeamDoses
  1 optional UniformPointGrid UniformPointGrid
  2 optional RelativeBeamDoseValues RelativeBeamDoseValues
RelativeSpotDoseValues
  1 optional string Reference
  2 optional MultipleSparseFloatArrays Value
RelativeSpotDoses
  1 optional UniformPointGrid UniformPointGrid
  2 optional RelativeSpotDoseValues RelativeDoseValues
RossiMultipleScatteringModel
  1 optional float Es = 0
ScanSpotPosition
  1 optional int32 ScanSpotPositionIndex = 0
  2 optional double X = 0
  3 optional double Y = 0
  4 optional FermiEygesMoments FermiEygesMomentsX
  5 optional FermiEygesMoments FermiEygesMomentsY
  6 optional double SpotIntensity = 0
Siddon
SpotCalculationBoundingArea
  1 optional BoundingAreaFromCylinder BoundingAreaFromCylinder
SpotDecomposition
  1 optional ManualPrecision ManualPrecision
  2 optional AdaptivePrecision AdaptivePrecision
SpotIdentification
  1 optional int32 BeamNumber = 0
  2 optional int32 ControlPointIndex = 0
  3 optional int32 ScanSpotPositionIndex = 0
  4 optional double SpotIntensity = 0
TableTop
  1 optional double PitchAngle = 0
  2 optional double RollAngle = 0
  3 optional double VerticalPosition = 0
  4 optional double LongitudinalPosition = 0
  5 optional double LateralPosition = 0
UniformPointGrid
  1 optional Point FirstPoint
  2 optional GridSpacing GridSpacing
  3 optional GridSize GridSize
  4 optional GridStride GridStride
UniformSampling
  1 optional int32 Oversampling = 0
)";

// Message and enum fields are named by their short schema type, such as Point or ScanMode. Scalar
// fields use protobuf's lower-case type name, such as int32, double or string, as in the golden
// table.
std::string typeName(const FieldDescriptor& field)
{
    if (field.message_type() != nullptr) {
        return field.message_type()->name();
    }
    if (field.enum_type() != nullptr) {
        return field.enum_type()->name();
    }
    return field.type_name();
}

// This is called only when the schema declares a default. Numbers go through the stream's default
// formatting, so a double 0 prints as "0". Bools print as words and enums as the value name, for
// example "NearestNeighbourInterpolation". Any other type prints a placeholder, so an unexpected
// declared default, for instance on a string, makes the table comparison fail visibly.
std::string defaultText(const FieldDescriptor& field)
{
    std::ostringstream text;
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: text << field.default_value_int32(); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: text << field.default_value_double(); break;
    case FieldDescriptor::CPPTYPE_FLOAT: text << field.default_value_float(); break;
    case FieldDescriptor::CPPTYPE_BOOL: text << (field.default_value_bool() ? "true" : "false"); break;
    case FieldDescriptor::CPPTYPE_ENUM: text << field.default_value_enum()->name(); break;
    default: text << "<unexpected default>"; break;
    }
    return text.str();
}

// The leading line break matches the golden literal, which starts with a line break right after
// R"(. Messages come in file declaration order and fields in declaration order. A message without
// fields, such as AdaptivePrecision, gives only its name line. Only is_repeated decides the label,
// so a required field would print as optional; the next test checks separately that there are
// none.
std::string renderMessages(const FileDescriptor& file)
{
    std::ostringstream text;
    text << '\n';
    for (int m = 0; m < file.message_type_count(); ++m) {
        const Descriptor& message = *file.message_type(m);
        text << message.name() << '\n';
        for (int f = 0; f < message.field_count(); ++f) {
            const FieldDescriptor& field = *message.field(f);
            text << "  " << field.number() << ' ' << (field.is_repeated() ? "repeated" : "optional") << ' '
                 << typeName(field) << ' ' << field.name();
            if (field.has_default_value()) {
                text << " = " << defaultText(field);
            }
            text << '\n';
        }
    }
    return text.str();
}

// Any generated message's descriptor leads to the same file descriptor, which is owned by the
// generated pool, so returning a reference is fine.
const FileDescriptor& contractsFile()
{
    return *contract::Point::descriptor()->file();
}

TEST(Schema, MessagesFieldsAndDefaultsMatchTheContractTables)
{
    // The whole table is compared as one string, so the failure output shows the first place where
    // a number, label, type, name or default differs.
    EXPECT_EQ(kGoldenMessages, renderMessages(contractsFile()));
}

TEST(Schema, FileIsRegisteredUnderItsOwnNameAsPlainProto2)
{
    const FileDescriptor& file = contractsFile();
    EXPECT_EQ("HalvornContracts.proto", file.name());
    // The generated pool must know the file under the same name that protoc is given in the
    // encoding test.
    EXPECT_EQ(&file, google::protobuf::DescriptorPool::generated_pool()->FindFileByName("HalvornContracts.proto"));
    EXPECT_EQ("Tavmir.Halvorn.Contract.DataContractsNative", file.package());
    // proto2 gives singular scalars explicit presence and allows declared defaults, which the has_
    // checks and the default column rely on.
    EXPECT_EQ(FileDescriptor::SYNTAX_PROTO2, file.syntax());
    EXPECT_EQ(0, file.dependency_count());
    EXPECT_EQ(0, file.service_count());
    EXPECT_EQ(0, file.extension_count());
    // With messages in alphabetical order, counting from AdaptivePrecision at 0 puts Point at
    // index 32 and UniformSampling at 55, which gives 56 messages. The six enums likewise put
    // ScanMode last, at index 5.
    EXPECT_EQ(56, file.message_type_count());
    EXPECT_EQ(6, file.enum_type_count());
    EXPECT_EQ(contract::Point::descriptor(), file.message_type(32));
    EXPECT_EQ(contract::ScanMode_descriptor(), file.enum_type(5));

    for (int m = 0; m < file.message_type_count(); ++m) {
        const Descriptor& message = *file.message_type(m);
        SCOPED_TRACE(message.name());
        // The schema is flat: there are no nested types, no nested enums and no oneofs.
        // Alternatives such as Siddon and UniformSampling are plain optional fields, so nothing in
        // the schema stops both from being set.
        EXPECT_EQ(0, message.nested_type_count());
        EXPECT_EQ(0, message.enum_type_count());
        EXPECT_EQ(0, message.oneof_decl_count());
        EXPECT_EQ(0, message.extension_range_count());
        for (int f = 0; f < message.field_count(); ++f) {
            const FieldDescriptor& field = *message.field(f);
            SCOPED_TRACE(field.name());
            EXPECT_FALSE(field.is_required());
            // Both the effective packing and the declared option are checked. Repeated scalars
            // must be unpacked, with each element under its own tag, and the packed option must
            // not even be written.
            EXPECT_FALSE(field.is_packed());
            EXPECT_FALSE(field.options().has_packed());
            // Field numbers run from 1 upward without gaps, in declaration order.
            EXPECT_EQ(f + 1, field.number());
        }
    }
}

TEST(Schema, EnumerationsHoldTwoValuesEachAndAcceptOnlyThem)
{
    // Each case pairs an enum descriptor with its generated IsValid function and the two value
    // names expected at numbers 0 and 1.
    struct EnumCase {
        const EnumDescriptor* descriptor;
        bool (*isValid)(int);
        const char* name;
        const char* value0;
        const char* value1;
    };
    const std::vector<EnumCase> cases = {
        {contract::ComputationalHardware_descriptor(), contract::ComputationalHardware_IsValid,
         "ComputationalHardware", "CPU", "GPU"},
        {contract::InterpolationRule_descriptor(), contract::InterpolationRule_IsValid, "InterpolationRule",
         "NearestNeighbourInterpolation", "LinearInterpolation"},
        {contract::PrimaryDosimeterUnit_descriptor(), contract::PrimaryDosimeterUnit_IsValid,
         "PrimaryDosimeterUnit", "MonitorUnits", "NumberOfParticles"},
        {contract::RadiationType_descriptor(), contract::RadiationType_IsValid, "RadiationType", "Proton",
         "Carbon"},
        {contract::RangeShifterMaterial_descriptor(), contract::RangeShifterMaterial_IsValid,
         "RangeShifterMaterial", "PMMA", "LEXAN"},
        {contract::ScanMode_descriptor(), contract::ScanMode_IsValid, "ScanMode", "None",
         "StandardPencilBeamScanning"},
    };
    const FileDescriptor& file = contractsFile();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EnumCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cases list must follow the file's enum order, because the i-th case is compared with
        // the i-th enum in the file.
        EXPECT_EQ(file.enum_type(static_cast<int>(i)), c.descriptor);
        EXPECT_EQ(c.name, c.descriptor->name());
        ASSERT_EQ(2, c.descriptor->value_count());
        EXPECT_EQ(c.value0, c.descriptor->value(0)->name());
        EXPECT_EQ(0, c.descriptor->value(0)->number());
        EXPECT_EQ(c.value1, c.descriptor->value(1)->name());
        EXPECT_EQ(1, c.descriptor->value(1)->number());
        for (int number : {0, 1}) {
            EXPECT_TRUE(c.isValid(number)) << number;
        }
        // The checked numbers sit just outside the valid range of 0 and 1, plus the int extremes;
        // IsValid must reject all of them.
        for (int number : {-1, 2, INT_MAX, INT_MIN}) {
            EXPECT_FALSE(c.isValid(number)) << number;
        }
    }
    EXPECT_EQ(1, contract::LEXAN);
    // Enum values are unscoped constants in the package namespace, so None here is ScanMode's
    // value 0.
    EXPECT_EQ(0, contract::None);
}

TEST(Schema, DefaultInstancesReadAsDefaultsAllTheWayDown)
{
    // Reading an unset submessage returns that type's default instance rather than null, so
    // chained reads such as firstpoint().x() give 0 and leave has_ false.
    const contract::UniformPointGrid& grid = contract::UniformPointGrid::default_instance();
    EXPECT_FALSE(grid.has_firstpoint());
    EXPECT_EQ(&contract::Point::default_instance(), &grid.firstpoint());
    EXPECT_FALSE(grid.firstpoint().has_x());
    EXPECT_EQ(0.0, grid.firstpoint().x());

    const contract::ControlPoint& controlPoint = contract::ControlPoint::default_instance();
    EXPECT_EQ(&contract::TableTop::default_instance(), &controlPoint.tabletop());
    EXPECT_EQ(&contract::Point::default_instance(), &controlPoint.isocenterposition());
    EXPECT_EQ("", controlPoint.rangeshifterid());
    EXPECT_EQ(0, controlPoint.scanspotpositions_size());

    const contract::IonBeam& beam = contract::IonBeam::default_instance();
    // Unset enum fields read as their declared defaults, Proton and None, which are both value 0
    // in these enums.
    EXPECT_EQ(contract::Proton, beam.radiationtype());
    EXPECT_EQ(contract::None, beam.scanmode());
    // Nothing is set on the default instance, so it serializes to zero bytes; defaults are never
    // written.
    EXPECT_EQ(0, beam.ByteSizeLong());
}

}  // namespace
