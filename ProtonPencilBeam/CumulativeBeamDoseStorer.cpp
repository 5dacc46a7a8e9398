#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"

#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <utility>

CumulativeBeamDoseStorer::CumulativeBeamDoseStorer(std::unique_ptr<std::vector<double>> beamDose)
    : m_beamDose(std::move(beamDose))
{
}

CumulativeBeamDoseStorer::~CumulativeBeamDoseStorer() = default;

namespace {

class HeldSpotDose : public DoseStorer::PreparedSpotDose {
public:
    HeldSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid)
        : m_spotDose(std::move(spotDose)), m_doseGrid(doseGrid)
    {
    }

    const proton_spot_base::SpotDose& spotDose() const { return *m_spotDose; }
    const numerics::UniformGrid3D& doseGrid() const { return m_doseGrid; }

private:
    std::unique_ptr<proton_spot_base::SpotDose> m_spotDose;
    numerics::UniformGrid3D m_doseGrid;
};

}  // namespace

std::unique_ptr<DoseStorer::PreparedSpotDose> CumulativeBeamDoseStorer::prepareSpotDose(
    std::unique_ptr<proton_spot_base::SpotDose> spotDose, const numerics::UniformGrid3D& doseGrid) const
{
    return std::make_unique<HeldSpotDose>(std::move(spotDose), doseGrid);
}

void CumulativeBeamDoseStorer::storePreparedSpotDose(const PreparedSpotDose& preparedDose)
{
    const auto& held = dynamic_cast<const HeldSpotDose&>(preparedDose);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized)
        initBeamDose(held.doseGrid());
    m_beamDose = accumulate(std::move(m_beamDose), held.spotDose());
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
    m_initialized = false;
    return doseInDicom;
}

void CumulativeBeamDoseStorer::initBeamDose(const numerics::UniformGrid3D& doseGrid)
{
    m_beamDose = std::make_unique<std::vector<double>>(static_cast<std::size_t>(doseGrid.totalSize()), 0.0);
    m_doseGrid = std::make_unique<numerics::UniformGrid3D>(doseGrid);
    m_initialized = true;
}

std::unique_ptr<std::vector<double>> CumulativeBeamDoseStorer::accumulate(
    std::unique_ptr<std::vector<double>> beamDose, const proton_spot_base::SpotDose& spotDose)
{
    const double weight = spotDose.spotId.spotWeight;
    std::vector<double>& sum = *beamDose;
    for (const auto& entry : spotDose.dose->values())
        sum[static_cast<std::size_t>(entry.first)] += entry.second * weight;
    return beamDose;
}
