#pragma once
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "radio_therapy/PatientModel.h"

#include <memory>

namespace dose_calculation {

// One subspot's ray through the patient: the subspot carried to the patient surface, the
// depth-dose curve resampled onto the ray, the multiple-scattering variance along it and the
// nuclear-halo model. Invalid (all four empty) when the subspot axis misses the patient or
// crosses it in a single ray cell. Immutable.
class RaytraceData : public IRaytraceData {
public:
    // subspot: at the nozzle; its range shifter receives this subspot's water-equivalent thickness
    // and air gap.
    RaytraceData(const std::shared_ptr<const proton_spot_base::ProtonSubSpotData>& subspot,
                 const radio_therapy::PatientModel& patient, bool applyNuclearScatteringCorrection);

    std::shared_ptr<proton_spot_base::ProtonSubSpotData> spotDataAtPatientSurface() const override
    {
        return m_spotDataAtPatientSurface;
    }
    std::shared_ptr<const numerics::Spline1D<double>> iddSpline() const override { return m_iddSpline; }
    std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline() const override
    {
        return m_gaussianMSWidthSpline;
    }
    std::shared_ptr<INuclearInteraction> nuclear() const override { return m_nuclear; }
    bool isValid() const override
    {
        return m_spotDataAtPatientSurface && m_iddSpline && m_gaussianMSWidthSpline && m_nuclear;
    }

private:
    std::shared_ptr<proton_spot_base::ProtonSubSpotData> m_spotDataAtPatientSurface;
    std::shared_ptr<const numerics::Spline1D<double>> m_iddSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_gaussianMSWidthSpline;
    std::shared_ptr<INuclearInteraction> m_nuclear;
};

}  // namespace dose_calculation
