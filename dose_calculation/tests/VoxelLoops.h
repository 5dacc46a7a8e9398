#pragma once
// The voxel loops that the bit tests of both algorithms compare with the plain one: which of them
// this build and machine run, a line per test program that says so, and their names in test
// names and results.
#include "dose_calculation/VoxelLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace dose_calculation_test {

using dose_calculation::internal::VoxelLoop;

const VoxelLoop ALL_VOXEL_LOOPS[] = {VoxelLoop::Plain, VoxelLoop::Avx2, VoxelLoop::Avx512};

// Empty when the voxel loop can run here; else why not.
inline std::string whyMissing(VoxelLoop voxelLoop)
{
    const auto has = [voxelLoop](const std::vector<VoxelLoop>& loops) {
        return std::find(loops.begin(), loops.end(), voxelLoop) != loops.end();
    };
    const std::string name = dose_calculation::internal::voxelLoopName(voxelLoop);
    if (!has(dose_calculation::internal::builtVoxelLoops()))
        return "this build has no " + name + " voxel loop (PPB_VECTOR_UNITS off, or not x86-64)";
    if (!has(dose_calculation::internal::availableVoxelLoops()))
        return "this machine lacks " + name;
    return {};
}

// Says once per program which voxel loops the tests compare with the plain one, and why any is
// left out.
class VoxelLoopReport : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::cout << "Voxel loops:";
        for (const VoxelLoop voxelLoop : ALL_VOXEL_LOOPS) {
            const std::string missing = whyMissing(voxelLoop);
            std::cout << ' ' << dose_calculation::internal::voxelLoopName(voxelLoop)
                      << (missing.empty() ? " runs;" : " skipped: " + missing + ";");
        }
        std::cout << std::endl;
    }
};

// The loop's name as a test name: "plain", "AVX2", "AVX512".
inline std::string voxelLoopTestName(const ::testing::TestParamInfo<VoxelLoop>& loop)
{
    std::string name = dose_calculation::internal::voxelLoopName(loop.param);
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

}  // namespace dose_calculation_test

namespace dose_calculation {
namespace internal {

// Test results give the voxel loop by name rather than as bytes.
inline void PrintTo(VoxelLoop voxelLoop, std::ostream* out)
{
    *out << voxelLoopName(voxelLoop);
}

}  // namespace internal
}  // namespace dose_calculation
