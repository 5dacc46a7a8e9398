#pragma once
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include <string>

// The largest continuous media indices file read, in bytes.
constexpr int CONTINUOUS_MEDIA_INDICES_FILE_BYTES_LIMIT = 500000000;

class ProtonPencilBeamConverter : public IProtonPencilBeamConverter {
public:
    ProtonPencilBeamConverter() = default;
    ~ProtonPencilBeamConverter() override = default;

    // The machine's measured curves of the folder "meas" under the IDD location; the material
    // data location supplies the water table for their effective energies.
    radio_therapy::MeasuredIddSet createMeasuredIddSet(const std::string& iddLocation,
                                                       const std::string& materialDataLocation) const override;
    proton_spot_base::SpotId createSpotId(const contract::IonBeam& ionBeam, const contract::ControlPoint& controlPoint,
                                          const contract::ScanSpotPosition& scanSpot) const override;
    // A geometry and a range shifter of the spot's own; only the curve and the table are shared.
    std::unique_ptr<proton_spot_base::ProtonSpotData> createProtonSpotData(
        const contract::ControlPoint& controlPoint, const contract::ScanSpotPosition& scanSpot,
        const contract::ProtonTreatmentMachine& machine, const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
        const physics::material::MaterialPropertiesTable& materialTable, double residualDoseParameter) const override;
    // Reads the density lookup file before any voxel value. Values come from the file named by
    // the indices' Reference when it is set (also when empty), otherwise from the message.
    // Throws platform::FileError (a std::runtime_error) "Cannot read input patient material
    // model." when that file cannot be read whole as one message.
    radio_therapy::PatientModel createPatientModel(
        const contract::PatientMaterialModel& patientMaterialModel,
        const std::shared_ptr<const physics::material::MaterialPropertiesTable>& materialTable) override;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> createMaterialPropertiesTable(
        const std::string& materialDataLocation) const override;

    std::unique_ptr<contract::UniformPointGrid> convertToUniformPointGrid(
        const numerics::UniformGrid3D& grid) const override;
    // The model grid is isotropic: the spacing is GridSpacing's X; GridStride is not read.
    numerics::UniformGrid3D convertToUniformGrid3D(const contract::UniformPointGrid& grid) const override;
    numerics::UniformGrid3D createDoseGrid(const contract::UniformPointGrid& dicomGrid) const override;
    std::unique_ptr<contract::UniformPointGrid> convertDoseGrid(const numerics::UniformGrid3D& iecGrid) const override;

    std::shared_ptr<numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry> createProtonMachineGeometry(
        const contract::ProtonMachineGeometry& machineGeometry) const override;
    std::shared_ptr<numerics::RtBeamSetupGeometry> createRtBeamSetupGeometry(
        const contract::ControlPoint& controlPoint) const override;
    std::shared_ptr<numerics::ProtonSpotSetupGeometry> createProtonSpotSetupGeometry(
        const contract::ControlPoint& controlPoint, const contract::ProtonTreatmentMachine& machine) const override;

    std::unique_ptr<contract::Point> convertToPoint(const numerics::Point3D& point) const override;
    numerics::Point3D convertToPoint3D(contract::Point point) const override;
    numerics::Point3D convertToPoint3DInIec(contract::Point dicomPoint) const override;
    std::unique_ptr<contract::Point> convertToPointInDicom(const numerics::Point3D& iecPoint) const override;

    // Throws std::invalid_argument when the indices do not hold exactly one value per voxel
    // (tested before the matrix is allocated) or hold a negative or non-finite density.
    numerics::SampledFunction3D<physics::material::VoxelProperties> createMaterialMatrix(
        const contract::ContinuousMediaIndices& indices, const contract::UniformPointGrid& dicomGrid,
        const physics::material::MaterialsLUT& densityToMaterial) const override;
    // Throws std::invalid_argument when the control point's nominal energy lies outside the
    // nominal energies of the set's curves.
    std::shared_ptr<const radio_therapy::IddCurve> createIddCurve(
        const contract::ControlPoint& controlPoint, const radio_therapy::MeasuredIddSet& iddSet) const override;
    // The first range shifter whose id equals the given one exactly; empty when none does or
    // when it has no thickness. Throws std::invalid_argument "Could not find range shifter
    // material." when the table lacks its material.
    std::shared_ptr<radio_therapy::RangeShifter> createRangeShifter(
        const contract::ProtonTreatmentMachine& machine, const std::string& rangeShifterId,
        const physics::material::MaterialPropertiesTable& materialTable) const override;

private:
    // The density lookup file of the last patient model converted.
    std::string m_densityToMaterialReference;
};
