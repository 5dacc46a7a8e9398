// The voxel loops in AVX-512 registers: eight voxels at a time.
#include "dose_calculation/VoxelLanes.h"

#if PPB_VOXEL_LANES

#include "dose_calculation/VoxelLanesIntrinsics.h"

#include "physics/material/VoxelProperties.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Only the functions below get the instruction set: the headers above stay plain, so no inline
// function of theirs is compiled here with instructions that another machine may lack. GCC takes
// its target pragma; clang ignores that and takes an attribute for every function instead. The
// 32-bit gather indices are worked on with AVX2 integer instructions, so AVX2 is named too rather
// than left to the compiler's view of what AVX-512 implies.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2")
#endif

namespace dose_calculation {
namespace internal {
namespace {

static_assert(sizeof(LaneEntry) == 16, "the lanes write entries as pairs of 8-byte words");

struct Avx512Lanes {
    static constexpr int W = 8;
    using V = __m512d;
    using M = __mmask8;
    using I = __m256i;

    static V set1(double a) { return _mm512_set1_pd(a); }
    static V zero() { return _mm512_setzero_pd(); }
    static V lanesFrom(std::int64_t i)
    {
        return _mm512_set_pd(static_cast<double>(i + 7), static_cast<double>(i + 6), static_cast<double>(i + 5),
                             static_cast<double>(i + 4), static_cast<double>(i + 3), static_cast<double>(i + 2),
                             static_cast<double>(i + 1), static_cast<double>(i));
    }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V squareRoot(V a) { return _mm512_sqrt_pd(a); }
    static V absolute(V a)
    {
        return _mm512_castsi512_pd(
            _mm512_andnot_si512(_mm512_castpd_si512(_mm512_set1_pd(-0.0)), _mm512_castpd_si512(a)));
    }
    static V negate(V a)
    {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(_mm512_set1_pd(-0.0)), _mm512_castpd_si512(a)));
    }
    // std::max(a, b) and std::min(a, b): the first argument where the comparison fails, a NaN
    // included. The instructions return their second operand then.
    static V maxOf(V a, V b) { return _mm512_max_pd(b, a); }
    static V minOf(V a, V b) { return _mm512_min_pd(b, a); }

    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M unordered(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q); }
    // The negations, true where either is NaN.
    static M notGe(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NGE_UQ); }
    static M notGt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NGT_UQ); }
    static M notLe(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLE_UQ); }
    static M notLt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static bool any(M m) { return m != 0; }
    static unsigned bits(M m) { return m; }
    static M firstLanes(int n) { return static_cast<M>((1u << n) - 1u); }
    static M notLanes(unsigned lanes) { return static_cast<M>(~lanes); }
    static V select(M m, V ifOn, V ifOff) { return _mm512_mask_blend_pd(m, ifOff, ifOn); }

    static I truncate(V a) { return _mm512_cvttpd_epi32(a); }
    // The whole part, rounded towards zero, as a double.
    static V towardZero(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static V toDouble(I i) { return _mm512_cvtepi32_pd(i); }
    static I indexOf(I cell, std::int32_t stride, std::int32_t offset)
    {
        return _mm256_add_epi32(_mm256_mullo_epi32(cell, _mm256_set1_epi32(stride)), _mm256_set1_epi32(offset));
    }
    static bool uniform(I i)
    {
        return _mm256_movemask_epi8(_mm256_cmpeq_epi32(i, _mm256_broadcastd_epi32(_mm256_castsi256_si128(i)))) == -1;
    }
    static std::int32_t firstLane(I i) { return _mm256_cvtsi256_si32(i); }
    static V gather(const double* base, I index) { return _mm512_i32gather_pd(index, base, 8); }
    // Reads only the lanes that are on; the others are 0.
    static V gatherLanes(const double* base, I index, M m)
    {
        return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), m, index, base, 8);
    }
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    // The pairs at base + offsets[0 to 3] side by side, with AVX-512F's own inserts.
    static V fourPairs(const double* base, const std::int32_t* offsets)
    {
        __m512 v = _mm512_castps128_ps512(_mm_castpd_ps(_mm_loadu_pd(base + offsets[0])));
        v = _mm512_insertf32x4(v, _mm_castpd_ps(_mm_loadu_pd(base + offsets[1])), 1);
        v = _mm512_insertf32x4(v, _mm_castpd_ps(_mm_loadu_pd(base + offsets[2])), 2);
        v = _mm512_insertf32x4(v, _mm_castpd_ps(_mm_loadu_pd(base + offsets[3])), 3);
        return _mm512_castps_pd(v);
    }
    // The two doubles at base + offsets[lane] of every lane: the first ones and the second ones.
    // Eight loads of two side by side are far cheaper than two gathers.
    static void loadPairs(const double* base, const std::int32_t* offsets, V& first, V& second)
    {
        const V a = fourPairs(base, offsets);
        const V b = fourPairs(base, offsets + 4);
        first = _mm512_permutex2var_pd(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
        second = _mm512_permutex2var_pd(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    }
    static void storeIndices(std::int32_t* p, I i) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), i); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V loadLanes(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
    static void storeLanes(double* p, M m, V v) { _mm512_mask_storeu_pd(p, m, v); }
    // p[lane] = 1 for the lanes that are on.
    static void markLanes(unsigned char* p, M m) { _mm512_mask_cvtepi64_storeu_epi8(p, m, _mm512_set1_epi64(1)); }
    // The lanes that are on whose voxel has the material index, as bits: voxel places[lane] + yz
    // of the matrix, none where places[lane] is LANE_OUTSIDE_MATRIX. Reads nothing for the other
    // lanes.
    static unsigned materialLanes(const physics::material::VoxelProperties* voxels, const std::ptrdiff_t* places,
                                  std::ptrdiff_t yz, M m, std::int32_t material)
    {
        const __m512i x = _mm512_maskz_loadu_epi64(m, places);
        const M valid = _mm512_mask_cmpneq_epi64_mask(m, x, _mm512_set1_epi64(LANE_OUTSIDE_MATRIX));
        // Byte offsets of the voxels' material indices.
        const __m512i offsets = _mm512_slli_epi64(_mm512_add_epi64(x, _mm512_set1_epi64(yz)), LANE_VOXEL_SHIFT);
        const __m256i indices = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), valid, offsets, voxels, 1);
        const auto same = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(indices, _mm256_set1_epi32(material)))));
        return same & valid;
    }

    // The on lanes' indices and values compressed to the front, then interleaved into entries:
    // eight written, the first popcount(m) of them meant.
    static int storeEntries(LaneEntry* to, M m, std::int64_t first, V values)
    {
        const __m512i lanes = _mm512_add_epi64(_mm512_set1_epi64(first), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
        const __m512i index = _mm512_maskz_compress_epi64(m, lanes);
        const __m512i value = _mm512_castpd_si512(_mm512_maskz_compress_pd(m, values));
        const __m512i firstFour = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
        const __m512i lastFour = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
        _mm512_storeu_si512(to, _mm512_permutex2var_epi64(index, firstFour, value));
        _mm512_storeu_si512(to + 4, _mm512_permutex2var_epi64(index, lastFour, value));
        return __builtin_popcount(m);
    }
};

}  // namespace
}  // namespace internal
}  // namespace dose_calculation

#include "dose_calculation/VoxelLanesKernel.h"
#include "dose_calculation/AlignedLanesKernel.h"

void dose_calculation::internal::depositRowAvx512(const LaneSubspot& subspot, const LaneRow& row)
{
    depositRowLanes<Avx512Lanes>(subspot, row);
}

dose_calculation::internal::LaneEntry* dose_calculation::internal::resampleRowAvx512(const LaneResampling& spot,
                                                                                     const LaneResampleRow& row)
{
    return resampleRowLanes<Avx512Lanes>(spot, row);
}

void dose_calculation::internal::depositPlaneAvx512(const LaneDepositPlane& plane)
{
    depositPlaneLanes<Avx512Lanes>(plane);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // PPB_VOXEL_LANES
