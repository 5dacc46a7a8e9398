// The lane kernel of the standard algorithm's voxel loop, written once for every instruction
// set: include it, after the lane type L and the GCC target of its instruction set, into the unit
// of that instruction set alone. Everything in it has internal linkage, so no unit shares code
// compiled for another machine.
//
// L supplies a vector of doubles V with W lanes, a lane mask M and a vector of W 32-bit indices I.
// Every operation below is one IEEE operation per lane; the comments name the step of the plain
// loop (ProtonSpotPencilBeam.cpp, SubspotKernel) whose operations, in whose order, they repeat.
#include "dose_calculation/VoxelLanes.h"

#include "physics/material/VoxelProperties.h"

#include <algorithm>
#include <cstdint>

namespace dose_calculation {
namespace internal {
namespace {

constexpr double LANE_SQRT2 = 1.4142135623730951;

template <class L>
struct LaneLocation {
    typename L::M inside;
    typename L::I cell;
    typename L::V fraction;
    // Along a row the depth changes little: the lanes often read one cell, the first lane's, and
    // every spline read at the location loads its two coefficients once for all of them.
    bool uniform;
    std::int32_t firstCell;
};

// SplineView::locate of order 1.
template <class L>
[[gnu::always_inline]] inline LaneLocation<L> locate(const LaneSpline& spline, typename L::V x)
{
    using V = typename L::V;
    const V tolerance = L::set1(LANE_MEMBERSHIP_TOLERANCE);
    const typename L::M inside = L::both(L::le(L::set1(spline.min), L::add(x, tolerance)),
                                         L::ge(L::set1(spline.max), L::sub(x, tolerance)));
    const V u = L::add(L::sub(L::div(L::sub(x, L::set1(spline.min)), L::set1(spline.spacing)), L::set1(0.5)),
                       L::set1(1.0));
    const V clamped = L::minOf(L::maxOf(u, L::zero()), L::set1(spline.lastCell));
    const typename L::I cell = L::truncate(L::select(inside, clamped, L::zero()));
    return {inside, cell, L::sub(u, L::toDouble(cell)), L::uniform(cell), L::firstLane(cell)};
}

// SplineView::operator() of order 1: lerp(t, c, c + 1), 0 outside the grid.
template <class L>
[[gnu::always_inline]] inline typename L::V valueAt(const LaneSpline& spline, const LaneLocation<L>& at,
                                                    std::int32_t component = 0)
{
    using V = typename L::V;
    V a;
    V b;
    if (at.uniform) {
        const std::int32_t first = at.firstCell * spline.stride + component;
        a = L::set1(spline.coefficients[first]);
        b = L::set1(spline.coefficients[first + spline.stride]);
    } else {
        a = L::gather(spline.coefficients, L::indexOf(at.cell, spline.stride, component));
        b = L::gather(spline.coefficients, L::indexOf(at.cell, spline.stride, spline.stride + component));
    }
    const V value = L::add(L::mul(L::sub(L::set1(1.0), at.fraction), a), L::mul(at.fraction, b));
    return L::select(at.inside, value, L::zero());
}

// FastErf::tableLookup. Its |x| / 4 * TABLE_SIZE is one multiplication by TABLE_SIZE / 4 here,
// with the same IEEE result for every x: |x| / 4 is exact wherever it is not below the smallest
// normal number, and then both round the one real number |x| TABLE_SIZE / 4 (overflow to infinity
// included); below it both products are under 1e-300, and adding 0.5 gives 0.5 either way.
static_assert(LANE_ERF_TABLE_RANGE == 4.0, "the table's range is a power of two");

template <class L>
[[gnu::always_inline]] inline typename L::V tableErf(const double* table, typename L::V x)
{
    using V = typename L::V;
    const V position =
        L::add(L::mul(L::absolute(x), L::set1(LANE_ERF_TABLE_SIZE / LANE_ERF_TABLE_RANGE)), L::set1(0.5));
    const typename L::M inTable = L::lt(position, L::set1(LANE_ERF_TABLE_SIZE));
    const V entry = L::gather(table, L::truncate(L::select(inTable, position, L::zero())));
    const V value = L::select(inTable, entry, L::set1(1.0));
    const V signedValue = L::select(L::lt(x, L::zero()), L::negate(value), value);
    return L::select(L::unordered(x, x), x, signedValue);
}

// cellErfDifference.
template <class L>
[[gnu::always_inline]] inline typename L::V cellErfDifference(const double* table, typename L::V a,
                                                              typename L::V halfSide, typename L::V sigma)
{
    using V = typename L::V;
    const V scale = L::mul(L::set1(LANE_SQRT2), sigma);
    const V upper = L::add(a, halfSide);
    const V lower = L::sub(a, halfSide);
    V difference = L::sub(tableErf<L>(table, L::div(upper, scale)), tableErf<L>(table, L::div(lower, scale)));
    const typename L::M pointLike = L::eq(sigma, L::zero());
    if (L::any(pointLike)) {
        const typename L::M holdsCentre = L::both(L::le(lower, L::zero()), L::gt(upper, L::zero()));
        difference = L::select(pointLike, L::select(holdsCentre, L::set1(2.0), L::zero()), difference);
    }
    return difference;
}

// erfCellIntegral.
template <class L>
[[gnu::always_inline]] inline typename L::V erfCellIntegral(const double* table, typename L::V a, typename L::V b,
                                                            typename L::V halfSide, typename L::V sigmaX,
                                                            typename L::V sigmaY)
{
    return L::mul(L::mul(L::set1(0.25), cellErfDifference<L>(table, a, halfSide, sigmaX)),
                  cellErfDifference<L>(table, b, halfSide, sigmaY));
}

// The lanes of `active` whose voxel (x index i0 + lane) lies in outside air, as bits:
// OutsideAirMap::Row::isOutsideAir, lane by lane.
template <class L>
[[gnu::always_inline]] inline unsigned lanesInOutsideAir(const LaneAirRow& air, std::int64_t i0, typename L::M active)
{
    if (air.yz == LANE_OUTSIDE_MATRIX)
        return 0;
    return L::materialLanes(air.voxels, air.xPlaces + (i0 - air.firstX), air.yz, active, LANE_OUTSIDE_AIR_INDEX);
}

// Takes the lanes in outside air out of `active`; false when no lane is left.
template <class L>
[[gnu::always_inline]] inline bool dropOutsideAir(const LaneAirRow& air, std::int64_t i0, typename L::M& active)
{
    if (const unsigned inAir = lanesInOutsideAir<L>(air, i0, active)) {
        active = L::both(active, L::notLanes(inAir));
        return L::any(active);
    }
    return true;
}

// The voxel centres of W voxels of a row, x indices `lanes` as doubles, in the system of a
// transform: rows 0 to 2 of it applied as OrthonormalTransform3D::transformPoint does, with the
// row's y and z parts of the products given. gridMinX and spacing: the dose grid's, in every lane.
template <class L>
[[gnu::always_inline]] inline void rowPositions(const double (&transform)[3][4], typename L::V gridMinX,
                                                typename L::V spacing, const double (&yTerm)[3],
                                                const double (&zTerm)[3], typename L::V lanes,
                                                typename L::V (&position)[3])
{
    const typename L::V px = L::add(gridMinX, L::mul(spacing, L::add(lanes, L::set1(0.5))));
    for (int r = 0; r < 3; ++r) {
        position[r] = L::add(L::add(L::add(L::mul(L::set1(transform[r][0]), px), L::set1(yTerm[r])),
                                    L::set1(zTerm[r])),
                             L::set1(transform[r][3]));
    }
}

// The same for the W voxels from x index i0 on.
template <class L>
[[gnu::always_inline]] inline void rowPositions(const double (&transform)[3][4], typename L::V gridMinX,
                                                typename L::V spacing, const double (&yTerm)[3],
                                                const double (&zTerm)[3], std::int64_t i0, typename L::V (&position)[3])
{
    rowPositions<L>(transform, gridMinX, spacing, yTerm, zTerm, L::lanesFrom(i0), position);
}

// proton_spot_base::varianceAfterDrift.
template <class L>
[[gnu::always_inline]] inline typename L::V drift(const LaneMoments& moments, typename L::V distance)
{
    return L::add(L::add(L::set1(moments.radiusSquare),
                         L::mul(L::mul(L::set1(2.0), distance), L::set1(moments.radiusTheta))),
                  L::mul(L::mul(distance, distance), L::set1(moments.thetaSquared)));
}

// The voxel loop of depositSubspotDose over one row, W voxels at a time.
template <class L>
void depositRowLanes(const LaneSubspot& p, const LaneRow& row)
{
    using V = typename L::V;
    using M = typename L::M;
    const V gridMinX = L::set1(p.gridMinX);
    const V s = L::set1(p.spacing);
    const V halfSide = L::set1(p.spacing / 2);
    const V area = L::set1(p.spacing * p.spacing);
    const V zero = L::zero();
    const V one = L::set1(1.0);
    // The lanes' x indices as doubles, counted on by additions, exact for whole numbers this small.
    V lanes = L::sub(L::lanesFrom(row.begin), L::set1(static_cast<double>(L::W)));

    for (std::int64_t i0 = row.begin; i0 < row.end; i0 += L::W) {
        lanes = L::add(lanes, L::set1(static_cast<double>(L::W)));
        M active = L::firstLanes(static_cast<int>(std::min<std::int64_t>(L::W, row.end - i0)));
        // The voxel centre in the subspot system.
        V position[3];
        rowPositions<L>(p.transform, gridMinX, s, row.yTerm, row.zTerm, lanes, position);
        const V x = position[0];
        const V y = position[1];
        const V d = position[2];
        const V r2 = L::add(L::mul(x, x), L::mul(y, y));
        active = L::both(active, L::notGe(r2, L::set1(p.radiusSquared)));
        if (!L::any(active))
            continue;
        // CutOffBound::at.
        const V bin = L::mul(L::sub(d, L::set1(p.cutOffFirst)), L::set1(p.cutOffInverseWidth));
        const V clampedBin = L::select(L::gt(bin, zero), L::minOf(bin, L::set1(p.cutOffLastBin)), zero);
        active = L::both(active, L::notGt(r2, L::gather(p.cutOffBounds, L::truncate(clampedBin))));
        if (!L::any(active))
            continue;

        const LaneLocation<L> atRay = locate<L>(p.idd, d);
        const V idd = valueAt<L>(p.idd, atRay);
        active = L::both(active, L::notLe(idd, zero));
        if (!L::any(active))
            continue;
        const LaneLocation<L> atEdges = locate<L>(p.msVariance, d);
        const LaneLocation<L> atHalo = p.haloOnIddGrid ? atRay : locate<L>(p.haloSigmaSquared, d);

        // SubspotKernel::widthsAt.
        const V m = valueAt<L>(p.msVariance, atEdges);
        const V delta = L::sub(d, L::set1(p.definitionPlane));
        const V sigmaX = L::squareRoot(L::add(m, drift<L>(p.x, delta)));
        const V sigmaY = L::squareRoot(L::add(m, drift<L>(p.y, delta)));
        const V msRadius = L::mul(L::set1(LANE_MS_CUTOFF), L::maxOf(sigmaX, sigmaY));
        V cutOffRadius = msRadius;
        V nucSigmaX = zero;
        V nucSigmaY = zero;
        if (p.hasHalo) {
            const V n = valueAt<L>(p.haloSigmaSquared, atHalo);
            nucSigmaX = L::squareRoot(L::add(L::add(n, m), drift<L>(p.nucX, delta)));
            nucSigmaY = L::squareRoot(L::add(L::add(n, m), drift<L>(p.nucY, delta)));
            cutOffRadius = L::maxOf(L::mul(L::set1(LANE_NUC_CUTOFF), L::maxOf(nucSigmaX, nucSigmaY)), msRadius);
        }
        active = L::both(active, L::notGe(r2, L::mul(cutOffRadius, cutOffRadius)));
        if (!L::any(active))
            continue;

        // dropOutsideAir written out: the compiler gives this loop fewer instructions so.
        if (const unsigned inAir = lanesInOutsideAir<L>(row.air, i0, active)) {
            active = L::both(active, L::notLanes(inAir));
            if (!L::any(active))
                continue;
        }

        // SubspotKernel::voxelDose.
        const V primary = L::add(erfCellIntegral<L>(p.erfTable, x, y, halfSide, sigmaX, sigmaY),
                                 L::mul(area, valueAt<L>(p.residual, atEdges, 0)));
        V primaryWeight = one;
        V nuclearWeight = zero;
        V halo = zero;
        if (p.applyNuclearScatteringCorrection) {
            nuclearWeight = valueAt<L>(p.haloWeight, atHalo);
            primaryWeight = L::sub(one, nuclearWeight);
            if (p.hasHalo) {
                const V nuc = L::add(erfCellIntegral<L>(p.erfTable, x, y, halfSide, nucSigmaX, nucSigmaY),
                                     L::mul(area, valueAt<L>(p.residual, atEdges, 1)));
                V rsWeight = zero;
                V rsNuc = zero;
                if (p.hasRangeShifter) {
                    const V k = valueAt<L>(p.rangeShifterSigmaScaling, atHalo);
                    rsNuc = L::add(erfCellIntegral<L>(p.erfTable, x, y, halfSide, L::mul(k, nucSigmaX),
                                                      L::mul(k, nucSigmaY)),
                                   L::mul(area, valueAt<L>(p.residual, atEdges, 2)));
                    rsWeight = valueAt<L>(p.rangeShifterWeight, atHalo);
                }
                halo = L::add(L::mul(L::sub(one, rsWeight), nuc), L::mul(rsWeight, rsNuc));
            }
        } else if (p.hasRangeShifter) {
            primaryWeight = L::sub(one, valueAt<L>(p.rangeShifterWeight, atHalo));
        }
        const V total = L::add(L::mul(L::mul(L::set1(p.weight), primaryWeight), primary), L::mul(nuclearWeight, halo));
        const V dose = L::mul(L::div(idd, area), total);

        // SpotDoseBuffer::Row::add.
        double* target = row.dose + (i0 - row.air.firstX);
        L::storeLanes(target, active, L::add(L::loadLanes(target, active), dose));
        L::markLanes(row.touched + (i0 - row.air.firstX), active);
    }
}

}  // namespace
}  // namespace internal
}  // namespace dose_calculation
