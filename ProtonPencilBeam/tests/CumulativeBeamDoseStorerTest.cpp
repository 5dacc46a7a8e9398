#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"

#include "SpotDoses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using proton_spot_base::SpotId;

TEST(CumulativeBeamDoseStorer, WithoutAnyStoredSpotDoseThereIsNoDose)
{
    CumulativeBeamDoseStorer storer(std::make_unique<std::vector<double>>(24, 7.0));
    storer.open();
    storer.setNumberOfSpots(2);
    storer.storeEmptySpot(SpotId(1, 0, 0, 1.0));
    storer.storeEmptySpot(SpotId(1, 0, 1, 1.0));
    storer.close();
    EXPECT_EQ(storer.getDose(), nullptr);
    EXPECT_EQ(storer.getDoseLocation(), "");
}

TEST(CumulativeBeamDoseStorer, AWeightedSpotDoseLandsAtItsDicomVoxel)
{
    // IEC voxel (1, 2, 3) of extents (2, 3, 4), linear index 23, is DICOM voxel (1, 0, 2) of
    // extents (2, 4, 3), linear index 17.
    const auto grid = doseGridOf(2, 3, 4);
    CumulativeBeamDoseStorer storer(nullptr);
    storer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 2.0), grid, {{23, 0.5}}), grid);

    const auto dose = storer.getDose();
    ASSERT_NE(dose, nullptr);
    std::vector<double> expected(24, 0.0);
    expected[17] = 1.0;
    EXPECT_EQ(*dose, expected);
    // The sum was handed over.
    EXPECT_EQ(storer.getDose(), nullptr);
}

TEST(CumulativeBeamDoseStorer, EveryVoxelMovesToItsDicomIndexAndSpotsAdd)
{
    const auto grid = doseGridOf(3, 4, 5);
    DoseEntries everyVoxel;
    for (std::int64_t l = 0; l < grid.totalSize(); ++l)
        everyVoxel.emplace_back(l, static_cast<double>(l));
    CumulativeBeamDoseStorer storer(nullptr);
    storer.storeSpotDose(makeSpotDose(SpotId(1, 0, 0, 0.5), grid, everyVoxel), grid);
    storer.storeEmptySpot(SpotId(1, 0, 1, 9.0));
    storer.storeSpotDose(makeSpotDose(SpotId(1, 0, 2, 3.0), grid, {{7, 0.25}, {59, 1.0}}), grid);

    const auto dose = storer.getDose();
    ASSERT_NE(dose, nullptr);
    ASSERT_EQ(dose->size(), 60u);
    std::vector<double> expected(60);
    for (std::int64_t l = 0; l < 60; ++l)
        expected[dicomIndexOfIecIndex(l, grid.shape())] = 0.5 * static_cast<double>(l);
    expected[dicomIndexOfIecIndex(7, grid.shape())] += 0.75;
    expected[dicomIndexOfIecIndex(59, grid.shape())] += 3.0;
    EXPECT_EQ(*dose, expected);
}

// Stores from several threads at once, without any lock of the caller, give the sum of one
// thread: exactly for integer doses, within the rounding of reordered additions otherwise.
TEST(CumulativeBeamDoseStorer, ConcurrentStoresGiveTheSumOfOneThread)
{
    const auto grid = doseGridOf(10, 12, 14);
    constexpr int THREADS = 8;
    constexpr int SPOTS_PER_THREAD = 40;
    for (const bool integerDoses : {true, false}) {
        SCOPED_TRACE(integerDoses ? "integer doses" : "fractional doses");
        // Overlapping blocks of voxels, so that threads add into the same voxels.
        auto spotDose = [&](int spot) {
            DoseEntries entries;
            for (std::int64_t l = 17 * spot % 800; l < 17 * spot % 800 + 800; ++l)
                entries.emplace_back(l, integerDoses ? static_cast<double>(l % 5 + 1) : 1.0 / (1 + l % 7));
            return makeSpotDose(SpotId(1, 0, spot, integerDoses ? 2.0 : 0.3 + 0.01 * spot), grid, entries);
        };

        CumulativeBeamDoseStorer serial(nullptr);
        for (int spot = 0; spot < THREADS * SPOTS_PER_THREAD; ++spot)
            serial.storeSpotDose(spotDose(spot), grid);

        std::vector<std::vector<std::unique_ptr<proton_spot_base::SpotDose>>> work(THREADS);
        for (int spot = 0; spot < THREADS * SPOTS_PER_THREAD; ++spot)
            work[spot % THREADS].push_back(spotDose(spot));
        CumulativeBeamDoseStorer concurrent(nullptr);
        std::vector<std::thread> threads;
        for (auto& spots : work)
            threads.emplace_back([&concurrent, &spots, &grid] {
                for (auto& spot : spots)
                    concurrent.storeSpotDose(std::move(spot), grid);
            });
        for (auto& thread : threads)
            thread.join();

        const auto expected = serial.getDose();
        const auto actual = concurrent.getDose();
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(actual, nullptr);
        ASSERT_EQ(actual->size(), expected->size());
        for (std::size_t v = 0; v < expected->size(); ++v) {
            if (integerDoses)
                ASSERT_EQ((*actual)[v], (*expected)[v]) << "voxel " << v;
            else
                ASSERT_NEAR((*actual)[v], (*expected)[v], 1e-12 * std::abs((*expected)[v])) << "voxel " << v;
        }
    }
}
