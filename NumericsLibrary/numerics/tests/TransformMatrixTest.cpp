/*
 * Tests a 4×4 homogeneous transform matrix and a four-component homogeneous vector. Matrices are
 * built from 16 values row by row or from an identity with a set translation column, then checked
 * element-wise, by tolerant equality and by what they do to points and directions. Points are
 * divided by the homogeneous w and directions skip translation. The tests also cover translation
 * editing, rigid and rotation-block inversion, transposition, stream formatting and the exact
 * exception texts, compared through thrownText.
 */
#include "numerics/transforms/HomogeneousVector.h"
#include "numerics/transforms/TransformMatrix.h"

#include "ExceptionText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using numerics_test::thrownText;
using numerics::HomogeneousVector;
using numerics::Point2D;
using numerics::Point3D;
using numerics::TransformMatrix;
using numerics::Vector2D;
using numerics::Vector3D;

// The values fill rows first: m(2, 3) is the third value of the second row, 7.
TransformMatrix matrixOf(std::vector<double> rowByRow) { return TransformMatrix(rowByRow.begin(), rowByRow.end()); }

TransformMatrix translation(double x, double y, double z)
{
    TransformMatrix m;
    m.setTranslationColumn({x, y, z, 1.0});
    return m;
}

// A quarter turn about z (x -> y -> -x) as plain numbers, so these tests need no rotation class.
const std::vector<double> kQuarterTurnZ{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(TransformMatrix, ElementAccessIsOneBasedAndRangeChecked)
{
    const TransformMatrix m = matrixOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(m(1, 1), 1.0);
    EXPECT_EQ(m(2, 3), 7.0);
    EXPECT_EQ(m(4, 4), 16.0);
    // Rows and columns run from 1 to 4, so 0 and 5 throw.
    for (auto rc : {std::make_pair(0, 1), std::make_pair(1, 0), std::make_pair(5, 1), std::make_pair(1, 5)}) {
        EXPECT_EQ(thrownText<std::out_of_range>([&] { m(rc.first, rc.second); }), "Matrix element does not exist. ");
    }
    // Fifteen values cannot fill the 16 elements.
    const std::vector<double> fifteen(15, 0.0);
    EXPECT_EQ(thrownText<std::domain_error>([&] { TransformMatrix(fifteen.begin(), fifteen.end()); }),
              "Could not construct Matrix due to inconsistent matrix dimensions. ");
}

TEST(TransformMatrix, EqualityToleratesOneNanometreOfRounding)
{
    TransformMatrix a;
    TransformMatrix b;
    // A shift of 5e-10 still compares equal, while one of 2e-9 does not.
    b.setTranslationColumn({5e-10, 0, 0, 1});
    EXPECT_TRUE(a == b);
    b.setTranslationColumn({2e-9, 0, 0, 1});
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
}

TEST(TransformMatrix, PostMultiplicationAppliesTheRightOperandFirst)
{
    TransformMatrix m = matrixOf(kQuarterTurnZ);
    // The origin moves to (1, 0, 0) first, and the turn takes that to (0, 1, 0).
    m *= translation(1, 0, 0);  // translate first, then turn
    EXPECT_EQ(m.transform(Point3D(0, 0, 0)), Point3D(0, 1, 0));
}

TEST(TransformMatrix, PointsAreDividedByWAndDirectionsIgnoreTranslation)
{
    TransformMatrix m = translation(1, 2, 3);
    EXPECT_EQ(m.transform(Vector3D(1, 0, 0)), Vector3D(1, 0, 0));
    const Vector2D d = m.transform(Vector2D(0, 1));
    EXPECT_EQ(d.x(), 0.0);
    EXPECT_EQ(d.y(), 1.0);
    EXPECT_EQ(m.transform(Point3D(1, 1, 1)), Point3D(2, 3, 4));

    // With w = 2 the origin maps to (2, 4, 6)/2 = (1, 2, 3), and Point2D (2, 2) maps to (2 + 2, 2
    // + 4)/2 = (2, 3).
    m.setTranslationColumn({2, 4, 6, 2});
    EXPECT_EQ(m.transform(Point3D(0, 0, 0)), Point3D(1, 2, 3));
    const Point2D p = m.transform(Point2D(2, 2));
    EXPECT_DOUBLE_EQ(p.x(), 2.0);
    EXPECT_DOUBLE_EQ(p.y(), 3.0);

    // A bottom-right element of 0 leaves a point with w = 0, which cannot be normalised.
    m.setTranslationColumn({1, 1, 1, 0});
    EXPECT_EQ(thrownText<std::domain_error>([&] { m.transform(Point3D(0, 0, 0)); }), "Normalisation factor zero. ");
}

TEST(TransformMatrix, TranslateReplacesOrAppendsTheShift)
{
    TransformMatrix shifted = translation(5, 5, 5);
    // With true the column becomes the given shift, replacing (5, 5, 5).
    shifted.translate({1, 2, 3, 1}, true);
    EXPECT_EQ(shifted.translationColumn(), HomogeneousVector(1, 2, 3, 1));

    TransformMatrix identity;
    identity.translate({1, 2, 3, 1}, false);
    EXPECT_EQ(identity.translationColumn(), HomogeneousVector(1, 2, 3, 1));

    TransformMatrix rotation = matrixOf(kQuarterTurnZ);
    // With false the shift passes through the rotation block first: R(1, 2, 3) = (−2, 1, 3).
    rotation.translate({1, 2, 3, 1}, false);
    EXPECT_EQ(rotation.translationColumn(), HomogeneousVector(-2, 1, 3, 1));  // R v
}

TEST(TransformMatrix, TranslateOriginMovesTheOriginBeforeOrAfterTheMatrix)
{
    // Not premultiplied: x -> R (x - v).
    TransformMatrix m = matrixOf(kQuarterTurnZ);
    m.translateOrigin({1, 0, 0, 1}, false);
    // R(1 − 1, 0, 0) = 0 and R(2 − 1, 0, 0) = (0, 1, 0).
    EXPECT_EQ(m.transform(Point3D(1, 0, 0)), Point3D(0, 0, 0));
    EXPECT_EQ(m.transform(Point3D(2, 0, 0)), Point3D(0, 1, 0));

    // Premultiplied: x -> R x - v.
    TransformMatrix p = matrixOf(kQuarterTurnZ);
    p.translateOrigin({1, 0, 0, 1}, true);
    // R(1, 0, 0) = (0, 1, 0), minus (1, 0, 0), gives (−1, 1, 0).
    EXPECT_EQ(p.transform(Point3D(1, 0, 0)), Point3D(-1, 1, 0));
}

TEST(TransformMatrix, RigidInverseUndoesRotationWithTranslation)
{
    TransformMatrix m = matrixOf(kQuarterTurnZ);
    m.translate({1, 2, 3, 1}, true);
    TransformMatrix inverse = m;
    inverse.invert();
    const Point3D p(0.3, -7, 12);
    EXPECT_EQ(inverse.transform(m.transform(p)), p);
    EXPECT_EQ(m.transform(inverse.transform(p)), p);

    TransformMatrix degenerate = translation(1, 1, 1);
    // A zero bottom-right element makes the inversion fail with the normalisation error.
    degenerate.setTranslationColumn({1, 1, 1, 0});
    EXPECT_EQ(thrownText<std::domain_error>([&] { degenerate.invert(); }), "Normalisation factor zero. ");
}

TEST(TransformMatrix, GeneralInverseOfTheRotationBlock)
{
    // The rotation block [[2,0,0],[0,4,1],[0,0,1]] inverts to [[0.5,0,0],[0,0.25,−0.25],[0,0,1]],
    // and the translation column 7, 8, 9 stays as it was.
    TransformMatrix m = matrixOf({2, 0, 0, 7, 0, 4, 1, 8, 0, 0, 1, 9, 0, 0, 0, 1});
    m.invertRotationBlock();
    EXPECT_EQ(m, matrixOf({0.5, 0, 0, 7, 0, 0.25, -0.25, 8, 0, 0, 1, 9, 0, 0, 0, 1}));

    const TransformMatrix singular = matrixOf({1, 0, 0, 7, 0, 0, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1});
    TransformMatrix copy = singular;
    EXPECT_EQ(thrownText<std::domain_error>([&] { copy.invertRotationBlock(); }), "LUDecomp : Singular matrix. ");
    EXPECT_EQ(copy, singular);
}

TEST(TransformMatrix, TransposeLeavesTranslationAndBottomRow)
{
    TransformMatrix m = matrixOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Only the upper-left 3x3 block is transposed; 4, 8, 12 and the bottom row stay in place.
    m.transposeRotation();
    EXPECT_EQ(m, matrixOf({1, 5, 9, 4, 2, 6, 10, 8, 3, 7, 11, 12, 13, 14, 15, 16}));
    m.setIdentity();
    EXPECT_EQ(m, TransformMatrix());
}

TEST(TransformMatrix, StreamsRowsInFixedWidth)
{
    std::ostringstream text;
    text << matrixOf({1, 0, 0, 10.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Two leading newlines, then each value right-aligned in eight characters with two decimals,
    // one row per line.
    EXPECT_EQ(text.str(),
              "\n\n    1.00    0.00    0.00   10.50\n    0.00    1.00    0.00    0.00"
              "\n    0.00    0.00    1.00    0.00\n    0.00    0.00    0.00    1.00\n");
}

TEST(HomogeneousVector, ConstructionAccessAndConversion)
{
    // The default vector is the origin with w = 1; 2D input gets z = 0.
    EXPECT_EQ(HomogeneousVector(), HomogeneousVector(0, 0, 0, 1));
    EXPECT_EQ(HomogeneousVector(Point2D(1, 2)), HomogeneousVector(1, 2, 0, 1));
    EXPECT_EQ(HomogeneousVector(Vector2D(1, 2)), HomogeneousVector(1, 2, 0, 1));
    EXPECT_EQ(HomogeneousVector(Vector3D(1, 2, 3)), HomogeneousVector(1, 2, 3, 1));

    HomogeneousVector v(2, 4, 6, 2);
    // Access is one-based, so v(3) is the third component. Both conversions divide by w = 2.
    EXPECT_EQ(v(3), 6.0);
    EXPECT_EQ(v.toPoint3D(), Point3D(1, 2, 3));
    EXPECT_EQ(v.toVector3D(), Vector3D(1, 2, 3));
    EXPECT_EQ(v.toPoint2D().y(), 2.0);
    // set(4, …) writes w, and a w of 0 makes the conversion throw.
    v.set(4, 0.0);
    EXPECT_EQ(thrownText<std::domain_error>([&] { v.toVector2D(); }), "Normalisation factor zero. ");

    // The two range errors differ in their trailing blank.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { v(5); }), "Vector element does not exist.");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { v.set(0, 1.0); }), "Vector element does not exist. ");
    // Three values cannot fill four components.
    const std::vector<double> three{1, 2, 3};
    EXPECT_EQ(thrownText<std::domain_error>([&] { HomogeneousVector(three.begin(), three.end()); }),
              "Could not construct vector due to inconsistent data length. ");

    std::ostringstream text;
    text << HomogeneousVector(1, 2.5, 3, 1);
    // Each component is followed by ", ", inside "( " and ") ".
    EXPECT_EQ(text.str(), "( 1, 2.5, 3, 1, ) ");
}

}  // namespace
