#pragma once
#include "dose_calculation/proton_spot_base/IProtonSpotSettings.h"

namespace dose_calculation {

// The options of one spot-dose calculation. Built once before the spot loop and only read by the
// spot threads afterwards. Both algorithms compute dose to water only and accept decomposition
// levels 0 to 5; the setters check nothing.
class ProtonPencilBeamSettings : public proton_spot_base::IProtonSpotSettings {
public:
    ProtonPencilBeamSettings(bool applyNuclearScatteringCorrection, bool doseToWater, int spotDecomposition)
        : m_applyNuclearScatteringCorrection(applyNuclearScatteringCorrection),
          m_doseToWater(doseToWater),
          m_spotDecomposition(spotDecomposition)
    {
    }
    ~ProtonPencilBeamSettings() override = default;

    bool applyNuclearScatteringCorrection() const { return m_applyNuclearScatteringCorrection; }
    bool isDoseToWater() const { return m_doseToWater; }
    int spotDecomposition() const { return m_spotDecomposition; }

    void setApplyNuclearScatteringCorrection(bool apply) { m_applyNuclearScatteringCorrection = apply; }
    void setDoseToWater(bool doseToWater) { m_doseToWater = doseToWater; }
    void setSpotDecomposition(int level) { m_spotDecomposition = level; }

private:
    bool m_applyNuclearScatteringCorrection;
    bool m_doseToWater;
    int m_spotDecomposition;
};

}  // namespace dose_calculation
