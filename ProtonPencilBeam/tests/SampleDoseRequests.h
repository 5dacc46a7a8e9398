#pragma once
// Pencil-beam dose requests on the sample data set that pass validation, and spot-dose algorithms
// that return doses the test chooses, for running the calculators without the real engine.
#include "ValidRequests.h"
#include "SpotDoses.h"

#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

inline RequestFiles sampleDataFiles()
{
    const std::string data = PPB_SAMPLE_DATA_DIR;
    return RequestFiles(data + "/materials", data + "/machines/SampleMachine",
                        data + "/materials/MassDensityToMaterial.json");
}

// One beam, number 3, on a 2 x 1 x 3 water patient with the sample machine and materials. Control
// point c has the index c and the given number of scan spots; spot s has the index s, the
// position (2.5 s, -s) and the intensity 0.5 + 0.125 s. The dose grid has the DICOM size
// 4 x 3 x 5 (IEC extents 4, 5, 3).
inline contract::ProtonPencilBeamDoseRequest sampleDoseRequest(const std::vector<int>& spotsPerControlPoint)
{
    auto request = validPencilBeamRequest(sampleDataFiles());
    auto* beam = request.mutable_ionradiationset()->mutable_ionbeams(0);
    beam->set_beamnumber(3);
    const contract::ControlPoint prototype = beam->controlpoints(0);
    beam->clear_controlpoints();
    for (std::size_t c = 0; c < spotsPerControlPoint.size(); ++c) {
        auto* controlPoint = beam->add_controlpoints();
        *controlPoint = prototype;
        controlPoint->set_controlpointindex(static_cast<int>(c));
        controlPoint->clear_scanspotpositions();
        for (int s = 0; s < spotsPerControlPoint[c]; ++s) {
            auto* spot = controlPoint->add_scanspotpositions();
            *spot = prototype.scanspotpositions(0);
            spot->set_scanspotpositionindex(s);
            spot->set_x(2.5 * s);
            spot->set_y(-s);
            spot->set_spotintensity(0.5 + 0.125 * s);
        }
    }
    auto* doseGrid = request.mutable_dosegrid()->mutable_uniformpointgrid();
    setTriplet(doseGrid->mutable_gridsize(), 4, 3, 5);
    setTriplet(doseGrid->mutable_gridstride(), 1, 4, 12);
    return request;
}

// What a fake algorithm is given for one spot.
struct SpotCall {
    const dose_calculation::ProtonPencilBeamSettings& settings;
    const proton_spot_base::SpotId& spotId;
    const proton_spot_base::ProtonSpotData& spot;
    const radio_therapy::PatientModel& patient;
    const numerics::UniformGrid3D& doseGrid;
};

// A spot-dose algorithm whose dose for a spot is what the test's function gives: the listed
// (IEC linear index, dose) entries on the dose grid, or no dose for an empty list. The function
// runs on the spot threads and may throw.
class FakeSpotAlgorithm : public proton_spot_base::IProtonSpotAlgorithm {
public:
    using DoseOfSpot = std::function<DoseEntries(const SpotCall&)>;
    explicit FakeSpotAlgorithm(DoseOfSpot doseOf) : m_doseOf(std::move(doseOf)) {}

    std::unique_ptr<proton_spot_base::SpotDose> calculateSpotDose(
        const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
        const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
        const numerics::UniformGrid3D& doseGrid) const override
    {
        // The real algorithms take only this settings type.
        const auto& concrete = dynamic_cast<const dose_calculation::ProtonPencilBeamSettings&>(*settings);
        const DoseEntries entries = m_doseOf(SpotCall{concrete, spotId, spot, patient, doseGrid});
        return entries.empty() ? nullptr : makeSpotDose(spotId, doseGrid, entries);
    }

private:
    DoseOfSpot m_doseOf;
};

inline std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> fakeAlgorithm(FakeSpotAlgorithm::DoseOfSpot doseOf)
{
    return std::make_unique<FakeSpotAlgorithm>(std::move(doseOf));
}
