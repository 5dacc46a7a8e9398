#pragma once
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"

#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "radio_therapy/IddCurve.h"

#include <memory>

namespace proton_spot_base {

// One subspot of a decomposed spot. The geometry is held by value (with this subspot's offset and
// tilt); the curve and the range shifter are shared with the spot. Only the central subspot
// carries the nuclear halo.
class ProtonSubSpotData {
public:
    ProtonSubSpotData(const FermiEygesMoments& FEMomentsX, const FermiEygesMoments& FEMomentsY,
                      std::shared_ptr<const radio_therapy::IddCurve> iddCurve,
                      const numerics::ProtonSpotSetupGeometry& setupGeometry,
                      std::shared_ptr<radio_therapy::RangeShifter> rangeShifter, const FermiEygesMoments& nucFEMomentsX,
                      const FermiEygesMoments& nucFEMomentsY, double weight, bool isCentralSubspot,
                      double residualDoseParameter);
    // The spot itself as one subspot, with the given halo moments, weight and central flag.
    ProtonSubSpotData(const ProtonSpotData& spot, const FermiEygesMoments& nucFEMomentsX,
                      const FermiEygesMoments& nucFEMomentsY, double weight, bool isCentralSubspot);

    const radio_therapy::IddCurve& getIddCurve() const { return *m_iddCurve; }
    numerics::ProtonSpotSetupGeometry& getSetupGeometry() { return m_setupGeometry; }
    const numerics::ProtonSpotSetupGeometry& getSetupGeometry() const { return m_setupGeometry; }

    FermiEygesMoments m_FEMomentsX;
    FermiEygesMoments m_FEMomentsY;
    std::shared_ptr<const radio_therapy::IddCurve> m_iddCurve;
    numerics::ProtonSpotSetupGeometry m_setupGeometry;
    std::shared_ptr<radio_therapy::RangeShifter> m_rangeShifter;  // empty: no range shifter
    FermiEygesMoments m_nucFEMomentsX;
    FermiEygesMoments m_nucFEMomentsY;
    double m_weight;
    bool m_isCentralSubspot;
    double m_residualDoseParameter;  // mm
};

}  // namespace proton_spot_base
