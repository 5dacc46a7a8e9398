#pragma once
// The calculator of the spot-dose runs, and the engine inside the beam-dose calculator: the dose
// of every scan spot of a pencil-beam request, each handed to the dose storer, with the spots of
// one control point computed in parallel.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/DoseStorer.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"
#include "logging/Logger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ProtonSpotCalculator {
public:
    ProtonSpotCalculator(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                         std::unique_ptr<DoseStorer> doseStorer, std::unique_ptr<IProtonPencilBeamConverter> converter);
    ~ProtonSpotCalculator();
    ProtonSpotCalculator(const ProtonSpotCalculator&) = delete;
    ProtonSpotCalculator& operator=(const ProtonSpotCalculator&) = delete;

    // The request must have passed validation. The result names every scan spot, in the order the
    // storer received them, with the dose grid in the DICOM system and the storer's dose location;
    // the doses themselves are in the storer. Failures are exceptions; records stored before a
    // failure stay stored.
    std::unique_ptr<contract::ProtonSpotDoses> calculate(const contract::ProtonPencilBeamDoseRequest& request);
    // calculate, then the storer that received the spots: the calculator holds none afterwards.
    std::pair<std::unique_ptr<contract::ProtonSpotDoses>, std::unique_ptr<DoseStorer>> calculateWithStorer(
        const contract::ProtonPencilBeamDoseRequest& request);

    // The scan spots over all control points of all ion beams.
    static int countSpots(const contract::ProtonPencilBeamDoseRequest& request);

private:
    // The depth-dose curve of every control point of the beam, in order; each control point is
    // checked against the nuclear halo model's limits before any spot is computed.
    std::vector<std::shared_ptr<const radio_therapy::IddCurve>> controlPointCurves(
        const contract::IonBeam& ionBeam, const contract::ProtonTreatmentMachine& machine,
        const physics::material::MaterialPropertiesTable& materialTable, const radio_therapy::MeasuredIddSet& iddSet,
        bool applyNuclearScatteringCorrection) const;
    // curves: one per control point of the beam, in order.
    void calculateBeam(const contract::IonBeam& ionBeam, const radio_therapy::PatientModel& patient,
                       const physics::material::MaterialPropertiesTable& materialTable,
                       const numerics::UniformGrid3D& doseGrid, const contract::ProtonTreatmentMachine& machine,
                       const std::vector<std::shared_ptr<const radio_therapy::IddCurve>>& curves,
                       const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                       contract::ProtonSpotDoses& result);
    void calculateControlPoint(const contract::IonBeam& ionBeam, const contract::ControlPoint& controlPoint,
                               const radio_therapy::PatientModel& patient,
                               const physics::material::MaterialPropertiesTable& materialTable,
                               const numerics::UniformGrid3D& doseGrid,
                               const contract::ProtonTreatmentMachine& machine,
                               const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
                               const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                               contract::ProtonSpotDoses& result);

    // Throws std::invalid_argument unless the location is a folder that can be accessed.
    static void checkIddLocation(const std::string& iddLocation);

    std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> m_algorithm;
    std::unique_ptr<DoseStorer> m_doseStorer;
    std::unique_ptr<IProtonPencilBeamConverter> m_converter;
    std::shared_ptr<Tracelet::Logger> m_logger;
    int m_numberOfSpots = 0;
};
