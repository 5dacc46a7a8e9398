#pragma once
#include "dose_calculation/ISubspotDepositionData.h"

#include "numerics/geometry/UniformGrid3D.h"

#include <boost/multi_array.hpp>
#include <boost/noncopyable.hpp>

namespace dose_calculation {

// A spot's dose on its spot-aligned grid, indexed [x][y][depth plane] with the grid's shape, or
// on a block of the grid whose index bases are the grid index of its first cell, and stored first
// index fastest (boost::fortran_storage_order), like a numerics::Array3D, which binds to it as
// well as a view over a buffer of the caller's does.
using AlignedDoseArray = boost::multi_array_ref<double, 3>;

// Adds one subspot's dose to a spot's aligned dose. Implementations hold no state: one object
// serves every spot thread, each with its own record and array.
class IDepositDose : private boost::noncopyable {
public:
    virtual ~IDepositDose() = default;

    virtual void depositDose(const ISubspotDepositionData& data, const numerics::UniformGrid3D& alignedGrid,
                             AlignedDoseArray& dose) const = 0;
};

}  // namespace dose_calculation
