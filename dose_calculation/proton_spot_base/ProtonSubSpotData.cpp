/*
 * Builds a subspot record that keeps its own copy of the setup geometry but shares the curve and
 * range shifter pointers it is given. The second constructor turns a whole spot into one subspot
 * by delegating to the first.
 */
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include <utility>

namespace proton_spot_base {

// The geometry is copied into a value member, so later edits to this subspot's geometry leave the
// source object unchanged.
ProtonSubSpotData::ProtonSubSpotData(const FermiEygesMoments& FEMomentsX, const FermiEygesMoments& FEMomentsY,
                                     std::shared_ptr<const radio_therapy::IddCurve> iddCurve,
                                     const numerics::ProtonSpotSetupGeometry& setupGeometry,
                                     std::shared_ptr<radio_therapy::RangeShifter> rangeShifter,
                                     const FermiEygesMoments& nucFEMomentsX, const FermiEygesMoments& nucFEMomentsY,
                                     double weight, bool isCentralSubspot, double residualDoseParameter)
    : m_FEMomentsX(FEMomentsX),
      m_FEMomentsY(FEMomentsY),
      m_iddCurve(std::move(iddCurve)),
      m_setupGeometry(setupGeometry),
      m_rangeShifter(std::move(rangeShifter)),
      m_nucFEMomentsX(nucFEMomentsX),
      m_nucFEMomentsY(nucFEMomentsY),
      m_weight(weight),
      m_isCentralSubspot(isCentralSubspot),
      m_residualDoseParameter(residualDoseParameter)
{
}

// The geometry is read through the spot's checked getter, so a spot without geometry throws
// UninitializedDataException before anything is copied. The curve pointer is passed on without a
// check.
ProtonSubSpotData::ProtonSubSpotData(const ProtonSpotData& spot, const FermiEygesMoments& nucFEMomentsX,
                                     const FermiEygesMoments& nucFEMomentsY, double weight, bool isCentralSubspot)
    : ProtonSubSpotData(spot.m_FEMomentsX, spot.m_FEMomentsY, spot.m_iddCurve, spot.getSetupGeometry(),
                        spot.m_rangeShifter, nucFEMomentsX, nucFEMomentsY, weight, isCentralSubspot,
                        spot.m_residualDoseParameter)
{
}

}  // namespace proton_spot_base
