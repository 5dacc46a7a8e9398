// The voxel loops in AVX2 registers: four voxels at a time.
#include "dose_calculation/VoxelLanes.h"

#if PPB_VOXEL_LANES

#include "dose_calculation/VoxelLanesIntrinsics.h"

#include "physics/material/VoxelProperties.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Only the functions below get the instruction set: the headers above stay plain, so no inline
// function of theirs is compiled here with instructions that another machine may lack. GCC takes
// its target pragma; clang ignores that and takes an attribute for every function instead.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace dose_calculation {
namespace internal {
namespace {

static_assert(sizeof(LaneEntry) == 16, "the lanes write entries as pairs of 8-byte words");

// The 32-bit lanes that gather the on lanes of each four-lane mask to the front, in lane order:
// the two halves of each 64-bit lane, then the halves of lane 0 to fill.
struct CompressOrder {
    alignas(32) std::int32_t lanes[16][8];
    constexpr CompressOrder() : lanes()
    {
        for (int mask = 0; mask < 16; ++mask) {
            int n = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if (mask >> lane & 1) {
                    lanes[mask][2 * n] = 2 * lane;
                    lanes[mask][2 * n + 1] = 2 * lane + 1;
                    ++n;
                }
            }
            for (; n < 4; ++n) {
                lanes[mask][2 * n] = 0;
                lanes[mask][2 * n + 1] = 1;
            }
        }
    }
};
constexpr CompressOrder COMPRESS_ORDER;

struct Avx2Lanes {
    static constexpr int W = 4;
    using V = __m256d;
    using M = __m256d;  // all bits set in a lane that is on
    using I = __m128i;

    static V set1(double a) { return _mm256_set1_pd(a); }
    static V zero() { return _mm256_setzero_pd(); }
    static V lanesFrom(std::int64_t i)
    {
        return _mm256_set_pd(static_cast<double>(i + 3), static_cast<double>(i + 2), static_cast<double>(i + 1),
                             static_cast<double>(i));
    }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V squareRoot(V a) { return _mm256_sqrt_pd(a); }
    static V absolute(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static V negate(V a) { return _mm256_xor_pd(_mm256_set1_pd(-0.0), a); }
    // std::max(a, b) and std::min(a, b): the first argument where the comparison fails, a NaN
    // included. The instructions return their second operand then.
    static V maxOf(V a, V b) { return _mm256_max_pd(b, a); }
    static V minOf(V a, V b) { return _mm256_min_pd(b, a); }

    static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M unordered(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    // The negations, true where either is NaN.
    static M notGe(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NGE_UQ); }
    static M notGt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NGT_UQ); }
    static M notLe(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLE_UQ); }
    static M notLt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    static M both(M a, M b) { return _mm256_and_pd(a, b); }
    static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static M firstLanes(int n) { return lt(_mm256_set_pd(3.0, 2.0, 1.0, 0.0), set1(static_cast<double>(n))); }
    static M notLanes(unsigned lanes)
    {
        const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(lanes)), bit);
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, _mm256_setzero_si256()));
    }
    static V select(M m, V ifOn, V ifOff) { return _mm256_blendv_pd(ifOff, ifOn, m); }

    static I truncate(V a) { return _mm256_cvttpd_epi32(a); }
    // The whole part, rounded towards zero, as a double.
    static V towardZero(V a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static V toDouble(I i) { return _mm256_cvtepi32_pd(i); }
    static I indexOf(I cell, std::int32_t stride, std::int32_t offset)
    {
        return _mm_add_epi32(_mm_mullo_epi32(cell, _mm_set1_epi32(stride)), _mm_set1_epi32(offset));
    }
    static bool uniform(I i) { return _mm_movemask_epi8(_mm_cmpeq_epi32(i, _mm_shuffle_epi32(i, 0))) == 0xFFFF; }
    static std::int32_t firstLane(I i) { return _mm_cvtsi128_si32(i); }
    static V gather(const double* base, I index) { return _mm256_i32gather_pd(base, index, 8); }
    // Reads only the lanes that are on; the others are 0.
    static V gatherLanes(const double* base, I index, M m)
    {
        return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index, m, 8);
    }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    // The two doubles at base + offsets[lane] of every lane: the first ones and the second ones.
    // Four loads of two side by side are far cheaper than two gathers.
    static void loadPairs(const double* base, const std::int32_t* offsets, V& first, V& second)
    {
        const V a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + offsets[0])),
                                         _mm_loadu_pd(base + offsets[1]), 1);
        const V b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + offsets[2])),
                                         _mm_loadu_pd(base + offsets[3]), 1);
        first = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        second = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static void storeIndices(std::int32_t* p, I i) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), i); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V loadLanes(const double* p, M m) { return _mm256_maskload_pd(p, _mm256_castpd_si256(m)); }
    static void storeLanes(double* p, M m, V v) { _mm256_maskstore_pd(p, _mm256_castpd_si256(m), v); }
    // p[lane] = 1 for the lanes that are on: one store when all are.
    static void markLanes(unsigned char* p, M m)
    {
        const unsigned lanes = bits(m);
        if (lanes == 0xFu) {
            const std::uint32_t ones = 0x01010101u;
            std::memcpy(p, &ones, sizeof ones);
            return;
        }
        for (unsigned rest = lanes; rest != 0; rest &= rest - 1)
            p[__builtin_ctz(rest)] = 1;
    }
    // The lanes that are on whose voxel has the material index, as bits: voxel places[lane] + yz
    // of the matrix, none where places[lane] is LANE_OUTSIDE_MATRIX. Reads nothing for the other
    // lanes.
    static unsigned materialLanes(const physics::material::VoxelProperties* voxels, const std::ptrdiff_t* places,
                                  std::ptrdiff_t yz, M m, std::int32_t material)
    {
        const __m256i on = _mm256_castpd_si256(m);
        const __m256i x = _mm256_maskload_epi64(reinterpret_cast<const long long*>(places), on);
        const __m256i valid = _mm256_andnot_si256(_mm256_cmpeq_epi64(x, _mm256_set1_epi64x(LANE_OUTSIDE_MATRIX)), on);
        // Byte offsets of the voxels' material indices; the gather's mask has a 32-bit lane per
        // 64-bit one.
        const __m256i offsets = _mm256_slli_epi64(_mm256_add_epi64(x, _mm256_set1_epi64x(yz)), LANE_VOXEL_SHIFT);
        const __m128i valid32 =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(valid, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        const __m128i indices = _mm256_mask_i64gather_epi32(_mm_setzero_si128(), reinterpret_cast<const int*>(voxels),
                                                            offsets, valid32, 1);
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(indices, _mm_set1_epi32(material)), valid32);
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same)));
    }

    // The on lanes' indices and values gathered to the front with one permutation each, then
    // interleaved into entries: four written, the first popcount(m) of them meant.
    static int storeEntries(LaneEntry* to, M m, std::int64_t first, V values)
    {
        const unsigned on = bits(m);
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPRESS_ORDER.lanes[on]));
        const __m256i lanes = _mm256_add_epi64(_mm256_set1_epi64x(first), _mm256_set_epi64x(3, 2, 1, 0));
        const __m256i index = _mm256_permutevar8x32_epi32(lanes, order);
        const __m256i value = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(values), order);
        const __m256i low = _mm256_unpacklo_epi64(index, value);   // entries 0 and 2
        const __m256i high = _mm256_unpackhi_epi64(index, value);  // entries 1 and 3
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2), _mm256_permute2x128_si256(low, high, 0x31));
        return __builtin_popcount(on);
    }
};

}  // namespace
}  // namespace internal
}  // namespace dose_calculation

#include "dose_calculation/VoxelLanesKernel.h"
#include "dose_calculation/AlignedLanesKernel.h"

void dose_calculation::internal::depositRowAvx2(const LaneSubspot& subspot, const LaneRow& row)
{
    depositRowLanes<Avx2Lanes>(subspot, row);
}

dose_calculation::internal::LaneEntry* dose_calculation::internal::resampleRowAvx2(const LaneResampling& spot,
                                                                                   const LaneResampleRow& row)
{
    return resampleRowLanes<Avx2Lanes>(spot, row);
}

void dose_calculation::internal::depositPlaneAvx2(const LaneDepositPlane& plane)
{
    depositPlaneLanes<Avx2Lanes>(plane);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // PPB_VOXEL_LANES
