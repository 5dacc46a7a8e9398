#pragma once
// The beam-dose sum of the beam-dose runs: every spot dose times its spot weight, added into one
// dense dose on the dose grid. Stores may come from several threads at once.
#include "ProtonPencilBeam/DoseStorer.h"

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

    // Keeps the spot dose and its grid; storing it adds it into the sum, and the spot dose is
    // released with the prepared dose, after the caller's lock. The first spot dose fixes the
    // dose grid; every later one must be computed on the same grid.
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                                                      const numerics::UniformGrid3D& doseGrid) const override;
    // A prepared dose of another storer throws std::bad_cast.
    void storePreparedSpotDose(const PreparedSpotDose& preparedDose) override;

    // The summed dose on the DICOM form of the dose grid, one value per voxel, x fastest; an empty
    // pointer when no spot dose was stored. The sum is handed over: afterwards the storer is
    // empty again. Call it after the last store.
    std::unique_ptr<std::vector<double>> getDose();

private:
    void initBeamDose(const numerics::UniformGrid3D& doseGrid);
    static std::unique_ptr<std::vector<double>> accumulate(std::unique_ptr<std::vector<double>> beamDose,
                                                           const proton_spot_base::SpotDose& spotDose);

    // True exactly while m_doseGrid is set and m_beamDose holds one value per voxel of it.
    bool m_initialized = false;
    std::mutex m_mutex;
    // The IEC dose grid, x fastest: index i + nx * (j + ny * k).
    std::unique_ptr<numerics::UniformGrid3D> m_doseGrid;
    std::unique_ptr<std::vector<double>> m_beamDose;
};
