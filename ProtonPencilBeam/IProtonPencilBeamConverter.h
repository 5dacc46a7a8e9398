#pragma once
// Between contract messages (DICOM patient system) and the model objects of the engine (IEC
// patient system). Every calculator reaches the messages' content only through these operations.
#include "ProtonPencilBeam/ContractMessages.h"

#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "dose_calculation/proton_spot_base/SpotId.h"
#include "numerics/function/SampledFunction3D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "numerics/transforms/RtBeamSetupGeometry.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/MaterialsLUT.h"
#include "physics/material/VoxelProperties.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/MeasuredIddSet.h"
#include "radio_therapy/PatientModel.h"

#include <memory>
#include <string>

// Operations that call others of this interface call them virtually, so overriding one changes
// the operations built on it. Only createPatientModel changes the converter; createSpotId and
// createProtonSpotData, with what they call, run on the spot threads at once.
class IProtonPencilBeamConverter {
public:
    virtual ~IProtonPencilBeamConverter() = default;

    virtual radio_therapy::MeasuredIddSet createMeasuredIddSet(const std::string& iddLocation,
                                                               const std::string& materialDataLocation) const = 0;
    virtual proton_spot_base::SpotId createSpotId(const contract::IonBeam& ionBeam,
                                                  const contract::ControlPoint& controlPoint,
                                                  const contract::ScanSpotPosition& scanSpot) const = 0;
    virtual std::unique_ptr<proton_spot_base::ProtonSpotData> createProtonSpotData(
        const contract::ControlPoint& controlPoint, const contract::ScanSpotPosition& scanSpot,
        const contract::ProtonTreatmentMachine& machine, const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
        const physics::material::MaterialPropertiesTable& materialTable, double residualDoseParameter) const = 0;
    virtual radio_therapy::PatientModel createPatientModel(
        const contract::PatientMaterialModel& patientMaterialModel,
        const std::shared_ptr<const physics::material::MaterialPropertiesTable>& materialTable) = 0;
    virtual std::shared_ptr<const physics::material::MaterialPropertiesTable> createMaterialPropertiesTable(
        const std::string& materialDataLocation) const = 0;

    // Grids and points without a change of coordinate system.
    virtual std::unique_ptr<contract::UniformPointGrid> convertToUniformPointGrid(
        const numerics::UniformGrid3D& grid) const = 0;
    virtual numerics::UniformGrid3D convertToUniformGrid3D(const contract::UniformPointGrid& grid) const = 0;
    // A DICOM grid message as the IEC model grid of the same voxels, and back.
    virtual numerics::UniformGrid3D createDoseGrid(const contract::UniformPointGrid& dicomGrid) const = 0;
    virtual std::unique_ptr<contract::UniformPointGrid> convertDoseGrid(
        const numerics::UniformGrid3D& iecGrid) const = 0;

    virtual std::shared_ptr<numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry> createProtonMachineGeometry(
        const contract::ProtonMachineGeometry& machineGeometry) const = 0;
    virtual std::shared_ptr<numerics::RtBeamSetupGeometry> createRtBeamSetupGeometry(
        const contract::ControlPoint& controlPoint) const = 0;
    // A new object on every call.
    virtual std::shared_ptr<numerics::ProtonSpotSetupGeometry> createProtonSpotSetupGeometry(
        const contract::ControlPoint& controlPoint, const contract::ProtonTreatmentMachine& machine) const = 0;

    virtual std::unique_ptr<contract::Point> convertToPoint(const numerics::Point3D& point) const = 0;
    virtual numerics::Point3D convertToPoint3D(contract::Point point) const = 0;
    virtual numerics::Point3D convertToPoint3DInIec(contract::Point dicomPoint) const = 0;
    virtual std::unique_ptr<contract::Point> convertToPointInDicom(const numerics::Point3D& iecPoint) const = 0;

    // The voxel values (g/cm3, z fastest over the DICOM grid) as the IEC material matrix.
    virtual numerics::SampledFunction3D<physics::material::VoxelProperties> createMaterialMatrix(
        const contract::ContinuousMediaIndices& indices, const contract::UniformPointGrid& dicomGrid,
        const physics::material::MaterialsLUT& densityToMaterial) const = 0;
    virtual std::shared_ptr<const radio_therapy::IddCurve> createIddCurve(
        const contract::ControlPoint& controlPoint, const radio_therapy::MeasuredIddSet& iddSet) const = 0;
    // Empty when the machine has no range shifter of that id.
    virtual std::shared_ptr<radio_therapy::RangeShifter> createRangeShifter(
        const contract::ProtonTreatmentMachine& machine, const std::string& rangeShifterId,
        const physics::material::MaterialPropertiesTable& materialTable) const = 0;
};
