#pragma once
// The vector intrinsics of the voxel lanes' units.
//
// GCC 12's AVX2 gathers and several AVX-512 intrinsics start their results from a deliberately
// undefined register, which its own uninitialised-value warnings then report inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
