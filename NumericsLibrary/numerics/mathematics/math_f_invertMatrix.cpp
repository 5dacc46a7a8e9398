/*
 * Inverts a matrix column by column. After one LU factorisation, each unit vector is solved
 * through luBacksub, and the solution becomes a column of the inverse.
 */
#include "numerics/mathematics/LuDecomposition.h"

#include <cmath>
#include <cstddef>

namespace numerics {

void invertMatrix(std::vector<double>& a, int n, std::vector<double>& inverse)
{
    detail::requireSquareMatrixData(a, n);
    const std::size_t order = static_cast<std::size_t>(n);
    inverse.assign(order * order, 0.0);

    double d = 1.0;
    std::vector<int> indx;
    luDecomp(a, n, indx, d);

    std::vector<double> col(order);
    for (std::size_t j = 0; j < order; ++j) {
        col.assign(order, 0.0);
        col[j] = 1.0;
        luBacksub(a, n, indx, col);
        for (std::size_t l = 0; l < order; ++l) {
            // The solution for e_j is column j of the inverse, stored at row l, column j.
            inverse[order * l + j] = std::fabs(col[l]) < 1e-10 ? 0.0 : col[l];
        }
    }
}

}  // namespace numerics
