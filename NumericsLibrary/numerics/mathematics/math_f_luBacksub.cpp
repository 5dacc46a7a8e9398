/*
 * Solves A x = b with the row-scaled LU factors from luDecomp. It first runs forward substitution
 * through L, applying the recorded row exchanges one step at a time, then back substitution
 * through U.
 */
#include "numerics/mathematics/LuDecomposition.h"

#include <cstddef>
#include <stdexcept>

namespace numerics {

void luBacksub(const std::vector<double>& a, int n, const std::vector<int>& indx, std::vector<double>& b)
{
    // Mismatched sizes would otherwise read or write past the vectors.
    detail::requireSquareMatrixData(a, n);
    if (b.size() != static_cast<std::size_t>(n) || indx.size() < static_cast<std::size_t>(n)) {
        throw std::domain_error("Matrix data vector size does not correspond to matrix dim. ");
    }
    const auto at = [&a, n](int i, int j) { return a[static_cast<std::size_t>(i * n + j)]; };
    const auto bAt = [&b](int i) -> double& { return b[static_cast<std::size_t>(i)]; };

    // Forward substitution, skipping the leading zeros of the permuted right-hand side.
    int ii = -1;
    for (int i = 0; i < n; ++i) {
        const int ip = indx[static_cast<std::size_t>(i)];
        if (ip < 0 || ip >= n) {
            throw std::domain_error("Matrix data vector size does not correspond to matrix dim. ");
        }
        // Applies the exchange of step i in the order luDecomp made it: the value at ip is used
        // for row i, and the value at b[i] moves to ip.
        double sum = bAt(ip);
        bAt(ip) = bAt(i);
        // ii marks the first nonzero entry after permutation. Entries before it contribute
        // nothing, so the subtraction loop starts there.
        if (ii != -1) {
            for (int j = ii; j < i; ++j) {
                sum -= at(i, j) * bAt(j);
            }
        } else if (sum != 0.0) {
            ii = i;
        }
        bAt(i) = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = bAt(i);
        for (int j = i + 1; j < n; ++j) {
            sum -= at(i, j) * bAt(j);
        }
        // Divides by the diagonal of U; luDecomp has replaced any exact zero there by 1e-9.
        bAt(i) = sum / at(i, i);
    }
}

}  // namespace numerics
