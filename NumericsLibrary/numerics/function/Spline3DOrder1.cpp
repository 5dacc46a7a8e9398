#include "numerics/function/Spline3DOrder1.h"

#include "diagnostics/Contract.h"

namespace numerics {

template <typename T>
Spline3DOrder1<T>::Spline3DOrder1(const SampledFunction3D<T>& samples) : Spline3DOrder1(samples.grid(), samples.values())
{
    m_owned = std::make_shared<const Array3D<T>>(samples.values());
    m_samples = m_owned->data();
}

template <typename T>
Spline3DOrder1<T>::Spline3DOrder1(const UniformGrid3D& grid, const boost::const_multi_array_ref<T, 3>& samples)
    : m_grid(grid), m_samples(samples.data())
{
    Require(Shape3D(static_cast<shape_int>(samples.shape()[0]), static_cast<shape_int>(samples.shape()[1]),
                    static_cast<shape_int>(samples.shape()[2])) == m_grid.shape())
        << Note(samples.shape()[0]) << Note(samples.shape()[1]) << Note(samples.shape()[2]);
    Require(samples.storage_order() == boost::general_storage_order<3>(boost::fortran_storage_order()));
    Require(m_grid.shape()[0] > 1 && m_grid.shape()[1] > 1 && m_grid.shape()[2] > 1)
        << Note(m_grid.shape()[0]) << Note(m_grid.shape()[1]) << Note(m_grid.shape()[2]);
}

template class Spline3DOrder1<double>;

}  // namespace numerics
