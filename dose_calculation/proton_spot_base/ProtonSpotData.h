#pragma once
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"

#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "radio_therapy/IddCurve.h"

#include <memory>

namespace proton_spot_base {

// One scan spot at the nozzle as the front end hands it to the engine. Copies share the curve,
// the geometry and the range shifter. The engine writes into the geometry (decomposition) and the
// range shifter (transport), so every spot gets objects of its own.
class ProtonSpotData {
public:
    ProtonSpotData(const FermiEygesMoments& FEMomentsX, const FermiEygesMoments& FEMomentsY,
                   std::shared_ptr<const radio_therapy::IddCurve> iddCurve,
                   std::shared_ptr<numerics::ProtonSpotSetupGeometry> setupGeometry,
                   std::shared_ptr<radio_therapy::RangeShifter> rangeShifter, double residualDoseParameter);

    // Throw radio_therapy::UninitializedDataException "Member not initialized" when unset.
    const radio_therapy::IddCurve& getIddCurve() const;
    numerics::ProtonSpotSetupGeometry& getSetupGeometry() const;

    FermiEygesMoments m_FEMomentsX;
    FermiEygesMoments m_FEMomentsY;
    std::shared_ptr<const radio_therapy::IddCurve> m_iddCurve;
    std::shared_ptr<numerics::ProtonSpotSetupGeometry> m_setupGeometry;
    std::shared_ptr<radio_therapy::RangeShifter> m_rangeShifter;  // empty: no range shifter
    double m_residualDoseParameter;                               // mm
};

}  // namespace proton_spot_base
