#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"

#include "SpotDoses.h"
#include "platform/tests/ThreadCount.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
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

// The spot threads store their doses under the spot loop's lock and add them after it, several at
// once: every voxel still adds its spots in the order of the stores, so the sum has the bits of
// the one-thread sum in that order. Entries in linear-index order (as the dose engines give
// them) and entries in no order (added slab by slab out of the whole list) alike.
TEST(CumulativeBeamDoseStorer, SpotsAddedAtOnceGiveTheBitsOfTheSumInTheOrderOfTheStores)
{
    const auto grid = doseGridOf(10, 12, 14);
    constexpr int THREADS = 8;
    constexpr int SPOTS_PER_THREAD = 40;
    const ThreadCount count(THREADS);
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "entries in linear-index order" : "entries in no order");
        // Overlapping blocks of voxels with doses whose sums depend on the order of the additions.
        auto spotDose = [&](int spot) {
            DoseEntries entries;
            const std::int64_t start = 17 * spot % 800;
            for (std::int64_t n = 0; n < 800; ++n) {
                const std::int64_t l = ascending ? start + n : start + (n * 7 % 800);
                entries.emplace_back(l, 1.0 / (1 + (l + spot) % 7) + 1e-3 * spot);
            }
            return makeSpotDose(SpotId(1, 0, spot, 0.3 + 0.01 * spot), grid, entries);
        };

        CumulativeBeamDoseStorer concurrent(nullptr);
        const std::vector<int> storeOrder = storeFromThreads(concurrent, THREADS, SPOTS_PER_THREAD, spotDose, grid);

        CumulativeBeamDoseStorer serial(nullptr);
        for (const int spot : storeOrder)
            serial.storeSpotDose(spotDose(spot), grid);

        const auto expected = serial.getDose();
        const auto actual = concurrent.getDose();
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(actual, nullptr);
        ASSERT_EQ(actual->size(), expected->size());
        EXPECT_EQ(std::memcmp(actual->data(), expected->data(), expected->size() * sizeof(double)), 0);
    }
}

// A stored dose whose addition is never completed by the caller (its spot failed in between) is
// added when it is released: the doses stored after it do not wait for it for ever.
TEST(CumulativeBeamDoseStorer, AStoredDoseReleasedWithoutCompletionIsAddedAllTheSame)
{
    const auto grid = doseGridOf(3, 4, 5);
    const ThreadCount count(4);
    CumulativeBeamDoseStorer storer(nullptr);
    auto first = storer.prepareSpotDose(makeSpotDose(SpotId(1, 0, 0, 1.0), grid, {{3, 0.5}, {59, 1.0}}), grid);
    storer.storePreparedSpotDose(*first);
    storer.storeSpotDose(makeSpotDose(SpotId(1, 0, 1, 2.0), grid, {{3, 0.25}, {40, 1.0}}), grid);
    first.reset();
    const auto dose = storer.getDose();
    ASSERT_NE(dose, nullptr);
    EXPECT_EQ((*dose)[dicomIndexOfIecIndex(3, grid.shape())], 1.0);
    EXPECT_EQ((*dose)[dicomIndexOfIecIndex(40, grid.shape())], 2.0);
    EXPECT_EQ((*dose)[dicomIndexOfIecIndex(59, grid.shape())], 1.0);
}
