// A request written as protobuf text and encoded by protoc, the way a calling service's own
// tools produce one, must read through our file reader with every field where it was written.
#include "TestMessages.h"

#include "HalvornContracts/ContractGenerator/MessageFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace contract = contract_test::contract;

// Fields written at zero or false (ManualPrecision Value, ApplyNuclearScatteringCorrection,
// SourceToIsocenter, BeamNumber, GantryAngle) and empty blocks such as UniformSampling {} and
// TableTop {} still set those fields in proto2. The test below therefore expects has_ to be true
// for them, while fields left out of the text must read as absent.
const char* const kTextRequest = R"(
ProtonPencilBeamSettings {
  ComputationalHardware: CPU
  RayTracingMethod { UniformSampling {} }
  ApplyNuclearScatteringCorrection: false
  MultipleScatteringModel { RossiMultipleScatteringModel {} }
  SpotDecomposition { ManualPrecision { Value: 0 } }
  SpotCalculationBoundingArea { BoundingAreaFromCylinder {} }
  MaterialDataLocation: "materials"
  DoseToWater: true
}
PatientMaterialModel {
  MaterialTable { DensityToMaterialReference: "density_to_material.json" }
  DiscretePatientMaterialModel {
    UniformPointGrid {
      FirstPoint { X: -1 Y: 0 Z: 2.5 }
      GridSpacing { X: 2 Y: 3 Z: 4 }
      GridSize { X: 2 Y: 1 Z: 3 }
      GridStride { X: 7 Y: 7 Z: 7 }
    }
    ContinuousMediaIndices { Value: [1, 2, 3, 4, 5, 6] }
    InterpolationRule: NearestNeighbourInterpolation
  }
}
ProtonTreatmentMachines {
  TreatmentMachineId: "Gantry 1"
  Geometry { SourceToIsocenter: 0 XFocusToIsocenter: 2100 YFocusToIsocenter: 1800 }
  RangeShifters { RangeShifterId: "RS" Thickness: 40 Position: 300 MaterialId: LEXAN }
  IDDLocation: "machine"
}
IonRadiationSet {
  PrimaryDosimeterUnit: MonitorUnits
  IonBeams {
    BeamNumber: 0
    TreatmentMachineId: "Gantry 1"
    RadiationType: Proton
    ScanMode: StandardPencilBeamScanning
    ControlPoints {
      ControlPointIndex: 5
      NominalBeamEnergy: 150.5
      IsocenterPosition { X: 0 Y: 0 Z: 0 }
      GantryAngle: 0
      PatientSupportAngle: 270
      TableTop {}
      ScanSpotPositions {
        ScanSpotPositionIndex: 0
        X: -5
        Y: 5
        FermiEygesMomentsX { ThetaSquared: 1e-05 RadiusTheta: 0 RadiusSquare: 9 DefinitionPlane: 400 }
        FermiEygesMomentsY { ThetaSquared: 2e-05 RadiusTheta: 0 RadiusSquare: 16 DefinitionPlane: 400 }
        SpotIntensity: 0.5
      }
      RangeShifterId: "RS"
    }
  }
}
DoseGrid { SameGridAsPatientMaterialModel: true }
)";

// Runs protoc without a shell, the text file as its input and the binary file as its output.
int encodeWithProtoc(const std::string& textFile, const std::string& binaryFile)
{
    // argv[0] is the executable path. --encode makes protoc read text on standard input and write
    // the binary message on standard output, which is why descriptors 0 and 1 are redirected
    // below. The message type must carry its full package name, and the .proto name is resolved
    // against --proto_path.
    const std::vector<std::string> arguments = {
        CONTRACTS_PROTOC_EXECUTABLE,
        std::string("--proto_path=") + CONTRACTS_PROTO_DIR,
        "--encode=Tavmir.Halvorn.Contract.DataContractsNative.ProtonPencilBeamDoseRequest",
        "HalvornContracts.proto",
    };
    // posix_spawn takes non-const char pointers. They point into arguments, which stays alive
    // until the spawn has happened.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The argument vector must end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before protoc starts. Standard input becomes the text file,
    // and standard output becomes the binary file, created or truncated with mode 0644. Standard
    // error is left alone, so protoc's parse errors reach the test log.
    posix_spawn_file_actions_addopen(&actions, 0, textFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, binaryFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    // posix_spawn does not search PATH, so CONTRACTS_PROTOC_EXECUTABLE must be a usable path as it
    // stands. On failure it returns an error number rather than setting errno.
    const int spawned = posix_spawn(&child, CONTRACTS_PROTOC_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    // The file actions are needed only for the spawn call, so they are released whether or not it
    // succeeded.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A failed wait or a child ended by a signal also yields -1. Otherwise protoc's own exit code
    // is returned, and 0 means the text was encoded.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(ProtocEncoding, TextRequestEncodedByProtocReadsWithEveryFieldInPlace)
{
    // The folder and both files inside it are removed when the test ends.
    const contract_test::TemporaryFolder folder;
    const std::string textFile = folder.file("request.txt");
    const std::string binaryFile = folder.file("request.bin");
    // The temporary stream is flushed and closed at the end of this statement, before protoc opens
    // the file.
    std::ofstream(textFile) << kTextRequest;
    // The test stops here if protoc failed, because reading a missing or empty binary file would
    // only add unrelated failures.
    ASSERT_EQ(0, encodeWithProtoc(textFile, binaryFile));

    contract::ProtonPencilBeamDoseRequest request;
    ASSERT_EQ(contracts::ReadResult::Ok, contracts::readMessageFromFile(binaryFile, request, 1000000000));

    const contract::ProtonPencilBeamSettings& settings = request.protonpencilbeamsettings();
    EXPECT_TRUE(settings.has_computationalhardware());
    EXPECT_EQ(contract::CPU, settings.computationalhardware());
    EXPECT_TRUE(settings.raytracingmethod().has_uniformsampling());
    // Only the alternative that was written is present; Siddon stays unset.
    EXPECT_FALSE(settings.raytracingmethod().has_siddon());
    EXPECT_FALSE(settings.raytracingmethod().uniformsampling().has_oversampling());
    EXPECT_TRUE(settings.has_applynuclearscatteringcorrection());
    EXPECT_FALSE(settings.applynuclearscatteringcorrection());
    EXPECT_TRUE(settings.multiplescatteringmodel().has_rossimultiplescatteringmodel());
    // A value written as 0 is still present, not just equal to the default.
    EXPECT_TRUE(settings.spotdecomposition().manualprecision().has_value());
    EXPECT_EQ(0, settings.spotdecomposition().manualprecision().value());
    EXPECT_TRUE(settings.spotcalculationboundingarea().has_boundingareafromcylinder());
    EXPECT_EQ("materials", settings.materialdatalocation());
    EXPECT_TRUE(settings.dosetowater());

    const contract::DiscretePatientMaterialModel& patient =
        request.patientmaterialmodel().discretepatientmaterialmodel();
    EXPECT_EQ("density_to_material.json", request.patientmaterialmodel().materialtable().densitytomaterialreference());
    // TableName was not written, so it must stay absent.
    EXPECT_FALSE(request.patientmaterialmodel().materialtable().has_tablename());
    EXPECT_EQ(2.5, patient.uniformpointgrid().firstpoint().z());
    EXPECT_TRUE(patient.uniformpointgrid().firstpoint().has_y());
    EXPECT_EQ(3.0, patient.uniformpointgrid().gridspacing().y());
    EXPECT_EQ(3, patient.uniformpointgrid().gridsize().z());
    EXPECT_EQ(7, patient.uniformpointgrid().gridstride().x());
    ASSERT_EQ(6, patient.continuousmediaindices().value_size());
    // Index 5 is the sixth list element, written as 6 and stored as a float.
    EXPECT_EQ(6.0f, patient.continuousmediaindices().value(5));
    EXPECT_FALSE(patient.continuousmediaindices().has_reference());
    EXPECT_TRUE(patient.has_interpolationrule());

    ASSERT_EQ(1, request.protontreatmentmachines_size());
    const contract::ProtonTreatmentMachine& machine = request.protontreatmentmachines(0);
    EXPECT_EQ("Gantry 1", machine.treatmentmachineid());
    // SourceToIsocenter was written as 0 and so counts as present.
    EXPECT_TRUE(machine.geometry().has_sourcetoisocenter());
    EXPECT_EQ(1800.0, machine.geometry().yfocustoisocenter());
    EXPECT_FALSE(machine.has_snoutid());
    EXPECT_EQ(contract::LEXAN, machine.rangeshifters(0).materialid());
    EXPECT_EQ("machine", machine.iddlocation());

    const contract::IonRadiationSet& radiationSet = request.ionradiationset();
    EXPECT_TRUE(radiationSet.has_primarydosimeterunit());
    ASSERT_EQ(1, radiationSet.ionbeams_size());
    const contract::IonBeam& beam = radiationSet.ionbeams(0);
    EXPECT_TRUE(beam.has_beamnumber());
    EXPECT_TRUE(beam.has_radiationtype());
    EXPECT_EQ(contract::StandardPencilBeamScanning, beam.scanmode());
    ASSERT_EQ(1, beam.controlpoints_size());
    const contract::ControlPoint& controlPoint = beam.controlpoints(0);
    EXPECT_EQ(5, controlPoint.controlpointindex());
    EXPECT_EQ(150.5, controlPoint.nominalbeamenergy());
    EXPECT_TRUE(controlPoint.isocenterposition().has_z());
    EXPECT_TRUE(controlPoint.has_gantryangle());
    EXPECT_FALSE(controlPoint.has_beamlimitingdeviceangle());
    EXPECT_EQ(270.0, controlPoint.patientsupportangle());
    // The empty TableTop {} block is present even though none of its fields are set.
    EXPECT_TRUE(controlPoint.has_tabletop());
    EXPECT_EQ("RS", controlPoint.rangeshifterid());
    ASSERT_EQ(1, controlPoint.scanspotpositions_size());
    const contract::ScanSpotPosition& spot = controlPoint.scanspotpositions(0);
    EXPECT_TRUE(spot.has_scanspotpositionindex());
    EXPECT_EQ(-5.0, spot.x());
    EXPECT_EQ(1e-05, spot.fermieygesmomentsx().thetasquared());
    EXPECT_EQ(16.0, spot.fermieygesmomentsy().radiussquare());
    EXPECT_EQ(0.5, spot.spotintensity());

    EXPECT_TRUE(request.dosegrid().samegridaspatientmaterialmodel());
    EXPECT_FALSE(request.dosegrid().has_uniformpointgrid());
    // Zero unknown fields means every tag protoc wrote matched a field of the generated class.
    EXPECT_EQ(0, request.unknown_fields().field_count());
}

}  // namespace
