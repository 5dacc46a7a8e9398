// The message-file reader comes first: it includes protobuf headers, which the contract-check
// macros would rewrite.
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/RequestChecks.h"

#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"
#include "numerics/transforms/DicomIecConversions.h"
#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "physics/material/Materials_Data.h"
#include "platform/Files.h"
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using numerics::shape_int;
using physics::material::VoxelProperties;

// The patient-support rotation of this position is the identity; requests name no other.
constexpr int PATIENT_POSITION = 0;
// Contract messages give mass densities in g/cm3, the model takes g/mm3.
constexpr double GRAMS_PER_CM3_TO_GRAMS_PER_MM3 = 0.001;

numerics::Shape3D shapeOf(const contract::GridSize& size)
{
    // The extents are taken in x, y, z order as the message gives them; nothing here checks that
    // they are positive.
    return numerics::Shape3D(size.x(), size.y(), size.z());
}

// Whether count equals nx * ny * nz of a grid whose every extent is at least 1. The product grows
// one axis at a time and is given up once it passes the count, so 64 bits always hold it.
bool isOneValuePerVoxel(shape_int count, const numerics::Shape3D& shape)
{
    // For example, count 24 with shape (2, 3, 4) gives products 2, 6 and 24, which is true. With
    // shape (100000, 100000, 100000) the first product already passes 24, so the function returns
    // false at once.
    shape_int voxels = 1;
    for (int axis = 0; axis < 3; ++axis) {
        // A zero or negative extent would make the product 0 or negative, and could then match an
        // empty or short list.
        if (shape[axis] < 1) {
            return false;
        }
        voxels *= shape[axis];
        if (voxels > count) {
            return false;
        }
    }
    // Reached only when every partial product stayed at or below the count.
    return voxels == count;
}

// The density lookup ends the process on a negative density, and NaN compares with nothing.
bool isUsableDensity(float density)
{
    // Zero passes, and so does -0.0f, which compares equal to zero.
    return std::isfinite(density) && density >= 0.0f;
}

proton_spot_base::FermiEygesMoments momentsOf(const contract::FermiEygesMoments& moments)
{
    // The x and y moments are both built in the gantry coordinate system, with the message's
    // definition plane passed through as given.
    return proton_spot_base::FermiEygesMoments(moments.thetasquared(), moments.radiustheta(), moments.radiussquare(),
                                               moments.definitionplane(),
                                               proton_spot_base::GANTRY_COORDINATE_SYSTEM);
}

// The nominal energies of the set's first and last curve.
std::pair<double, double> measuredNominalEnergies(const radio_therapy::MeasuredIddSet& iddSet)
{
    const auto first = iddSet.getCurve(0);
    auto last = first;
    // Walks the indices from 1 until getCurve yields an empty pointer. The set must hold at least
    // one curve, since the first one is dereferenced. The range check that uses this treats the
    // first curve's energy as the lowest and the last's as the highest.
    for (std::int32_t i = 1; const auto curve = iddSet.getCurve(i); ++i) {
        last = curve;
    }
    return {first->getNominalEnergy(), last->getNominalEnergy()};
}

}  // namespace

radio_therapy::MeasuredIddSet ProtonPencilBeamConverter::createMeasuredIddSet(
    const std::string& iddLocation, const std::string& materialDataLocation) const
{
    return radio_therapy::MeasuredIddSet(JsonIntegralDepthDoseFolderReader(iddLocation, materialDataLocation).read());
}

proton_spot_base::SpotId ProtonPencilBeamConverter::createSpotId(const contract::IonBeam& ionBeam,
                                                                 const contract::ControlPoint& controlPoint,
                                                                 const contract::ScanSpotPosition& scanSpot) const
{
    // The spot intensity travels in the identifier beside the beam, control point and scan spot
    // numbers.
    return proton_spot_base::SpotId(ionBeam.beamnumber(), controlPoint.controlpointindex(),
                                    scanSpot.scanspotpositionindex(), scanSpot.spotintensity());
}

std::unique_ptr<proton_spot_base::ProtonSpotData> ProtonPencilBeamConverter::createProtonSpotData(
    const contract::ControlPoint& controlPoint, const contract::ScanSpotPosition& scanSpot,
    const contract::ProtonTreatmentMachine& machine, const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
    const physics::material::MaterialPropertiesTable& materialTable, double residualDoseParameter) const
{
    // Each call gets a new geometry, so setting this spot's position cannot touch the geometry of
    // a spot on another thread.
    auto geometry = createProtonSpotSetupGeometry(controlPoint, machine);
    geometry->setSpotPosition(numerics::Point2D(scanSpot.x(), scanSpot.y()));
    std::shared_ptr<radio_therapy::RangeShifter> rangeShifter;
    // Without a range shifter id, the spot data get an empty pointer. They also get one when
    // createRangeShifter finds no shifter or one of no thickness.
    if (controlPoint.has_rangeshifterid()) {
        rangeShifter = createRangeShifter(machine, controlPoint.rangeshifterid(), materialTable);
    }
    return std::make_unique<proton_spot_base::ProtonSpotData>(
        momentsOf(scanSpot.fermieygesmomentsx()), momentsOf(scanSpot.fermieygesmomentsy()), iddCurve,
        std::move(geometry), std::move(rangeShifter), residualDoseParameter);
}

radio_therapy::PatientModel ProtonPencilBeamConverter::createPatientModel(
    const contract::PatientMaterialModel& patientMaterialModel,
    const std::shared_ptr<const physics::material::MaterialPropertiesTable>& materialTable)
{
    // Stored in the converter. This is the one operation that changes it, so it must not run while
    // the spot threads use the converter.
    m_densityToMaterialReference = patientMaterialModel.materialtable().densitytomaterialreference();
    const auto densityToMaterial = physics::material::MaterialsLUT::createFromFileAndMaterialPropertiesTable(
        m_densityToMaterialReference, *materialTable);

    const auto& discreteModel = patientMaterialModel.discretepatientmaterialmodel();
    const auto& indices = discreteModel.continuousmediaindices();
    // Densities given inline in the message are used directly. Otherwise the reference names a
    // file holding a ContinuousMediaIndices message.
    if (!indices.has_reference()) {
        return radio_therapy::PatientModel(
            createMaterialMatrix(indices, discreteModel.uniformpointgrid(), densityToMaterial), *materialTable);
    }
    contract::ContinuousMediaIndices fileIndices;
    std::string failure;
    // The read is bounded by CONTINUOUS_MEDIA_INDICES_FILE_BYTES_LIMIT. Any result other than Ok
    // becomes a FileError that carries the reader's reason.
    if (contracts::readMessageFromFile(indices.reference(), fileIndices, CONTINUOUS_MEDIA_INDICES_FILE_BYTES_LIMIT,
                                       &failure) != contracts::ReadResult::Ok) {
        throw platform::FileError("Cannot read input patient material model.", failure);
    }
    // The file's values are checked against the message's own grid, just as inline values are.
    return radio_therapy::PatientModel(
        createMaterialMatrix(fileIndices, discreteModel.uniformpointgrid(), densityToMaterial), *materialTable);
}

std::shared_ptr<const physics::material::MaterialPropertiesTable> ProtonPencilBeamConverter::
    createMaterialPropertiesTable(const std::string& materialDataLocation) const
{
    // Built from the material list file inside the given location.
    return std::make_shared<const physics::material::MaterialPropertiesTable>(
        physics::material::MaterialPropertiesTableBuilder::createFromFile(materialDataLocation,
                                                                          Materials_Data::MATERIAL_LIST_FILE_NAME));
}

std::unique_ptr<contract::UniformPointGrid> ProtonPencilBeamConverter::convertToUniformPointGrid(
    const numerics::UniformGrid3D& grid) const
{
    auto message = std::make_unique<contract::UniformPointGrid>();
    const numerics::Point3D first = grid.first();
    auto* firstPoint = message->mutable_firstpoint();
    firstPoint->set_x(first.x());
    firstPoint->set_y(first.y());
    firstPoint->set_z(first.z());
    // Result grids hold fewer than 2^31 voxels, so extents and strides fit in 32 bits.
    auto* size = message->mutable_gridsize();
    size->set_x(static_cast<std::int32_t>(grid.shape()[0]));
    size->set_y(static_cast<std::int32_t>(grid.shape()[1]));
    size->set_z(static_cast<std::int32_t>(grid.shape()[2]));
    auto* stride = message->mutable_gridstride();
    stride->set_x(static_cast<std::int32_t>(grid.strides()[0]));
    stride->set_y(static_cast<std::int32_t>(grid.strides()[1]));
    stride->set_z(static_cast<std::int32_t>(grid.strides()[2]));
    auto* spacing = message->mutable_gridspacing();
    // The model grid has one spacing, written to each of the three axes.
    spacing->set_x(grid.spacing());
    spacing->set_y(grid.spacing());
    spacing->set_z(grid.spacing());
    return message;
}

numerics::UniformGrid3D ProtonPencilBeamConverter::convertToUniformGrid3D(const contract::UniformPointGrid& grid) const
{
    const auto& first = grid.firstpoint();
    // Only the x spacing is read: the model grid takes a single spacing for all three axes.
    return numerics::UniformGrid3D(numerics::Point3D(first.x(), first.y(), first.z()), grid.gridspacing().x(),
                                   shapeOf(grid.gridsize()));
}

numerics::UniformGrid3D ProtonPencilBeamConverter::createDoseGrid(const contract::UniformPointGrid& dicomGrid) const
{
    // The grid message is converted as it stands, then mapped to the IEC grid of the same voxels.
    return numerics::dicomGridToIecGrid(convertToUniformGrid3D(dicomGrid));
}

std::unique_ptr<contract::UniformPointGrid> ProtonPencilBeamConverter::convertDoseGrid(
    const numerics::UniformGrid3D& iecGrid) const
{
    // The inverse of createDoseGrid: the IEC grid is mapped back to DICOM before it is written as
    // a message.
    return convertToUniformPointGrid(numerics::iecGridToDicomGrid(iecGrid));
}

std::shared_ptr<numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry> ProtonPencilBeamConverter::
    createProtonMachineGeometry(const contract::ProtonMachineGeometry& machineGeometry) const
{
    return std::make_shared<numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry>(
        machineGeometry.xfocustoisocenter(), machineGeometry.yfocustoisocenter());
}

std::shared_ptr<numerics::RtBeamSetupGeometry> ProtonPencilBeamConverter::createRtBeamSetupGeometry(
    const contract::ControlPoint& controlPoint) const
{
    // The isocenter arrives in DICOM coordinates and is mapped to IEC first. The patient position
    // is always PATIENT_POSITION.
    return std::make_shared<numerics::RtBeamSetupGeometry>(controlPoint.gantryangle(),
                                                           controlPoint.patientsupportangle(), PATIENT_POSITION,
                                                           convertToPoint3DInIec(controlPoint.isocenterposition()));
}

std::shared_ptr<numerics::ProtonSpotSetupGeometry> ProtonPencilBeamConverter::createProtonSpotSetupGeometry(
    const contract::ControlPoint& controlPoint, const contract::ProtonTreatmentMachine& machine) const
{
    // A machine geometry is built from the machine message on each call and passed into the new
    // spot geometry.
    return std::make_shared<numerics::ProtonSpotSetupGeometry>(
        controlPoint.gantryangle(), controlPoint.patientsupportangle(), PATIENT_POSITION,
        convertToPoint3DInIec(controlPoint.isocenterposition()), *createProtonMachineGeometry(machine.geometry()));
}

std::unique_ptr<contract::Point> ProtonPencilBeamConverter::convertToPoint(const numerics::Point3D& point) const
{
    auto message = std::make_unique<contract::Point>();
    message->set_x(point.x());
    message->set_y(point.y());
    message->set_z(point.z());
    return message;
}

numerics::Point3D ProtonPencilBeamConverter::convertToPoint3D(contract::Point point) const
{
    return numerics::Point3D(point.x(), point.y(), point.z());
}

numerics::Point3D ProtonPencilBeamConverter::convertToPoint3DInIec(contract::Point dicomPoint) const
{
    // The plain conversion first, then the DICOM-to-IEC transform of the point.
    return numerics::dicomToIec().transformPoint(convertToPoint3D(dicomPoint));
}

std::unique_ptr<contract::Point> ProtonPencilBeamConverter::convertToPointInDicom(
    const numerics::Point3D& iecPoint) const
{
    return convertToPoint(numerics::iecToDicom().transformPoint(iecPoint));
}

numerics::SampledFunction3D<VoxelProperties> ProtonPencilBeamConverter::createMaterialMatrix(
    const contract::ContinuousMediaIndices& indices, const contract::UniformPointGrid& dicomGrid,
    const physics::material::MaterialsLUT& densityToMaterial) const
{
    // Tested before any grid or matrix exists: a short list would be read past its end, and a
    // grid the list cannot fill may be too large to allocate at all.
    const numerics::Shape3D shape = shapeOf(dicomGrid.gridsize());
    const auto& values = indices.value();
    // For example, a 2 × 3 × 4 grid needs exactly 24 values. Both 23 and 25 are refused before
    // anything is allocated.
    if (!isOneValuePerVoxel(values.size(), shape)) {
        throw std::invalid_argument(
            "Continuous media indices do not hold exactly one value per voxel of the patient grid.");
    }

    // The IEC grid orders the axes differently, so the matrix is sized from it, and its strides
    // place each value.
    const numerics::UniformGrid3D iecGrid = numerics::dicomGridToIecGrid(convertToUniformGrid3D(dicomGrid));
    auto matrix = numerics::newArray3D<VoxelProperties>(iecGrid.shape());
    VoxelProperties* const iecVoxels = matrix->data();
    const numerics::Index3D& iecStrides = iecGrid.strides();
    // These are the DICOM extents, which drive the loops in the order the values run.
    const shape_int nx = shape[0];
    const shape_int ny = shape[1];
    const shape_int nz = shape[2];
    // The values run z fastest over the DICOM voxels; DICOM voxel (i, j, k) is IEC voxel
    // (i, k, ny - 1 - j). One pass reads them in order and writes each into its IEC place.
    const float* value = values.data();
    for (shape_int ix = 0; ix < nx; ++ix) {
        for (shape_int iy = 0; iy < ny; ++iy) {
            // With nz = 4, for example, the fifth value is DICOM voxel (0, 1, 0), which goes to
            // IEC voxel (0, 0, ny - 2).
            for (shape_int iz = 0; iz < nz; ++iz, ++value) {
                // The first unusable value in value order throws, before the lookup can see it.
                if (!isUsableDensity(*value)) {
                    throw std::invalid_argument(
                        "Continuous media indices hold a mass density that is negative or not a finite number.");
                }
                const double density = *value;
                // The density is used twice: in g/cm3 for the material lookup, and in g/mm3 stored
                // in the voxel.
                iecVoxels[numerics::Index3D(ix, iz, ny - 1 - iy).dot(iecStrides)] = VoxelProperties(
                    densityToMaterial.getMaterialIndex(density), density * GRAMS_PER_CM3_TO_GRAMS_PER_MM3);
            }
        }
    }
    // The matrix moves into the function together with the IEC grid it was laid out on.
    return numerics::SampledFunction3D<VoxelProperties>(iecGrid, std::move(matrix));
}

std::shared_ptr<const radio_therapy::IddCurve> ProtonPencilBeamConverter::createIddCurve(
    const contract::ControlPoint& controlPoint, const radio_therapy::MeasuredIddSet& iddSet) const
{
    // The set maps only the nominal energies it measured; outside them it would end the process.
    const double nominalEnergy = controlPoint.nominalbeamenergy();
    // Both bounds are inclusive. The negated test also refuses a NaN energy, which fails both
    // comparisons. With curves measured from 70 to 230, for example, 69.9 is refused and 230 is
    // accepted.
    const auto measured = measuredNominalEnergies(iddSet);
    if (!(nominalEnergy >= measured.first && nominalEnergy <= measured.second)) {
        throw std::invalid_argument(
            "Nominal beam energy lies outside the energies of the treatment machine's measured depth-dose curves.");
    }
    // The curve is built for the set's effective energy at that nominal energy, together with the
    // set itself.
    return std::make_shared<const radio_therapy::IddCurve>(iddSet.getEffectiveEnergy(nominalEnergy), iddSet);
}

std::shared_ptr<radio_therapy::RangeShifter> ProtonPencilBeamConverter::createRangeShifter(
    const contract::ProtonTreatmentMachine& machine, const std::string& rangeShifterId,
    const physics::material::MaterialPropertiesTable& materialTable) const
{
    // The null check below covers the case where the machine has no shifter of that id.
    const contract::RangeShifter* rangeShifter = namedRangeShifter(machine, rangeShifterId);
    // A slab of no thickness is no range shifter, whatever its material.
    if (rangeShifter == nullptr || !(rangeShifter->thickness() > 0.0)) {
        return nullptr;
    }
    // The Lexan material id selects Lexan; every other material id selects PMMA.
    const auto index = materialTable.findMaterialIndex(rangeShifter->materialid() == contract::LEXAN ? "Lexan" : "PMMA");
    // A table that lacks the material refuses the request, rather than yielding a shifter without
    // a material.
    if (!index) {
        throw std::invalid_argument("Could not find range shifter material.");
    }
    const auto& material = materialTable.material(*index);
    // The density comes from the table's material, not from the request.
    return std::make_shared<radio_therapy::RangeShifter>(rangeShifter->thickness(), rangeShifter->position(),
                                                         material.getDensity(), material);
}
