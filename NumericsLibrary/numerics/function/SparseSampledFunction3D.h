#pragma once
#include "numerics/function/SparseArray3D.h"
#include "numerics/geometry/SubGrid3D.h"

#include "diagnostics/Contract.h"

#include <utility>

namespace numerics {

// Values on the voxels of a sub-grid, stored sparsely under master linear indices: the form of
// one spot's dose.
template <typename T>
class SparseSampledFunction3D {
public:
    SparseSampledFunction3D(const SubGrid3D& grid, SparseArray3D<T> values) : m_grid(grid), m_values(std::move(values))
    {
        Require(m_grid.masterGrid().shape()[0] == static_cast<shape_int>(m_values.shape()[0]) &&
                m_grid.masterGrid().shape()[1] == static_cast<shape_int>(m_values.shape()[1]) &&
                m_grid.masterGrid().shape()[2] == static_cast<shape_int>(m_values.shape()[2]))
            << Note(m_values.shape()[0]) << Note(m_values.shape()[1]) << Note(m_values.shape()[2]);
    }

    const SubGrid3D& grid() const { return m_grid; }
    const SparseArray3D<T>& values() const { return m_values; }
    // The values, this function left without any: for a caller that reuses their storage.
    SparseArray3D<T> takeValues() && { return std::move(m_values); }

private:
    SubGrid3D m_grid;
    SparseArray3D<T> m_values;
};

}  // namespace numerics
