#pragma once
#include "radio_therapy/MeasuredIddCurve.h"

#include "numerics/function/PartitionedSpline1D.h"
#include "numerics/geometry/Interval1D.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace radio_therapy {

// The measured curves of one treatment machine in ascending nominal energy, with the
// mapping from nominal to effective energy. Copies share the curves.
class MeasuredIddSet {
public:
    // curves: in strictly ascending nominal energy.
    explicit MeasuredIddSet(const std::vector<MeasuredIddCurve>& curves);
    MeasuredIddSet(const MeasuredIddSet& other) = default;
    MeasuredIddSet& operator=(const MeasuredIddSet& other) = default;
    virtual ~MeasuredIddSet() = default;

    // Linear interpolation between the (nominal, effective) pairs of the neighbouring curves;
    // the nominal energy must lie within the set's nominal energies.
    double getEffectiveEnergy(double nominalEnergy) const;

    // From the first curve's effective energy to the last curve's.
    numerics::Interval1D getEffectiveEnergyInterval() const;

    // The two neighbouring curves whose effective energies bracket the energy; a curve of
    // exactly that energy is the upper one, except for the first curve.
    boost::optional<std::pair<std::int32_t, std::int32_t>> getBracketingIndices(double effectiveEnergy) const;

    // Empty when the index is not that of a curve.
    std::shared_ptr<const MeasuredIddCurve> getCurve(std::int32_t index) const;

private:
    std::vector<std::shared_ptr<const MeasuredIddCurve>> m_measuredDepthDoses;
    numerics::PartitionedSpline1D m_energyFunction;
};

}  // namespace radio_therapy
