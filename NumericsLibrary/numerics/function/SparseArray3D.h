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
// without an entry counts as 0. Entries are kept in an open-addressing table (linear probing,
// at most half full), so accumulating into a voxel that already has an entry never allocates and
// a new entry allocates only when the table doubles. Filled by one thread, then only read.
template <typename T>
class SparseArray3D {
public:
    using Entry = std::pair<std::int64_t, T>;
    class const_iterator;

    explicit SparseArray3D(const Shape3D& shape) : m_indexRange(shape) {}

    SparseArray3D(const SparseArray3D&) = default;
    SparseArray3D& operator=(const SparseArray3D&) = default;
    // A moved-from store is left empty: its count must keep matching the entries it lists.
    SparseArray3D(SparseArray3D&& other) noexcept
        : m_indexRange(other.m_indexRange), m_slots(std::move(other.m_slots)), m_size(std::exchange(other.m_size, 0))
    {
        other.m_slots.clear();
    }
    SparseArray3D& operator=(SparseArray3D&& other) noexcept
    {
        if (this != &other) {
            m_indexRange = other.m_indexRange;
            m_slots = std::move(other.m_slots);
            other.m_slots.clear();
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }

    const Shape3D& shape() const { return m_indexRange.shape(); }
    const IndexRange3D& indexRange() const { return m_indexRange; }
    std::size_t size() const { return m_size; }

    // Makes room for this many entries at once, so that filling them does not regrow the table.
    void reserve(std::size_t entries)
    {
        if (2 * entries > m_slots.size())
            rehash(capacityFor(entries));
    }

    // The value under the linear index; an absent index is first inserted with the value 0, so
    // callers accumulate with +=. Unlike a node-based hash map, inserting another index may move
    // the entries: the reference is valid only until the next access to an absent index.
    T& operator[](std::int64_t linearIndex)
    {
        Require(linearIndex != EMPTY) << Note(linearIndex);
        if (!m_slots.empty()) {
            Entry& slot = m_slots[find(linearIndex)];
            if (slot.first == linearIndex)
                return slot.second;
            if (2 * (m_size + 1) <= m_slots.size())
                return insertAt(slot, linearIndex);
        }
        rehash(capacityFor(m_size + 1));
        return insertAt(m_slots[find(linearIndex)], linearIndex);
    }

    // All (linear index, value) pairs in the table's own order, not sorted by index.
    const_iterator begin() const { return const_iterator(m_slots.data(), m_slots.data() + m_slots.size()); }
    const_iterator end() const
    {
        const Entry* stop = m_slots.data() + m_slots.size();
        return const_iterator(stop, stop);
    }

private:
    // Linear indices of a grid are never negative; this one marks a free slot.
    static constexpr std::int64_t EMPTY = std::numeric_limits<std::int64_t>::min();
    static constexpr std::uint64_t GROUP = 4;

    static std::size_t capacityFor(std::size_t entries)
    {
        std::size_t capacity = 16;
        while (capacity < 2 * entries)
            capacity *= 2;
        return capacity;
    }

    // The slot that holds the index, or the free slot where it belongs. Runs of GROUP consecutive
    // indices (one cache line of entries) share one home run of slots, so walking a voxel row x
    // fastest touches few cache lines; a full 64-bit mix of the run number keeps the regular
    // strides of rows and slices from piling up in the table.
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
        while (m_slots[slot].first != linearIndex && m_slots[slot].first != EMPTY)
            slot = (slot + 1) & mask;
        return slot;
    }

    T& insertAt(Entry& freeSlot, std::int64_t linearIndex)
    {
        freeSlot.first = linearIndex;
        ++m_size;
        return freeSlot.second;
    }

    void rehash(std::size_t capacity)
    {
        const std::vector<Entry> old = std::exchange(m_slots, std::vector<Entry>(capacity, Entry(EMPTY, T())));
        for (const Entry& entry : old)
            if (entry.first != EMPTY)
                m_slots[find(entry.first)] = entry;
    }

    IndexRange3D m_indexRange;
    std::vector<Entry> m_slots;
    std::size_t m_size = 0;
};

template <typename T>
class SparseArray3D<T>::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator(const Entry* slot, const Entry* stop) : m_slot(slot), m_stop(stop) { skipFree(); }

    reference operator*() const { return *m_slot; }
    pointer operator->() const { return m_slot; }
    const_iterator& operator++()
    {
        ++m_slot;
        skipFree();
        return *this;
    }
    const_iterator operator++(int)
    {
        const_iterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const const_iterator& o) const { return m_slot == o.m_slot; }
    bool operator!=(const const_iterator& o) const { return m_slot != o.m_slot; }

private:
    void skipFree()
    {
        while (m_slot != m_stop && m_slot->first == EMPTY)
            ++m_slot;
    }

    const Entry* m_slot;
    const Entry* m_stop;
};

}  // namespace numerics
