/*
 * Builds one spot's record from its two axes' moments, a shared depth-dose curve, geometry and
 * optional range shifter, and gives checked access to the curve and geometry. Each getter throws
 * UninitializedDataException when its pointer is empty rather than dereferencing it.
 */
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"

#include "dose_calculation/UninitializedDataException.h"

#include <utility>

namespace proton_spot_base {

ProtonSpotData::ProtonSpotData(const FermiEygesMoments& FEMomentsX, const FermiEygesMoments& FEMomentsY,
                               std::shared_ptr<const radio_therapy::IddCurve> iddCurve,
                               std::shared_ptr<numerics::ProtonSpotSetupGeometry> setupGeometry,
                               std::shared_ptr<radio_therapy::RangeShifter> rangeShifter,
                               double residualDoseParameter)
    : m_FEMomentsX(FEMomentsX),
      m_FEMomentsY(FEMomentsY),
      m_iddCurve(std::move(iddCurve)),
      m_setupGeometry(std::move(setupGeometry)),
      m_rangeShifter(std::move(rangeShifter)),
      m_residualDoseParameter(residualDoseParameter)
{
}

const radio_therapy::IddCurve& ProtonSpotData::getIddCurve() const
{
    if (!m_iddCurve)
        throw radio_therapy::UninitializedDataException("Member not initialized");
    return *m_iddCurve;
}

// This returns a mutable reference from a const method. The geometry is held by shared pointer, so
// changes made through it reach every copy of this spot.
numerics::ProtonSpotSetupGeometry& ProtonSpotData::getSetupGeometry() const
{
    if (!m_setupGeometry)
        throw radio_therapy::UninitializedDataException("Member not initialized");
    return *m_setupGeometry;
}

}  // namespace proton_spot_base
