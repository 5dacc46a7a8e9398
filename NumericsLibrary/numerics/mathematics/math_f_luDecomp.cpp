/*
 * Factors a square matrix in place by Crout's method with implicit partial pivoting, and holds the
 * size check shared with luBacksub and invertMatrix. Each row's largest magnitude sets its scale,
 * so pivots are chosen by their size relative to their own row. Columns are processed left to
 * right: the entries of U above the diagonal come first, then the pivot candidates on and below
 * it.
 */
#include "numerics/mathematics/LuDecomposition.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace numerics {

namespace detail {
void requireSquareMatrixData(const std::vector<double>& data, int n)
{
    // n < 0 is refused before converting it to size_t could wrap it into a huge size.
    if (n < 0 || data.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) {
        throw std::domain_error("Matrix data vector size does not correspond to matrix dim. ");
    }
}
}  // namespace detail

void luDecomp(std::vector<double>& a, int n, std::vector<int>& indx, double& d)
{
    // Without this a short vector would be read past its end.
    detail::requireSquareMatrixData(a, n);
    const auto at = [&a, n](int i, int j) -> double& { return a[static_cast<std::size_t>(i * n + j)]; };

    // Scale of every row, tested before anything is changed so a singular input stays intact.
    std::vector<double> vv;
    vv.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            big = std::max(big, std::fabs(at(i, j)));
        }
        if (std::fabs(big) < 1e-9) {
            throw std::domain_error("LUDecomp : Singular matrix. ");
        }
        // The scale is the reciprocal of the row's largest magnitude; a row whose largest entry is
        // 4 gets scale 0.25.
        vv.push_back(1.0 / big);
    }

    d = 1.0;
    for (int j = 0; j < n; ++j) {
        // These entries of U above the diagonal only use columns left of j, which are already
        // final.
        for (int i = 0; i < j; ++i) {
            double sum = at(i, j);
            for (int k = 0; k < i; ++k) {
                sum -= at(i, k) * at(k, j);
            }
            at(i, j) = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = at(i, j);
            for (int k = 0; k < j; ++k) {
                sum -= at(i, k) * at(k, j);
            }
            at(i, j) = sum;
            // Candidates are compared relative to their rows. An entry of 2 in a row whose largest
            // is 4 (merit 0.5) beats an entry of 3 in a row whose largest is 10 (merit 0.3).
            const double merit = vv[static_cast<std::size_t>(i)] * std::fabs(sum);
            if (merit >= big) {  // a tie goes to the later row
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; ++k) {
                std::swap(at(imax, k), at(j, k));
            }
            d = -d;
            // Row j's old contents now sit at imax, so its scale moves there; vv[j] is not read
            // again.
            vv[static_cast<std::size_t>(imax)] = vv[static_cast<std::size_t>(j)];
        }
        indx.push_back(imax);
        // Replacing a zero pivot keeps the division below, and later divisions in luBacksub,
        // finite.
        if (at(j, j) == 0.0) {
            at(j, j) = 1e-9;
        }
        if (j != n - 1) {
            // Dividing by the pivot forms L below the diagonal; the last column has nothing below
            // it.
            const double r = 1.0 / at(j, j);
            for (int i = j + 1; i < n; ++i) {
                at(i, j) *= r;
            }
        }
    }
}

}  // namespace numerics
