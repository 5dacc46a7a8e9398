#pragma once
// The model objects that both Bragg-peak searches read, built alike from either request.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/RequestChecks.h"
#include "ProtonPencilBeam/RequestWarnings.h"

#include <memory>
#include <string>

struct BraggPeakSearchModels {
    // The treatment machine the ion beam names.
    const contract::ProtonTreatmentMachine& machine;
    radio_therapy::MeasuredIddSet measuredIddSet;
    std::shared_ptr<const physics::material::MaterialPropertiesTable> materialTable;
    radio_therapy::PatientModel patient;
};

// Reads the material data, the machine's measured depth-dose curves and the patient model, in
// that order; the converter's failures pass through. The curves are calibrated with the material
// data's water table, and the folder reader counts a failure of it against every curve file: read
// first, broken material data fail with their own error, as they do for the dose names. A repeated
// machine identifier is warned of on the logger.
template <typename Request>
BraggPeakSearchModels createBraggPeakSearchModels(const Request& request, IProtonPencilBeamConverter& converter,
                                                  Tracelet::Logger& logger)
{
    const contract::ProtonTreatmentMachine& machine =
        findTreatmentMachine(request.protontreatmentmachines(), request.ionbeam().treatmentmachineid());
    warnOfRepeatedMachine(logger, request.protontreatmentmachines(), request.ionbeam().treatmentmachineid());
    const std::string& materialDataLocation = request.settings().materialdatalocation();
    auto materialTable = converter.createMaterialPropertiesTable(materialDataLocation);
    radio_therapy::MeasuredIddSet measuredIddSet =
        converter.createMeasuredIddSet(machine.iddlocation(), materialDataLocation);
    radio_therapy::PatientModel patient = converter.createPatientModel(request.patientmaterialmodel(), materialTable);
    return {machine, std::move(measuredIddSet), std::move(materialTable), std::move(patient)};
}
