#pragma once
#include <vector>

namespace dose_calculation {
namespace internal {

// How the voxel loops of both algorithms run: voxel by voxel, or several voxels of a row at once
// in the vector registers of an instruction set. Every way gives every voxel the same bits.
enum class VoxelLoop { Plain, Avx2, Avx512 };

// The ways this build has, Plain first: the vector ones only on x86-64, and only when the build
// keeps them.
std::vector<VoxelLoop> builtVoxelLoops();

// The ways of this build that this machine can run, Plain first and the fastest last.
std::vector<VoxelLoop> availableVoxelLoops();

// The way the algorithms take unless told otherwise: the fastest this machine can run.
VoxelLoop fastestVoxelLoop();

// "plain", "AVX2" or "AVX-512".
const char* voxelLoopName(VoxelLoop voxelLoop);

// Whether the machine can run the way; for the Requires of the algorithms' constructors.
bool isAvailable(VoxelLoop voxelLoop);

}  // namespace internal

// The name of the voxel loop that the algorithms take on this machine, for the run's log.
const char* runTimeVoxelLoopName();

}  // namespace dose_calculation
