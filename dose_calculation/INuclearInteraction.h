#pragma once
#include "numerics/function/Spline1D.h"

#include <memory>

namespace dose_calculation {

// The nuclear halo along one subspot ray: its squared width, its weight and the two
// range-shifter corrections, each a function of the position along the ray (mm). Immutable.
class INuclearInteraction {
public:
    virtual ~INuclearInteraction() = default;

    virtual std::shared_ptr<const numerics::Spline1D<double>> sigmaSpline() const = 0;
    virtual double sigmaSquared(double depth) const = 0;              // mm2
    virtual double rangeShifterSigmaScaling(double depth) const = 0;  // dimensionless
    virtual std::shared_ptr<const numerics::Spline1D<double>> weightSpline() const = 0;
    virtual double weight(double depth) const = 0;
    virtual double rangeShifterWeight(double depth) const = 0;
    virtual double maxSigmaSquared() const = 0;
};

}  // namespace dose_calculation
