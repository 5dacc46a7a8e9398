// The lane kernels of the aligned algorithm, written once for every instruction set: the
// resampling of the aligned dose onto the dose grid and the deposit of a subspot's components on
// a plane of the aligned dose. Include it after VoxelLanesKernel.h, whose lane helpers it shares,
// into the unit of each instruction set alone; everything in it has internal linkage.
//
// Besides the lane operations that VoxelLanesKernel.h reads, L supplies storeEntries(to, m,
// first, values): the entries (first + lane, value) of the lanes of m, in lane order, from `to`
// on; it returns their number and may write W entries in all.
//
// The comments name the step of the plain loop (ProtonSpotPencilBeamAligned.cpp resampleRow,
// numerics::Spline3DOrder1, RectangularDoseDeposit.cpp) whose operations, in whose order, they
// repeat.
#include "dose_calculation/VoxelLanes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace dose_calculation {
namespace internal {
namespace {

// One axis of the aligned grid as the lanes read it, every value in all lanes.
template <class L>
struct AlignedAxis {
    typename L::V min;  // cell edges
    typename L::V max;
    typename L::V last;  // the last index
    typename L::V blockFirst;
    typename L::V lowerCornerEnd;
    typename L::V stride;

    AlignedAxis(const LaneResampling& p, int axis)
        : min(L::set1(p.alignedMin[axis])),
          max(L::set1(p.alignedMax[axis])),
          last(L::set1(p.lastIndex[axis])),
          blockFirst(L::set1(p.blockFirst[axis])),
          lowerCornerEnd(L::set1(p.lowerCornerEnd[axis])),
          stride(L::set1(p.strides[axis]))
    {
    }
};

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
[[gnu::always_inline]] inline LaneAxis<L> locateOnAxis(const AlignedAxis<L>& axis, typename L::V spacing,
                                                       typename L::V point, typename L::V cells)
{
    using V = typename L::V;
    const V half = L::set1(0.5);
    const V nearest = L::select(L::ge(cells, L::zero()),
                                L::select(L::ge(cells, axis.last), axis.last, L::towardZero(cells)), L::zero());
    const V centre = L::add(axis.min, L::mul(spacing, L::add(nearest, half)));
    const V lower = L::select(L::ge(point, centre), nearest, L::sub(nearest, L::set1(1.0)));
    const V origin = L::add(axis.min, L::mul(spacing, L::add(lower, half)));
    return {lower, L::sub(lower, axis.blockFirst), L::div(L::sub(point, origin), spacing)};
}

// numerics::lerp: (1 - t) a + t b.
template <class L>
[[gnu::always_inline]] inline typename L::V lerp(typename L::V t, typename L::V a, typename L::V b)
{
    return L::add(L::mul(L::sub(L::set1(1.0), t), a), L::mul(t, b));
}

// resampleRow over one row, W voxels at a time: each voxel inside the cone of its plane, not in
// outside air, gets the trilinear value of the aligned dose at its centre, stored when above 0.
//
// Every value of the spot and the row is read into a local first: the entries written through a
// pointer could, as far as the compiler knows, overwrite them, and it would read and broadcast
// them again on every step.
template <class L>
LaneEntry* resampleRowLanes(const LaneResampling& p, const LaneResampleRow& row)
{
    using V = typename L::V;
    using M = typename L::M;
    const V zero = L::zero();
    const V half = L::set1(0.5);
    const V tolerance = L::set1(LANE_MEMBERSHIP_TOLERANCE);
    const V spacing = L::set1(p.alignedSpacing);
    const V gridMinX = L::set1(p.gridMinX);
    const V gridSpacing = L::set1(p.spacing);
    const V firstDepth = L::set1(-1.0);
    const V planes = L::set1(p.planes);
    const AlignedAxis<L> axes[3] = {AlignedAxis<L>(p, 0), AlignedAxis<L>(p, 1), AlignedAxis<L>(p, 2)};
    // OrthonormalTransform3D::transformPoint, row r: ((t[r][0] x + t[r][1] y) + t[r][2] z) + t[r][3],
    // the row's y and z parts given.
    V xPart[3];
    V yPart[3];
    V zPart[3];
    V shift[3];
    for (int r = 0; r < 3; ++r) {
        xPart[r] = L::set1(p.transform[r][0]);
        yPart[r] = L::set1(row.yTerm[r]);
        zPart[r] = L::set1(row.zTerm[r]);
        shift[r] = L::set1(p.transform[r][3]);
    }
    const double* const cone = p.cone;
    const double* const samples = p.samples;
    const std::int32_t pairs[4] = {p.pairs[0], p.pairs[1], p.pairs[2], p.pairs[3]};
    const LaneAirRow air = row.air;
    const bool mayHoldOutsideAir = row.mayHoldOutsideAir;
    const std::int64_t end = row.end;
    const std::int64_t linearIndex = row.linearIndex;
    const V rowEnd = L::set1(static_cast<double>(end));
    // The x indices of the lanes, whole doubles: the same values as converting i0 + lane.
    const V step = L::set1(static_cast<double>(L::W));
    V index = L::lanesFrom(row.begin);
    LaneEntry* next = row.entries;

    for (std::int64_t i0 = row.begin; i0 < end; i0 += L::W, index = L::add(index, step)) {
        M active = L::lt(index, rowEnd);
        // The voxel centre in the spot system.
        const V px = L::add(gridMinX, L::mul(gridSpacing, L::add(index, half)));
        V position[3];
        for (int r = 0; r < 3; ++r)
            position[r] = L::add(L::add(L::add(L::mul(xPart[r], px), yPart[r]), zPart[r]), shift[r]);
        const V r2 = L::add(L::mul(position[0], position[0]), L::mul(position[1], position[1]));
        // The plane, truncated towards zero; the spline's cells along z are the same quotient.
        const V depth = L::div(L::sub(position[2], axes[2].min), spacing);
        active = L::both(active, L::both(L::gt(depth, firstDepth), L::lt(depth, planes)));
        if (!L::any(active))
            continue;
        const typename L::I plane = L::truncate(L::select(active, depth, zero));
        // Along a row the depth changes little: often one plane serves every lane.
        const V coneOfPlane =
            L::uniform(plane) ? L::set1(cone[L::firstLane(plane)]) : L::gatherLanes(cone, plane, active);
        active = L::both(active, L::notLt(coneOfPlane, r2));
        if (!L::any(active))
            continue;
        if (mayHoldOutsideAir && !dropOutsideAir<L>(air, i0, active))
            continue;

        // Spline3DOrder1::operator(): 0 outside the grid's cell-edge box.
        for (int axis = 0; axis < 3; ++axis) {
            active = L::both(active, L::both(L::le(axes[axis].min, L::add(position[axis], tolerance)),
                                             L::ge(axes[axis].max, L::sub(position[axis], tolerance))));
        }
        if (!L::any(active))
            continue;
        LaneAxis<L> at[3];
        for (int axis = 0; axis < 2; ++axis) {
            const V cells = L::div(L::sub(position[axis], axes[axis].min), spacing);
            at[axis] = locateOnAxis<L>(axes[axis], spacing, position[axis], cells);
        }
        at[2] = locateOnAxis<L>(axes[2], spacing, position[2], depth);
        // The lanes whose cell the block holds; the others, in the grid's outer half cells, take
        // the spline's own value.
        M held = active;
        for (int axis = 0; axis < 3; ++axis) {
            held = L::both(held, L::both(L::ge(at[axis].inBlock, zero),
                                         L::lt(at[axis].inBlock, axes[axis].lowerCornerEnd)));
        }
        V values = zero;
        if (L::any(held)) {
            // The lower corners in the block; a lane that is off reads the block's first cell,
            // which holds its eight corners where any lane's cell does.
            V offset = zero;
            for (int axis = 0; axis < 3; ++axis)
                offset = L::add(offset, L::mul(at[axis].inBlock, axes[axis].stride));
            alignas(64) std::int32_t lowerCorners[L::W];
            L::storeIndices(lowerCorners, L::truncate(L::select(held, offset, zero)));
            V corner[8];
            for (int pair = 0; pair < 4; ++pair)
                L::loadPairs(samples + pairs[pair], lowerCorners, corner[2 * pair], corner[2 * pair + 1]);
            const V a0 = lerp<L>(at[0].fraction, corner[0], corner[1]);
            const V a1 = lerp<L>(at[0].fraction, corner[2], corner[3]);
            const V a2 = lerp<L>(at[0].fraction, corner[4], corner[5]);
            const V a3 = lerp<L>(at[0].fraction, corner[6], corner[7]);
            const V b0 = lerp<L>(at[1].fraction, a0, a1);
            const V b1 = lerp<L>(at[1].fraction, a2, a3);
            values = lerp<L>(at[2].fraction, b0, b1);
        }
        const unsigned faces = L::bits(active) & ~L::bits(held);
        if (faces != 0) {
            alignas(64) double coordinates[3][L::W];
            alignas(64) double laneValues[L::W];
            for (int axis = 0; axis < 3; ++axis)
                L::store(coordinates[axis], position[axis]);
            L::store(laneValues, values);
            for (int lane = 0; lane < L::W; ++lane) {
                if (faces >> lane & 1u)
                    laneValues[lane] =
                        p.faceValue(p.spline, coordinates[0][lane], coordinates[1][lane], coordinates[2][lane]);
            }
            values = L::load(laneValues);
        }

        // Only values above 0 are stored, in the order of the voxels.
        next += L::storeEntries(next, L::both(active, L::gt(values, zero)), linearIndex + i0, values);
    }
    return next;
}

// What a component adds to cells: factor (gx gy + residual).
template <class L>
[[gnu::always_inline]] inline typename L::V addComponent(typename L::V cells, typename L::V gx, typename L::V gy,
                                                         typename L::V residual, typename L::V factor)
{
    return L::add(cells, L::mul(factor, L::add(L::mul(gx, gy), residual)));
}

// RectangularDoseDeposit's pass over one plane, W cells of a row at a time: each cell inside the
// cone gets factor (gx[i] gy[j] + residual) of each of the Count components added in turn; the
// others are neither read nor written.
template <class L, int Count>
void depositPlaneLanes(const LaneDepositPlane& plane)
{
    using V = typename L::V;
    using M = typename L::M;
    const double* gx[Count];
    const double* gy[Count];
    V factor[Count];
    V residual[Count];
    for (int c = 0; c < Count; ++c) {
        gx[c] = plane.components[c].gx;
        gy[c] = plane.components[c].gy;
        factor[c] = L::set1(plane.components[c].factor);
        residual[c] = L::set1(plane.components[c].residual);
    }
    const V coneRadiusSquared = L::set1(plane.coneRadiusSquared);
    const std::int32_t columns = plane.columns;
    const M whole = L::firstLanes(L::W);
    for (std::int32_t j = 0; j < plane.rows; ++j) {
        double* const row = plane.cells + static_cast<std::int64_t>(j) * plane.rowStride;
        const V y2 = L::set1(plane.y2[j]);
        V y[Count];
        for (int c = 0; c < Count; ++c)
            y[c] = L::set1(gy[c][j]);
        for (std::int32_t i = 0; i < columns; i += L::W) {
            const M cells = i + L::W <= columns ? whole : L::firstLanes(columns - i);
            const M inside = L::both(cells, L::lt(L::add(L::loadLanes(plane.x2 + i, cells), y2), coneRadiusSquared));
            if (L::bits(inside) == L::bits(whole)) {
                // Inside the cone, the common case: whole loads and stores, quicker than masked ones.
                V sum = L::load(row + i);
                for (int c = 0; c < Count; ++c)
                    sum = addComponent<L>(sum, L::load(gx[c] + i), y[c], residual[c], factor[c]);
                L::store(row + i, sum);
            } else if (L::any(inside)) {
                V sum = L::loadLanes(row + i, inside);
                for (int c = 0; c < Count; ++c)
                    sum = addComponent<L>(sum, L::loadLanes(gx[c] + i, inside), y[c], residual[c], factor[c]);
                L::storeLanes(row + i, inside, sum);
            }
        }
    }
}

template <class L>
void depositPlaneLanes(const LaneDepositPlane& plane)
{
    switch (plane.count) {
    case 1:
        depositPlaneLanes<L, 1>(plane);
        break;
    case 2:
        depositPlaneLanes<L, 2>(plane);
        break;
    default:
        depositPlaneLanes<L, 3>(plane);
        break;
    }
}

}  // namespace
}  // namespace internal
}  // namespace dose_calculation
