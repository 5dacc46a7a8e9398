#include "numerics/function/Spline3DOrder1.h"

#include "diagnostics/Contract.h"

namespace numerics {

template <typename T>
Spline3DOrder1<T>::Spline3DOrder1(const SampledFunction3D<T>& samples)
    : m_grid(samples.grid()), m_values(samples.values())
{
    Require(m_grid.shape()[0] > 1 && m_grid.shape()[1] > 1 && m_grid.shape()[2] > 1)
        << Note(m_grid.shape()[0]) << Note(m_grid.shape()[1]) << Note(m_grid.shape()[2]);
}

template class Spline3DOrder1<double>;

}  // namespace numerics
