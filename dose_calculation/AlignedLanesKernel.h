// The lane kernel of the aligned algorithm's resampling of the aligned dose onto the dose grid,
// written once for every instruction set. Include it after VoxelLanesKernel.h, whose lane helpers
// it shares, into the unit of each instruction set alone; everything in it has internal linkage.
//
// The comments name the step of the plain loop (ProtonSpotPencilBeamAligned.cpp resampleRow,
// numerics::Spline3DOrder1) whose operations, in whose order, they repeat.
#include "dose_calculation/VoxelLanes.h"

#include <algorithm>
#include <cstdint>

namespace dose_calculation {
namespace internal {
namespace {

// Where a point falls on one axis of the aligned grid, as numerics::Spline3DOrder1 finds it:
// the lower corner voxel, its index in the block, and the point's fraction of the cell above it.
template <class L>
struct LaneAxis {
    typename L::V lower;
    typename L::V inBlock;
    typename L::V fraction;
};

// UniformGrid3D::clampedIndex on one axis from the point's cells above the lower edge, then the
// voxel centre at or below the point (Spline3DOrder1::operator()), in the grid and in the block.
// Indices are whole doubles, exact far beyond any extent.
template <class L>
[[gnu::always_inline]] inline LaneAxis<L> locateOnAxis(const LaneResampling& p, int axis, typename L::V point,
                                                       typename L::V cells)
{
    using V = typename L::V;
    const V min = L::set1(p.alignedMin[axis]);
    const V spacing = L::set1(p.alignedSpacing);
    const V half = L::set1(0.5);
    const V last = L::set1(p.lastIndex[axis]);
    const V nearest = L::select(L::ge(cells, L::zero()), L::select(L::ge(cells, last), last, L::towardZero(cells)),
                                L::zero());
    const V centre = L::add(min, L::mul(spacing, L::add(nearest, half)));
    const V lower = L::select(L::ge(point, centre), nearest, L::sub(nearest, L::set1(1.0)));
    const V origin = L::add(min, L::mul(spacing, L::add(lower, half)));
    return {lower, L::sub(lower, L::set1(p.blockFirst[axis])), L::div(L::sub(point, origin), spacing)};
}

// numerics::lerp: (1 - t) a + t b.
template <class L>
[[gnu::always_inline]] inline typename L::V lerp(typename L::V t, typename L::V a, typename L::V b)
{
    return L::add(L::mul(L::sub(L::set1(1.0), t), a), L::mul(t, b));
}

// resampleRow over one row, W voxels at a time: each voxel inside the cone of its plane, not in
// outside air, gets the trilinear value of the aligned dose at its centre, stored when above 0.
template <class L>
LaneEntry* resampleRowLanes(const LaneResampling& p, const LaneResampleRow& row)
{
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::zero();
    const V tolerance = L::set1(LANE_MEMBERSHIP_TOLERANCE);
    const V spacing = L::set1(p.alignedSpacing);
    const V gridMinX = L::set1(p.gridMinX);
    const V gridSpacing = L::set1(p.spacing);
    LaneEntry* next = row.entries;

    for (std::int64_t i0 = row.begin; i0 < row.end; i0 += L::W) {
        M active = L::firstLanes(static_cast<int>(std::min<std::int64_t>(L::W, row.end - i0)));
        // The voxel centre in the spot system.
        V position[3];
        rowPositions<L>(p.transform, gridMinX, gridSpacing, row.yTerm, row.zTerm, i0, position);
        const V r2 = L::add(L::mul(position[0], position[0]), L::mul(position[1], position[1]));
        // The plane, truncated towards zero; the spline's cells along z are the same quotient.
        const V depth = L::div(L::sub(position[2], L::set1(p.alignedMin[2])), spacing);
        active = L::both(active, L::both(L::gt(depth, L::set1(-1.0)), L::lt(depth, L::set1(p.planes))));
        if (!L::any(active))
            continue;
        const typename L::I plane = L::truncate(L::select(active, depth, zero));
        // Along a row the depth changes little: often one plane serves every lane.
        const V cone = L::uniform(plane) ? L::set1(p.cone[L::firstLane(plane)]) : L::gatherLanes(p.cone, plane, active);
        active = L::both(active, L::notLt(cone, r2));
        if (!L::any(active))
            continue;
        if (!dropOutsideAir<L>(row.air, i0, active))
            continue;

        // Spline3DOrder1::operator(): 0 outside the grid's cell-edge box.
        for (int axis = 0; axis < 3; ++axis) {
            active = L::both(active, L::both(L::le(L::set1(p.alignedMin[axis]), L::add(position[axis], tolerance)),
                                             L::ge(L::set1(p.alignedMax[axis]), L::sub(position[axis], tolerance))));
        }
        if (!L::any(active))
            continue;
        LaneAxis<L> at[3];
        for (int axis = 0; axis < 2; ++axis) {
            const V cells = L::div(L::sub(position[axis], L::set1(p.alignedMin[axis])), spacing);
            at[axis] = locateOnAxis<L>(p, axis, position[axis], cells);
        }
        at[2] = locateOnAxis<L>(p, 2, position[2], depth);
        // The lanes whose cell the block holds; the others, in the grid's outer half cells, take
        // the spline's own value.
        M held = active;
        for (int axis = 0; axis < 3; ++axis) {
            held = L::both(held, L::both(L::ge(at[axis].inBlock, zero),
                                         L::lt(at[axis].inBlock, L::set1(p.lowerCornerEnd[axis]))));
        }
        alignas(64) double values[L::W];
        L::store(values, zero);
        if (L::any(held)) {
            // The lower corners in the block; a lane that is off reads the block's first cell,
            // which holds its eight corners where any lane's cell does.
            V offset = zero;
            for (int axis = 0; axis < 3; ++axis)
                offset = L::add(offset, L::mul(at[axis].inBlock, L::set1(p.strides[axis])));
            alignas(64) std::int32_t lowerCorners[L::W];
            L::storeIndices(lowerCorners, L::truncate(L::select(held, offset, zero)));
            V corner[8];
            for (int pair = 0; pair < 4; ++pair)
                L::loadPairs(p.samples + p.pairs[pair], lowerCorners, corner[2 * pair], corner[2 * pair + 1]);
            const V a0 = lerp<L>(at[0].fraction, corner[0], corner[1]);
            const V a1 = lerp<L>(at[0].fraction, corner[2], corner[3]);
            const V a2 = lerp<L>(at[0].fraction, corner[4], corner[5]);
            const V a3 = lerp<L>(at[0].fraction, corner[6], corner[7]);
            const V b0 = lerp<L>(at[1].fraction, a0, a1);
            const V b1 = lerp<L>(at[1].fraction, a2, a3);
            L::store(values, lerp<L>(at[2].fraction, b0, b1));
        }
        const unsigned faces = L::bits(active) & ~L::bits(held);
        if (faces != 0) {
            alignas(64) double coordinates[3][L::W];
            for (int axis = 0; axis < 3; ++axis)
                L::store(coordinates[axis], position[axis]);
            for (int lane = 0; lane < L::W; ++lane) {
                if (faces >> lane & 1u)
                    values[lane] = p.faceValue(p.spline, coordinates[0][lane], coordinates[1][lane],
                                               coordinates[2][lane]);
            }
        }

        // Only values above 0 are stored, in the order of the voxels.
        for (unsigned stored = L::bits(L::both(active, L::gt(L::load(values), zero))); stored != 0;
             stored &= stored - 1) {
            const int lane = __builtin_ctz(stored);
            next->first = row.linearIndex + i0 + lane;
            next->second = values[lane];
            ++next;
        }
    }
    return next;
}

}  // namespace
}  // namespace internal
}  // namespace dose_calculation
