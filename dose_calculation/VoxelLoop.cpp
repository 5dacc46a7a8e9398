#include "dose_calculation/VoxelLoop.h"

#include "dose_calculation/VoxelLanes.h"

#include <algorithm>

namespace dose_calculation {
namespace internal {

std::vector<VoxelLoop> builtVoxelLoops()
{
#if PPB_VOXEL_LANES
    return {VoxelLoop::Plain, VoxelLoop::Avx2, VoxelLoop::Avx512};
#else
    return {VoxelLoop::Plain};
#endif
}

std::vector<VoxelLoop> availableVoxelLoops()
{
    std::vector<VoxelLoop> loops{VoxelLoop::Plain};
#if PPB_VOXEL_LANES
    // The compiler's run-time CPU model reports AVX2 and AVX-512 only where the operating system
    // also saves and restores their registers: besides CPUID it reads the enabled register state
    // with XGETBV. A feature it reports is therefore usable, and no check of our own is needed.
    // The AVX-512 units work on their gather indices with AVX2 instructions, so they need both.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        loops.push_back(VoxelLoop::Avx2);
    if (avx2 && __builtin_cpu_supports("avx512f"))
        loops.push_back(VoxelLoop::Avx512);
#endif
    return loops;
}

VoxelLoop fastestVoxelLoop()
{
    return availableVoxelLoops().back();
}

const char* voxelLoopName(VoxelLoop voxelLoop)
{
    switch (voxelLoop) {
    case VoxelLoop::Avx2:
        return "AVX2";
    case VoxelLoop::Avx512:
        return "AVX-512";
    case VoxelLoop::Plain:
        break;
    }
    return "plain";
}

LaneUnit laneUnit(VoxelLoop voxelLoop)
{
    switch (voxelLoop) {
#if PPB_VOXEL_LANES
    case VoxelLoop::Avx2:
        return {&depositRowAvx2, &resampleRowAvx2, &depositPlaneAvx2};
    case VoxelLoop::Avx512:
        return {&depositRowAvx512, &resampleRowAvx512, &depositPlaneAvx512};
#else
    case VoxelLoop::Avx2:
    case VoxelLoop::Avx512:
#endif
    case VoxelLoop::Plain:
        break;
    }
    return {};
}

bool isAvailable(VoxelLoop voxelLoop)
{
    const std::vector<VoxelLoop> available = availableVoxelLoops();
    return std::find(available.begin(), available.end(), voxelLoop) != available.end();
}

}  // namespace internal

const char* runTimeVoxelLoopName()
{
    return internal::voxelLoopName(internal::fastestVoxelLoop());
}

}  // namespace dose_calculation
