#pragma once
// The calculator of the spot-dose runs, and the engine inside the beam-dose calculator: the dose
// of every scan spot of a pencil-beam request, each handed to the dose storer control point
// after control point, with the spots computed in parallel.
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
    // the doses themselves are in the storer. Every model and every check that needs no spot
    // comes before the storer is opened, so a failure there leaves the storer unopened. Failures
    // are exceptions; records stored before a failure stay stored.
    std::unique_ptr<contract::ProtonSpotDoses> calculate(const contract::ProtonPencilBeamDoseRequest& request);
    // calculate, then the storer that received the spots: the calculator holds none afterwards.
    std::pair<std::unique_ptr<contract::ProtonSpotDoses>, std::unique_ptr<DoseStorer>> calculateWithStorer(
        const contract::ProtonPencilBeamDoseRequest& request);

    // The scan spots over all control points of all ion beams.
    static int countSpots(const contract::ProtonPencilBeamDoseRequest& request);

private:
    // What a beam's spots need besides the request-wide models, built and checked before the
    // dose storer is opened.
    struct PreparedBeam {
        const contract::IonBeam& ionBeam;
        const contract::ProtonTreatmentMachine& machine;
        // The depth-dose curve of every control point of the beam, in order.
        std::vector<std::shared_ptr<const radio_therapy::IddCurve>> curves;
        // The range shifter of every control point of the beam, in order; empty where it has none.
        std::vector<std::shared_ptr<radio_therapy::RangeShifter>> rangeShifters;
    };

    // Finds the beam's machine, reads its measured depth-dose curves, builds every control point's
    // range shifter and checks every control point against the nuclear halo model's limits; throws
    // on the first failure. Warns of a repeated machine identifier and of range shifter ids that
    // the machine lacks.
    PreparedBeam prepareBeam(const contract::ProtonPencilBeamDoseRequest& request, const contract::IonBeam& ionBeam,
                             const physics::material::MaterialPropertiesTable& materialTable,
                             bool applyNuclearScatteringCorrection) const;
    // The checks of the beam's spots that need the patient model, each spot as the calculation
    // builds it: the way from its moments to the patient, the range shifter in front of where the
    // spot and its subspots at the decomposition level enter the patient, and the spot laid out on
    // the algorithm's own grids. Throws validation_error for the first spot, in request order, that
    // fails one.
    void checkBeamAgainstPatient(const PreparedBeam& beam, const radio_therapy::PatientModel& patient,
                                 const physics::material::MaterialPropertiesTable& materialTable,
                                 const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                                 int decompositionLevel) const;
    // A control point as its spots need it, with the index of its first spot in the run.
    struct ControlPointRun {
        const contract::IonBeam& ionBeam;
        const contract::ControlPoint& controlPoint;
        const contract::ProtonTreatmentMachine& machine;
        std::shared_ptr<const radio_therapy::IddCurve> iddCurve;
        // The residual-dose parameter of every spot of the control point.
        double quarterSum;
        int firstSpot;
    };

    // Every control point of the beams, in order.
    static std::vector<ControlPointRun> controlPointRuns(const std::vector<PreparedBeam>& beams);
    // Computes every spot of the control points in one parallel loop and hands each to the storer,
    // control point after control point.
    void calculateSpots(const std::vector<ControlPointRun>& runs, const radio_therapy::PatientModel& patient,
                        const physics::material::MaterialPropertiesTable& materialTable,
                        const numerics::UniformGrid3D& doseGrid,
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
