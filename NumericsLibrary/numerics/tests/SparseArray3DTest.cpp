/*
 * Tests a sparse voxel store keyed by linear index within a 3D shape. Indexing with operator[]
 * creates an entry with 0 on first touch, whether the access reads or writes. Iteration yields
 * (index, value) pairs in first-touch order, and isAscending reports whether that order is
 * ascending index order. The tests check the store against std::map references through table
 * growth and copies, construction from whole entry lists, reserve, moves and takeEntries. They
 * also check the sampled-function wrapper, whose store shape must match its master grid.
 */
#include "numerics/function/SparseArray3D.h"
#include "numerics/function/SparseSampledFunction3D.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

using namespace numerics;

TEST(SparseArray3D, ContributionsAddUpAndUntouchedVoxelsHaveNoEntry)
{
    SparseArray3D<double> dose(Shape3D(4, 3, 2));
    EXPECT_EQ(dose.shape(), Shape3D(4, 3, 2));
    // Strides (1, 4, 12) put the first index fastest: voxel (i, j, k) of a 4x3x2 shape has linear
    // index i + 4j + 12k, so 5 is (1, 1, 0) and 23 is the last voxel (3, 2, 1).
    EXPECT_EQ(dose.indexRange().strides(), Index3D(1, 4, 12));
    dose[5] += 1.5;
    dose[5] += 2.0;
    dose[0] += 1.0;
    // Three writes touch only voxels 5 and 0, so there are two entries.
    EXPECT_EQ(dose.size(), 2u);
    EXPECT_EQ(dose[5], 3.5);

    std::map<std::int64_t, double> seen;
    for (const auto& [index, value] : dose)
        seen[index] = value;
    EXPECT_EQ(seen, (std::map<std::int64_t, double>{{0, 1.0}, {5, 3.5}}));

    // Reading an absent voxel inserts it with 0.
    EXPECT_EQ(dose[23], 0.0);
    EXPECT_EQ(dose.size(), 3u);
}

TEST(SparseArray3D, MatchesAReferenceMapThroughGrowthAndCopies)
{
    // Keys on the regular strides of voxel blocks, with repeats, across many table doublings.
    SparseArray3D<double> dose(Shape3D(512, 512, 200));
    std::map<std::int64_t, double> reference;
    std::mt19937_64 random(42);
    for (int n = 0; n < 20000; ++n) {
        // Each key is i + 512 j + 512² k with i, j < 64 and k < 8: at most 32768 distinct keys, so
        // 20000 draws give many repeats.
        const std::int64_t index = static_cast<std::int64_t>(random() % 64) + 512 * static_cast<std::int64_t>(random() % 64) +
                                   512 * 512 * static_cast<std::int64_t>(random() % 8);
        // Values cycle through 0..6, so some entries hold 0; std::map::operator[] inserts those
        // keys too, so both sides count them.
        const double value = static_cast<double>(n % 7);
        dose[index] += value;
        reference[index] += value;
    }
    const SparseArray3D<double> copy = dose;
    for (const SparseArray3D<double>* array : {static_cast<const SparseArray3D<double>*>(&dose), &copy}) {
        EXPECT_EQ(array->size(), reference.size());
        std::map<std::int64_t, double> seen;
        for (const auto& entry : *array)
            EXPECT_TRUE(seen.emplace(entry.first, entry.second).second) << "index listed twice: " << entry.first;
        EXPECT_EQ(seen, reference);
    }
}

TEST(SparseArray3D, ListsEntriesInTheOrderTheyWereFirstTouched)
{
    // A store filled in linear-index order is read back in that order, through table growth.
    SparseArray3D<double> dose(Shape3D(512, 512, 200));
    std::vector<std::int64_t> touched;
    // Indices 7, 44, 81, … below 786432 (three planes) give about 21 thousand entries, enough for
    // several table growths.
    for (std::int64_t index = 7; index < 512 * 512 * 3; index += 37)
        touched.push_back(index);
    for (const std::int64_t index : touched)
        dose[index] += 1.0;
    EXPECT_TRUE(dose.isAscending());
    touched.push_back(3);  // an index below the others, touched last
    dose[3] += 1.0;
    EXPECT_FALSE(dose.isAscending());
    dose[7] += 1.0;  // a repeat does not move its entry
    std::vector<std::int64_t> listed;
    for (const auto& entry : dose)
        listed.push_back(entry.first);
    EXPECT_EQ(listed, touched);
    EXPECT_EQ(dose.begin()->second, 2.0);
}

TEST(SparseArray3D, EntriesGivenWholeAreListedAsGivenAndFoundByIndex)
{
    using Entry = SparseArray3D<double>::Entry;
    // Four ascending indices inside the 24 voxels of a 4x3x2 shape.
    const std::vector<Entry> given = {{0, 1.0}, {5, 2.0}, {6, 3.0}, {23, 4.0}};
    SparseArray3D<double> dose(Shape3D(4, 3, 2), given);
    EXPECT_EQ(std::vector<Entry>(dose.begin(), dose.end()), given);
    EXPECT_TRUE(dose.isAscending());
    // The first look-up indexes them: a present index is found, an absent one appended.
    dose[5] += 0.5;
    dose[7] += 1.0;
    dose[0] += 1.0;
    // Index 7 is appended after 23, so the list is no longer ascending, as the copy shows.
    EXPECT_EQ(std::vector<Entry>(dose.begin(), dose.end()),
              (std::vector<Entry>{{0, 2.0}, {5, 2.5}, {6, 3.0}, {23, 4.0}, {7, 1.0}}));
    const SparseArray3D<double> copy = dose;
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_FALSE(copy.isAscending());
    EXPECT_EQ(SparseArray3D<double>(Shape3D(4, 3, 2), {}).size(), 0u);
}

TEST(SparseArray3DDeathTest, EntriesGivenWholeMustAscendWithinTheShape)
{
    using Entries = std::vector<SparseArray3D<double>::Entry>;
    // A repeated index is refused, with the message of the bounds check.
    EXPECT_CONTRACT_DEATH(SparseArray3D<double>(Shape3D(4, 3, 2), Entries{{3, 1.0}, {3, 2.0}}),
                          "Require:  index >= 0 && index < voxels");
    // 24 equals 4*3*2, one past the last voxel.
    EXPECT_CONTRACT_DEATH(SparseArray3D<double>(Shape3D(4, 3, 2), Entries{{24, 1.0}}),
                          "Require:  index >= 0 && index < voxels");
}

TEST(SparseArray3D, ReserveKeepsEntries)
{
    SparseArray3D<double> dose(Shape3D(10, 10, 10));
    dose[3] = 1;
    // Reserving after an insertion keeps it, and 999 is the last voxel of a 10x10x10 shape.
    dose.reserve(1000);
    dose[999] = 2;
    EXPECT_EQ(dose.size(), 2u);
    EXPECT_EQ(dose[3], 1);
    EXPECT_EQ(dose[999], 2);
}

TEST(SparseArray3D, MovedFromStoreIsEmptyAndUsable)
{
    SparseArray3D<double> dose(Shape3D(4, 3, 2));
    dose[2] += 2;
    dose[1] += 1;
    SparseArray3D<double> moved(std::move(dose));
    // Index 2 was touched before 1, and the move keeps that order.
    EXPECT_FALSE(moved.isAscending());
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[2], 2);

    SparseArray3D<double> assigned(Shape3D(1, 1, 1));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_EQ(assigned[1], 1);

    EXPECT_FALSE(assigned.isAscending());

    // A store whose entries were taken is left as one moved from.
    SparseArray3D<double> taken = assigned;
    using Entries = std::vector<SparseArray3D<double>::Entry>;
    // The entries come out in first-touch order, 2 before 1.
    EXPECT_EQ(std::move(taken).takeEntries(), (Entries{{2, 2.0}, {1, 1.0}}));

    // All three emptied stores list nothing, report ascending, and take new writes; index 3 lies
    // inside the 4x3x2 shape.
    for (SparseArray3D<double>* store : {&dose, &moved, &taken}) {
        EXPECT_EQ(store->size(), 0u);
        EXPECT_TRUE(store->isAscending());
        EXPECT_TRUE(store->begin() == store->end());
        (*store)[3] += 4;
        EXPECT_EQ(store->size(), 1u);
        EXPECT_EQ(store->begin()->second, 4);
    }
}

TEST(SparseSampledFunction3D, WrapsAStoreOverItsMasterGrid)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(4, 3, 2));
    SparseArray3D<double> values(grid.shape());
    values[7] += 2;
    const SparseSampledFunction3D<double> dose(SubGrid3D(grid.interval(), grid), values);
    EXPECT_EQ(dose.values().size(), 1u);
    EXPECT_EQ(dose.grid().shape(), grid.shape());
    EXPECT_EQ(dose.values().begin()->first, 7);

    const SubGrid3D whole(grid.interval(), grid);
    // Shape 4x2x3 has the same 24 voxels as the grid's 4x3x2 but differs per axis, which the check
    // refuses.
    EXPECT_CONTRACT_DEATH(SparseSampledFunction3D<double>(whole, SparseArray3D<double>(Shape3D(4, 2, 3))),
        "Require:  m_grid\\.masterGrid\\(\\)\\.shape\\(\\)\\[0\\] ==");
}
