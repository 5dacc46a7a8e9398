#pragma once
// The beam-dose sum of the beam-dose runs: every spot dose times its spot weight, added into one
// dense dose on the dose grid. Stores may come from several threads at once.
//
// Every voxel adds its spots in the order in which they were stored (storePreparedSpotDose), so
// the sum does not depend on how many spots add at once: the voxels are cut into slabs, and each
// slab takes the spot doses one at a time in that order. No thread waits for another: a spot
// dose that reaches a slab before its turn there, or while another adds into it, is left in the
// slab, and the thread whose addition brings its turn adds it too.
#include "ProtonPencilBeam/DoseStorer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class CumulativeBeamDoseStorer : public DoseStorer {
public:
    // Whatever vector is handed over is replaced at the first stored spot dose and never read.
    explicit CumulativeBeamDoseStorer(std::unique_ptr<std::vector<double>> beamDose);
    ~CumulativeBeamDoseStorer() override;
    CumulativeBeamDoseStorer(const CumulativeBeamDoseStorer&) = delete;
    CumulativeBeamDoseStorer& operator=(const CumulativeBeamDoseStorer&) = delete;

    void open() override {}
    void close() override {}
    void storeEmptySpot(const proton_spot_base::SpotId&) override {}
    void setNumberOfSpots(std::int32_t) override {}
    std::string getDoseLocation() const override { return std::string(); }

    // Keeps the spot dose and its grid; the spot dose is released with the prepared dose. The
    // first spot dose stored fixes the dose grid; every later one must be computed on the same
    // grid.
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                                                      const numerics::UniformGrid3D& doseGrid) const override;
    // Gives the spot dose its turn in every voxel. A prepared dose of another storer throws
    // std::bad_cast.
    void storePreparedSpotDose(PreparedSpotDose& preparedDose) override;
    // Adds the spot dose into the sum, slab by slab, each slab after the doses stored before it;
    // what it cannot add yet is added by the threads of those.
    void completeSpotDose(PreparedSpotDose& preparedDose) override;

    // The summed dose on the DICOM form of the dose grid, one value per voxel, x fastest; an empty
    // pointer when no spot dose was stored. The sum is handed over: afterwards the storer is
    // empty again. Call it after the last store has completed.
    std::unique_ptr<std::vector<double>> getDose();

private:
    class HeldSpotDose;

    struct Addition;
    // What an addition has for one slab.
    struct SlabPart {
        // The next of the additions left in the slab.
        Addition* nextLeft = nullptr;
        // The positions of the spot dose's entries in the slab, when they are in linear-index order.
        std::size_t first = 0;
        std::size_t last = 0;
    };
    // A stored spot dose on its way through the slabs; the last slab it is added into releases it.
    struct Addition {
        std::unique_ptr<proton_spot_base::SpotDose> spotDose;
        std::uint64_t turn;
        std::atomic<std::size_t> slabsLeft;
        std::unique_ptr<SlabPart[]> parts;
    };

    // A range of voxels that takes one addition at a time, in the order of the turns.
    struct alignas(64) Slab {
        std::mutex mutex;
        // The turn of the addition that comes next.
        std::uint64_t turn = 0;
        // A thread is adding into the slab.
        bool adding = false;
        // Additions that came before their turn or while another was added, in no order.
        Addition* left = nullptr;
    };

    void initBeamDose(const numerics::UniformGrid3D& doseGrid);
    // Finds the addition's entries in each slab and hands it to every slab.
    void addInTurn(Addition* addition) noexcept;
    // Adds the addition into the slab now, with every addition left there whose turn follows, or
    // leaves it there.
    void offer(std::size_t slab, Addition* addition) noexcept;
    void addIntoSlab(std::size_t slab, const Addition& addition) noexcept;

    // True exactly while m_doseGrid is set and m_beamDose holds one value per voxel of it.
    bool m_initialized = false;
    // Guards the initialisation and the turns handed out.
    std::mutex m_mutex;
    // The IEC dose grid, x fastest: index i + nx * (j + ny * k).
    std::unique_ptr<numerics::UniformGrid3D> m_doseGrid;
    std::unique_ptr<std::vector<double>> m_beamDose;
    std::uint64_t m_nextTurn = 0;
    std::unique_ptr<Slab[]> m_slabs;
    std::size_t m_slabCount = 0;
    // Every slab but the last holds this many voxels.
    std::int64_t m_slabVoxels = 0;
};
