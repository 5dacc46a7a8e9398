#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"

#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Slabs per worker thread: a spot dose covers a small part of the grid, and the spot doses that
// follow one another through the slabs must find slabs of their own to add into.
constexpr std::size_t SLABS_PER_THREAD = 8;

}  // namespace

// The spot dose and the grid it was computed on, and once stored, its turn.
class CumulativeBeamDoseStorer::HeldSpotDose : public DoseStorer::PreparedSpotDose {
public:
    HeldSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid)
        : m_spotDose(std::move(spotDose)), m_doseGrid(doseGrid)
    {
    }
    // A stored dose must pass every slab, or every later one would wait for it for ever.
    ~HeldSpotDose() override { addIntoSum(); }
    HeldSpotDose(const HeldSpotDose&) = delete;
    HeldSpotDose& operator=(const HeldSpotDose&) = delete;

    const numerics::UniformGrid3D& doseGrid() const { return m_doseGrid; }

    void takeTurn(CumulativeBeamDoseStorer& storer, std::uint64_t turn)
    {
        m_storer = &storer;
        m_turn = turn;
    }

    void addIntoSum()
    {
        if (CumulativeBeamDoseStorer* storer = std::exchange(m_storer, nullptr))
            storer->addInTurn(*m_spotDose, m_turn);
    }

private:
    std::unique_ptr<proton_spot_base::SpotDose> m_spotDose;
    numerics::UniformGrid3D m_doseGrid;
    CumulativeBeamDoseStorer* m_storer = nullptr;
    std::uint64_t m_turn = 0;
};

CumulativeBeamDoseStorer::CumulativeBeamDoseStorer(std::unique_ptr<std::vector<double>> beamDose)
    : m_beamDose(std::move(beamDose))
{
}

CumulativeBeamDoseStorer::~CumulativeBeamDoseStorer() = default;

std::unique_ptr<DoseStorer::PreparedSpotDose> CumulativeBeamDoseStorer::prepareSpotDose(
    std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid) const
{
    return std::make_unique<HeldSpotDose>(std::move(spotDose), doseGrid);
}

void CumulativeBeamDoseStorer::storePreparedSpotDose(PreparedSpotDose& preparedDose)
{
    auto& held = dynamic_cast<HeldSpotDose&>(preparedDose);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized)
        initBeamDose(held.doseGrid());
    held.takeTurn(*this, m_nextTurn++);
}

void CumulativeBeamDoseStorer::completeSpotDose(PreparedSpotDose& preparedDose)
{
    dynamic_cast<HeldSpotDose&>(preparedDose).addIntoSum();
}

std::unique_ptr<std::vector<double>> CumulativeBeamDoseStorer::getDose()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized)
        return nullptr;
    // IEC voxel (i, j, k) is DICOM voxel (i, nz - 1 - k, j) of the extents (nx, nz, ny); walking
    // the IEC voxels in linear order moves every value straight to its DICOM linear index.
    const numerics::Shape3D& shape = m_doseGrid->shape();
    const numerics::shape_int nx = shape[0];
    const numerics::shape_int ny = shape[1];
    const numerics::shape_int nz = shape[2];
    const std::vector<double>& doseInIec = *m_beamDose;
    auto doseInDicom = std::make_unique<std::vector<double>>(doseInIec.size());
    std::size_t iecIndex = 0;
    for (numerics::shape_int k = 0; k < nz; ++k)
        for (numerics::shape_int j = 0; j < ny; ++j) {
            double* dicomRow = doseInDicom->data() + nx * ((nz - 1 - k) + nz * j);
            for (numerics::shape_int i = 0; i < nx; ++i)
                dicomRow[i] = doseInIec[iecIndex++];
        }
    m_beamDose.reset();
    m_doseGrid.reset();
    m_slabs.reset();
    m_slabCount = 0;
    m_initialized = false;
    return doseInDicom;
}

void CumulativeBeamDoseStorer::initBeamDose(const numerics::UniformGrid3D& doseGrid)
{
    const auto voxels = static_cast<std::size_t>(doseGrid.totalSize());
    m_beamDose = std::make_unique<std::vector<double>>(voxels, 0.0);
    m_doseGrid = std::make_unique<numerics::UniformGrid3D>(doseGrid);
    // On one thread a single slab: the spot doses add one after the other, as they are stored.
    const auto threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    m_slabCount = threads == 1 ? 1 : std::min(voxels, SLABS_PER_THREAD * threads);
    m_slabVoxels = static_cast<std::int64_t>((voxels + m_slabCount - 1) / m_slabCount);
    m_slabs = std::make_unique<Slab[]>(m_slabCount);
    m_nextTurn = 0;
    m_initialized = true;
}

void CumulativeBeamDoseStorer::addInTurn(const proton_spot_base::SpotDose& spotDose, std::uint64_t turn)
{
    const double weight = spotDose.spotId.spotWeight;
    double* const sum = m_beamDose->data();
    const auto add = [sum, weight](auto first, auto last) {
        for (; first != last; ++first)
            sum[static_cast<std::size_t>(first->first)] += first->second * weight;
    };
    const auto& values = spotDose.dose->values();
    if (!values.isAscending()) {
        // Its entries may fall into any slab in any order: it holds all of them at once.
        for (std::size_t s = 0; s < m_slabCount; ++s)
            waitForTurn(m_slabs[s], turn);
        add(values.begin(), values.end());
        for (std::size_t s = 0; s < m_slabCount; ++s)
            passTurn(m_slabs[s], turn);
        return;
    }
    auto slabStart = values.begin();
    for (std::size_t s = 0; s < m_slabCount; ++s) {
        const auto slabEnd =
            s + 1 == m_slabCount
                ? values.end()
                : std::lower_bound(slabStart, values.end(), static_cast<std::int64_t>(s + 1) * m_slabVoxels,
                                   [](const auto& entry, std::int64_t index) { return entry.first < index; });
        waitForTurn(m_slabs[s], turn);
        add(slabStart, slabEnd);
        passTurn(m_slabs[s], turn);
        slabStart = slabEnd;
    }
}

void CumulativeBeamDoseStorer::waitForTurn(Slab& slab, std::uint64_t turn)
{
    std::unique_lock<std::mutex> lock(slab.mutex);
    slab.turnChanged.wait(lock, [&slab, turn] { return slab.turn == turn; });
}

void CumulativeBeamDoseStorer::passTurn(Slab& slab, std::uint64_t turn)
{
    {
        std::lock_guard<std::mutex> lock(slab.mutex);
        slab.turn = turn + 1;
    }
    slab.turnChanged.notify_all();
}
