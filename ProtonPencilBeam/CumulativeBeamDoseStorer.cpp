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

// The spot dose and the grid it was computed on; once stored, its addition with its turn.
class CumulativeBeamDoseStorer::HeldSpotDose : public DoseStorer::PreparedSpotDose {
public:
    HeldSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid)
        : m_spotDose(std::move(spotDose)), m_doseGrid(doseGrid)
    {
    }
    // A stored dose must reach every slab, or the doses stored after it would never be added.
    ~HeldSpotDose() override { addIntoSum(); }
    HeldSpotDose(const HeldSpotDose&) = delete;
    HeldSpotDose& operator=(const HeldSpotDose&) = delete;

    const numerics::UniformGrid3D& doseGrid() const { return m_doseGrid; }
    std::size_t heldBytes() const override
    {
        return m_spotDose ? m_spotDose->dose->values().size() * sizeof(numerics::SparseArray3D<double>::Entry) : 0;
    }
    std::unique_ptr<proton_spot_base::SpotDose> takeSpotDose() { return std::move(m_spotDose); }

    void takeTurn(CumulativeBeamDoseStorer& storer, std::unique_ptr<Addition> addition)
    {
        m_storer = &storer;
        m_addition = std::move(addition);
    }

    void addIntoSum() noexcept
    {
        if (CumulativeBeamDoseStorer* storer = std::exchange(m_storer, nullptr))
            storer->addInTurn(m_addition.release());
    }

private:
    std::unique_ptr<proton_spot_base::SpotDose> m_spotDose;
    numerics::UniformGrid3D m_doseGrid;
    CumulativeBeamDoseStorer* m_storer = nullptr;
    std::unique_ptr<Addition> m_addition;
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
    // Made before the turn is taken: a turn once taken is passed on in every slab.
    auto addition = std::make_unique<Addition>();
    addition->parts = std::make_unique<SlabPart[]>(m_slabCount);
    addition->slabsLeft = m_slabCount;
    addition->spotDose = held.takeSpotDose();
    addition->turn = m_nextTurn++;
    held.takeTurn(*this, std::move(addition));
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

void CumulativeBeamDoseStorer::addInTurn(Addition* addition) noexcept
{
    const auto& values = addition->spotDose->dose->values();
    if (values.isAscending()) {
        // Each slab's entries start where the last slab's end.
        const auto below = [](const auto& entry, std::int64_t index) { return entry.first < index; };
        auto first = values.begin();
        for (std::size_t s = 0; s < m_slabCount; ++s) {
            const auto last = s + 1 == m_slabCount
                                  ? values.end()
                                  : std::lower_bound(first, values.end(), static_cast<std::int64_t>(s + 1) * m_slabVoxels, below);
            addition->parts[s].first = static_cast<std::size_t>(first - values.begin());
            addition->parts[s].last = static_cast<std::size_t>(last - values.begin());
            first = last;
        }
    }
    // Read before the first offer: from then on another thread may add it and release it.
    const std::size_t slabs = m_slabCount;
    for (std::size_t s = 0; s < slabs; ++s)
        offer(s, addition);
}

void CumulativeBeamDoseStorer::offer(std::size_t s, Addition* addition) noexcept
{
    Slab& slab = m_slabs[s];
    {
        std::lock_guard<std::mutex> lock(slab.mutex);
        if (slab.adding || slab.turn != addition->turn) {
            addition->parts[s].nextLeft = slab.left;
            slab.left = addition;
            return;
        }
        slab.adding = true;
    }
    while (addition != nullptr) {
        addIntoSlab(s, *addition);
        if (addition->slabsLeft.fetch_sub(1) == 1)
            delete addition;
        std::lock_guard<std::mutex> lock(slab.mutex);
        ++slab.turn;
        // The addition whose turn has come, if it was left here.
        Addition** link = &slab.left;
        while (*link != nullptr && (*link)->turn != slab.turn)
            link = &(*link)->parts[s].nextLeft;
        addition = *link;
        if (addition != nullptr)
            *link = addition->parts[s].nextLeft;
        else
            slab.adding = false;
    }
}

void CumulativeBeamDoseStorer::addIntoSlab(std::size_t s, const Addition& addition) noexcept
{
    const proton_spot_base::SpotDose& spotDose = *addition.spotDose;
    const double weight = spotDose.spotId.spotWeight;
    double* const sum = m_beamDose->data();
    const auto& values = spotDose.dose->values();
    const auto add = [sum, weight](const auto& entry) {
        sum[static_cast<std::size_t>(entry.first)] += entry.second * weight;
    };
    if (values.isAscending()) {
        std::for_each(values.begin() + static_cast<std::ptrdiff_t>(addition.parts[s].first),
                      values.begin() + static_cast<std::ptrdiff_t>(addition.parts[s].last), add);
    } else {
        // Entries in no order of their indices: each slab picks its own out of all of them.
        const std::int64_t first = static_cast<std::int64_t>(s) * m_slabVoxels;
        const std::int64_t last =
            s + 1 == m_slabCount ? std::numeric_limits<std::int64_t>::max() : first + m_slabVoxels;
        for (const auto& entry : values)
            if (entry.first >= first && entry.first < last)
                add(entry);
    }
}
