#pragma once
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/ISubspotDepositionData.h"

#include "numerics/geometry/UniformGrid1D.h"

#include <boost/noncopyable.hpp>

#include <memory>
#include <vector>

namespace dose_calculation {

// Builds the deposition records of a spot's subspots. One factory serves every spot thread at
// once; implementations hold no mutable state.
class ISubspotDepositionFactory : private boost::noncopyable {
public:
    virtual ~ISubspotDepositionFactory() = default;

    // One record per ray data, in the same order, with samples for the depth planes of
    // spotAxisGrid (one sample more than it has points).
    virtual std::vector<std::shared_ptr<ISubspotDepositionData>> create(
        const numerics::UniformGrid1D& spotAxisGrid, const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData,
        bool applyNuclearScatteringCorrection) const = 0;
};

}  // namespace dose_calculation
