#pragma once
// Spot doses built entry by entry for the dose-storer tests, and the IEC-to-DICOM voxel mapping
// written out independently of the numerics library.
#include "ProtonPencilBeam/DoseStorer.h"
#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using DoseEntries = std::vector<std::pair<std::int64_t, double>>;

// A unit-spacing IEC dose grid of the given extents.
inline numerics::UniformGrid3D doseGridOf(numerics::shape_int nx, numerics::shape_int ny, numerics::shape_int nz)
{
    return numerics::UniformGrid3D(numerics::Point3D(0.0, 0.0, 0.0), 1.0, numerics::Shape3D(nx, ny, nz));
}

// The spot's dose holds exactly the given (IEC linear index, value) entries; the sparse store
// keeps them in its own order.
inline std::unique_ptr<proton_spot_base::SpotDose> makeSpotDose(const proton_spot_base::SpotId& spotId,
                                                                const numerics::UniformGrid3D& grid,
                                                                const DoseEntries& entries)
{
    numerics::SparseArray3D<double> values(grid.shape());
    values.reserve(entries.size());
    for (const auto& entry : entries)
        values[entry.first] = entry.second;
    const numerics::SubGrid3D subGrid(numerics::Index3D(0, 0, 0), grid.shape(), grid);
    return std::make_unique<proton_spot_base::SpotDose>(
        spotId, std::make_shared<proton_spot_base::SpotDose::Dose>(subGrid, std::move(values)));
}

// IEC voxel (i, j, k) of extents (nx, ny, nz) is DICOM voxel (i, nz - 1 - k, j) of extents
// (nx, nz, ny); both linear indices run x fastest.
inline std::int64_t dicomIndexOfIecIndex(std::int64_t iecIndex, const numerics::Shape3D& iecShape)
{
    const std::int64_t nx = iecShape[0], ny = iecShape[1], nz = iecShape[2];
    const std::int64_t i = iecIndex % nx, j = (iecIndex / nx) % ny, k = iecIndex / (nx * ny);
    const std::int64_t x = i, y = nz - 1 - k, z = j;
    return x + nx * (y + nz * z);
}

// Stores spotDose(index) for every index from 0 to threads x spotsPerThread - 1 as the spot loop
// does, from several threads at once: each thread prepares a spot dose, stores it under one lock
// and completes it after the lock. Returns the indices in the order of the stores.
inline std::vector<int> storeFromThreads(
    DoseStorer& storer, int threads, int spotsPerThread,
    const std::function<std::unique_ptr<proton_spot_base::SpotDose>(int)>& spotDose,
    const numerics::UniformGrid3D& grid)
{
    std::mutex storeLock;
    std::vector<int> storeOrder;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int n = 0; n < spotsPerThread; ++n) {
                const int index = t * spotsPerThread + n;
                auto prepared = storer.prepareSpotDose(spotDose(index), grid);
                {
                    const std::lock_guard<std::mutex> lock(storeLock);
                    storer.storePreparedSpotDose(*prepared);
                    storeOrder.push_back(index);
                }
                storer.completeSpotDose(*prepared);
            }
        });
    for (auto& worker : workers)
        worker.join();
    return storeOrder;
}
