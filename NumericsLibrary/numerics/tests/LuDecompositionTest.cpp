/*
 * Tests luDecomp, luBacksub and invertMatrix on row-major n×n vectors. luDecomp factors in place
 * with pivoting scaled by each row's largest entry. It appends one row index per column to indx
 * and sets d to ±1 by the parity of row exchanges. luBacksub solves with those factors.
 * invertMatrix builds the inverse from them. Failures throw std::domain_error with fixed texts. A
 * size mismatch or a near-zero row throws before any input changes.
 */
#include "numerics/mathematics/LuDecomposition.h"

#include "ExceptionText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using numerics_test::thrownText;
using numerics::invertMatrix;
using numerics::luBacksub;
using numerics::luDecomp;

// For {0,1,1,0} one exchange gives indx {1,1}, d = -1 and identity factors. For {1,0,1,1} both
// scaled pivots are 1 and the later row wins, so the rows swap. The multiplier is 1 and the last
// pivot is 0 - 1 = -1, giving {1,1,1,-1}.
TEST(LuDecomposition, RowExchangesAndParity)
{
    struct Case {
        const char* name;
        std::vector<double> matrix;
        std::vector<int> indx;
        std::vector<double> factors;
    };
    const Case cases[] = {
        {"permutation", {0, 1, 1, 0}, {1, 1}, {1, 0, 0, 1}},
        // Both rows give the same scaled pivot; the tie goes to the later row.
        {"tie", {1, 0, 1, 1}, {1, 1}, {1, 1, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = c.matrix;
        std::vector<int> indx;
        double d = 0;
        luDecomp(a, 2, indx, d);
        EXPECT_EQ(indx, c.indx);
        EXPECT_EQ(d, -1.0);
        EXPECT_EQ(a, c.factors);
    }
}

// Row 0's scaled pivot is 2 / 100 = 0.02 against row 1's 1 / 1 = 1. The right side is row 0: 2 +
// 100 = 102 and row 1: 1 + 1 = 2.
TEST(LuDecomposition, PivotsByScaledMagnitudeAndSolves)
{
    // Row 0 has the larger raw entry in column 0 but the smaller one relative to its row
    // scale, so implicit pivoting must pick row 1 first.
    const std::vector<double> original{2, 100, 1, 1};
    std::vector<double> a = original;
    std::vector<int> indx;
    double d = 0;
    luDecomp(a, 2, indx, d);
    EXPECT_EQ(indx.front(), 1);
    EXPECT_EQ(d, -1.0);

    std::vector<double> b{102, 2};  // solution (1, 1)
    luBacksub(a, 2, indx, b);
    EXPECT_NEAR(b[0], 1.0, 1e-12);
    EXPECT_NEAR(b[1], 1.0, 1e-12);
}

// indx is not cleared: the two new indices follow the 7 already there.
TEST(LuDecomposition, AppendsPermutationToExistingEntries)
{
    std::vector<double> a{4, 3, 6, 3};
    std::vector<int> indx{7};
    double d = 0;
    luDecomp(a, 2, indx, d);
    ASSERT_EQ(indx.size(), 3u);
    EXPECT_EQ(indx[0], 7);
}

// A zero row, or one whose largest entry is 5e-10, is refused. In both cases a, indx and d stay
// untouched.
TEST(LuDecomposition, RefusesRowsBelowSingularityThresholdAndLeavesInputIntact)
{
    for (const std::vector<double>& matrix : {std::vector<double>{1, 2, 0, 0}, std::vector<double>{1, 2, 5e-10, -5e-10}}) {
        std::vector<double> a = matrix;
        std::vector<int> indx;
        double d = 0;
        EXPECT_EQ(thrownText<std::domain_error>([&] { luDecomp(a, 2, indx, d); }), "LUDecomp : Singular matrix. ");
        EXPECT_EQ(a, matrix);
        EXPECT_TRUE(indx.empty());
    }
}

// After one exchange the second pivot of {1,2,1,2} is zero, yet no exception is thrown. The
// inverse comes out with entries above 1e8 in total.
TEST(LuDecomposition, EqualRowsGiveHugeEntriesInsteadOfAnError)
{
    std::vector<double> a{1, 2, 1, 2};
    std::vector<double> inverse;
    invertMatrix(a, 2, inverse);
    ASSERT_EQ(inverse.size(), 4u);
    EXPECT_GT(std::fabs(inverse[0]) + std::fabs(inverse[1]) + std::fabs(inverse[2]) + std::fabs(inverse[3]), 1e8);
}

struct InverseCase {
    const char* name;
    int n;
    std::vector<double> matrix;
    std::vector<double> inverse;
};

TEST(InvertMatrix, KnownInverses)
{
    const InverseCase cases[] = {
        {"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"diagonal", 2, {2, 0, 0, 4}, {0.5, 0, 0, 0.25}},
        // Needs a row exchange: the first pivot is zero.
        {"pivoting 3x3", 3, {0, 1, 4, 1, 2, 3, 5, 6, 0}, {18, -24, 5, -15, 20, -4, 4, -5, 1}},
        {"general 3x3", 3, {2, -1, 0, -1, 2, -1, 0, -1, 2}, {0.75, 0.5, 0.25, 0.5, 1.0, 0.5, 0.25, 0.5, 0.75}},
    };
    for (const InverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = c.matrix;
        // The single stale entry shows that the output is resized and overwritten, not appended
        // to.
        std::vector<double> inverse{42.0};
        invertMatrix(a, c.n, inverse);
        ASSERT_EQ(inverse.size(), c.inverse.size());
        for (std::size_t i = 0; i < inverse.size(); ++i) {
            EXPECT_NEAR(inverse[i], c.inverse[i], 1e-12) << "entry " << i;
            // Zeros in the expected inverse must come out exactly 0, not merely within 1e-12.
            if (c.inverse[i] == 0.0) {
                EXPECT_EQ(inverse[i], 0.0) << "off-diagonal zeros must be exact, entry " << i;
            }
        }
    }
}

// Eight entries do not make a 3×3 matrix. The check runs before inverse or a is touched.
TEST(InvertMatrix, WrongDataSizeIsRefusedBeforeAnythingChanges)
{
    std::vector<double> a(8, 1.0);
    std::vector<double> inverse{1, 2, 3};
    EXPECT_EQ(thrownText<std::domain_error>([&] { invertMatrix(a, 3, inverse); }),
              "Matrix data vector size does not correspond to matrix dim. ");
    EXPECT_EQ(inverse, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(a, std::vector<double>(8, 1.0));
}

// The output is already resized and zero-filled when the singular row is found, so four zeros
// remain after the throw.
TEST(InvertMatrix, SingularMatrixLeavesZeroFilledOutput)
{
    std::vector<double> a{1, 0, 0, 0};
    std::vector<double> inverse{9};
    EXPECT_EQ(thrownText<std::domain_error>([&] { invertMatrix(a, 2, inverse); }), "LUDecomp : Singular matrix. ");
    EXPECT_EQ(inverse, (std::vector<double>{0, 0, 0, 0}));
}

// The matrix must hold n² entries, and the right-hand side and indx must each hold at least n.
TEST(LuDecomposition, MismatchedSizesThrowInsteadOfReadingPastTheData)
{
    std::vector<int> indx;
    double d = 0;
    std::vector<double> shortMatrix{1, 2, 3};
    EXPECT_THROW(luDecomp(shortMatrix, 2, indx, d), std::domain_error);

    std::vector<double> a{2, 0, 0, 4};
    luDecomp(a, 2, indx, d);
    std::vector<double> shortRhs{1};
    EXPECT_THROW(luBacksub(a, 2, indx, shortRhs), std::domain_error);
    std::vector<double> rhs{1, 1};
    EXPECT_THROW(luBacksub(a, 2, std::vector<int>{0}, rhs), std::domain_error);
}

}  // namespace
