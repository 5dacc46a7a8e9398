#pragma once
// General square-matrix inversion through an LU decomposition with implicit (row-scaled)
// partial pivoting. Matrices are plain vectors of n x n doubles, row by row: element (i, j)
// is entry i * n + j. Failures are reported as std::domain_error.
#include <vector>

namespace numerics {

// Replaces a by its LU factors (L below the diagonal with unit diagonal implied, U on and
// above it). Appends the row exchanged with row j at step j to indx, for every column j, and
// sets d to +1 or -1 by the parity of the exchanges. A row without an element of magnitude
// 1e-9 or more throws "LUDecomp : Singular matrix. " before a is changed.
void luDecomp(std::vector<double>& a, int n, std::vector<int>& indx, double& d);

// Solves A x = b in place with the factors and permutation from luDecomp.
void luBacksub(const std::vector<double>& a, int n, const std::vector<int>& indx, std::vector<double>& b);

// The inverse of the n x n matrix a, row by row, into inverse; a is left holding its LU
// factors. Entries of magnitude below 1e-10 come out as exact zeros.
void invertMatrix(std::vector<double>& a, int n, std::vector<double>& inverse);

namespace detail {
// Throws "Matrix data vector size does not correspond to matrix dim. " unless data holds
// exactly n x n values.
void requireSquareMatrixData(const std::vector<double>& data, int n);
}  // namespace detail

}  // namespace numerics
