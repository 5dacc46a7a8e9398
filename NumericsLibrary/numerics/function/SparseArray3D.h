#pragma once
#include "numerics/geometry/IndexRange3D.h"

#include "diagnostics/Contract.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace numerics {

// The stored values of a sparse function over a whole grid, keyed by linear voxel index; a voxel
// without an entry counts as 0. The entries are listed in the order in which they were first
// touched: the dose engines fill a spot's store once, in linear-index order, so the readers under
// the spot loop's lock (the spot-dose file, the beam-dose sum) stream through memory. An
// open-addressing table of entry positions (linear probing, at most half full) finds an index, so
// accumulating into a voxel that already has an entry never allocates. Filled by one thread, then
// only read.
template <typename T>
class SparseArray3D {
public:
    using Entry = std::pair<std::int64_t, T>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    explicit SparseArray3D(const Shape3D& shape) : m_indexRange(shape) {}

    // A store of the given entries, their indices within the shape and strictly ascending, listed
    // in that order. A store that is only read (a spot's dose) never needs its position table:
    // it is built on the first access by index.
    SparseArray3D(const Shape3D& shape, std::vector<Entry> entries) : m_indexRange(shape), m_entries(std::move(entries))
    {
        Require(m_entries.size() < FREE) << Note(m_entries.size());
        const Shape3D& extent = m_indexRange.shape();
        const std::int64_t voxels = static_cast<std::int64_t>(extent[0]) * static_cast<std::int64_t>(extent[1]) *
                                    static_cast<std::int64_t>(extent[2]);
        // A spot's dose passes here with tens of thousands of entries: one pass without a branch
        // per entry tells a sound list, and only a faulty one is walked again to name its entry.
        if (isAscendingWithin(m_entries, voxels))
            return;
        for (std::size_t n = 0; n < m_entries.size(); ++n) {
            const std::int64_t index = m_entries[n].first;
            Require(index >= 0 && index < voxels && (n == 0 || m_entries[n - 1].first < index))
                << Note(index) << Note(voxels) << Note(n);
        }
    }

    SparseArray3D(const SparseArray3D&) = default;
    SparseArray3D& operator=(const SparseArray3D&) = default;
    // A moved-from store is left empty: its count must keep matching the entries it lists.
    SparseArray3D(SparseArray3D&& other) noexcept
        : m_indexRange(other.m_indexRange),
          m_entries(std::move(other.m_entries)),
          m_slots(std::move(other.m_slots)),
          m_ascending(other.m_ascending)
    {
        other.m_entries.clear();
        other.m_slots.clear();
        other.m_ascending = true;
    }
    SparseArray3D& operator=(SparseArray3D&& other) noexcept
    {
        if (this != &other) {
            m_indexRange = other.m_indexRange;
            m_entries = std::move(other.m_entries);
            m_slots = std::move(other.m_slots);
            m_ascending = other.m_ascending;
            other.m_entries.clear();
            other.m_slots.clear();
            other.m_ascending = true;
        }
        return *this;
    }

    // The entries, the store left empty: for a caller that reuses their storage.
    std::vector<Entry> takeEntries() &&
    {
        std::vector<Entry> entries = std::move(m_entries);
        m_entries.clear();
        m_slots.clear();
        m_ascending = true;
        return entries;
    }

    const Shape3D& shape() const { return m_indexRange.shape(); }
    const IndexRange3D& indexRange() const { return m_indexRange; }
    std::size_t size() const { return m_entries.size(); }
    // True when the entries are listed in strictly ascending index order, as the dose engines fill
    // them: a reader may then find the entries of a range of voxels without looking at the others.
    bool isAscending() const { return m_ascending; }

    // Makes room for this many entries at once, so that filling them does not regrow the store.
    void reserve(std::size_t entries)
    {
        m_entries.reserve(entries);
        if (2 * entries > m_slots.size())
            rehash(capacityFor(entries));
    }

    // The value under the linear index; an absent index is first appended with the value 0, so
    // callers accumulate with +=. Appending may move the entries: the reference is valid only
    // until the next access to an absent index.
    T& operator[](std::int64_t linearIndex)
    {
        // Entries given whole are indexed on the first access.
        if (m_slots.empty() && !m_entries.empty())
            rehash(capacityFor(m_entries.size() + 1));
        if (!m_slots.empty()) {
            const std::size_t slot = find(linearIndex);
            if (m_slots[slot] != FREE)
                return m_entries[m_slots[slot]].second;
            if (2 * (m_entries.size() + 1) <= m_slots.size())
                return append(slot, linearIndex);
        }
        rehash(capacityFor(m_entries.size() + 1));
        return append(find(linearIndex), linearIndex);
    }

    // All (linear index, value) pairs, in the order in which the indices were first touched.
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

private:
    // Marks a free slot of the position table; no store holds that many entries.
    static constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint64_t GROUP = 4;

    // Strictly ascending indices, all of them in [0, voxels), for voxels below 2^62. Each test
    // leaves the top bit set for a fault, in unsigned arithmetic that the compiler can run on
    // vector registers: an index below 0 has it set, one at voxels or above (up to 2^63) has it
    // cleared in index - voxels; and of two indices in range the difference less one has it set
    // unless the second is the larger.
    static bool isAscendingWithin(const std::vector<Entry>& entries, std::int64_t voxels)
    {
        const auto limit = static_cast<std::uint64_t>(voxels);
        std::uint64_t faults = 0;
        for (const Entry& entry : entries) {
            const auto index = static_cast<std::uint64_t>(entry.first);
            faults |= index | ~(index - limit);
        }
        for (std::size_t n = 1; n < entries.size(); ++n)
            faults |= static_cast<std::uint64_t>(entries[n].first) - static_cast<std::uint64_t>(entries[n - 1].first) - 1;
        return voxels < (std::int64_t{1} << 62) && (faults >> 63) == 0;
    }

    static std::size_t capacityFor(std::size_t entries)
    {
        std::size_t capacity = 16;
        while (capacity < 2 * entries)
            capacity *= 2;
        return capacity;
    }

    // The slot that holds the index's position, or the free slot where it belongs. Runs of GROUP
    // consecutive indices share one home run of slots, so walking a voxel row x fastest touches
    // few cache lines; a full 64-bit mix of the run number keeps the regular strides of rows and
    // slices from piling up in the table.
    std::size_t find(std::int64_t linearIndex) const
    {
        const std::size_t mask = m_slots.size() - 1;
        const auto key = static_cast<std::uint64_t>(linearIndex);
        std::uint64_t run = key / GROUP;
        run ^= run >> 33;
        run *= 0xff51afd7ed558ccdull;
        run ^= run >> 33;
        run *= 0xc4ceb9fe1a85ec53ull;
        run ^= run >> 33;
        std::size_t slot = static_cast<std::size_t>(run * GROUP + key % GROUP) & mask;
        while (m_slots[slot] != FREE && m_entries[m_slots[slot]].first != linearIndex)
            slot = (slot + 1) & mask;
        return slot;
    }

    T& append(std::size_t freeSlot, std::int64_t linearIndex)
    {
        Require(m_entries.size() < FREE) << Note(m_entries.size());
        m_ascending = m_ascending && (m_entries.empty() || m_entries.back().first < linearIndex);
        m_slots[freeSlot] = static_cast<std::uint32_t>(m_entries.size());
        m_entries.emplace_back(linearIndex, T());
        return m_entries.back().second;
    }

    void rehash(std::size_t capacity)
    {
        m_slots.assign(capacity, FREE);
        for (std::size_t position = 0; position < m_entries.size(); ++position)
            m_slots[find(m_entries[position].first)] = static_cast<std::uint32_t>(position);
    }

    IndexRange3D m_indexRange;
    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_slots;
    bool m_ascending = true;
};

}  // namespace numerics
