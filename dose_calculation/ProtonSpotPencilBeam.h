#pragma once
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/ResidualDoseCorrection.h"
#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/SparseArray3D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "radio_therapy/PatientModel.h"

#include <memory>
#include <vector>

namespace dose_calculation {

// The standard pencil-beam algorithm: the spot is split into subspots, and each subspot, traced
// through the patient and carried to its surface, lays its dose straight onto the dose-grid voxels
// inside a cylinder around its axis: per voxel the integral of its lateral Gaussians over the
// voxel, weighted by the depth dose at the voxel's depth. Holds no state; one object serves every
// spot thread at once.
class ProtonSpotPencilBeam : public proton_spot_base::IProtonSpotAlgorithm {
public:
    ProtonSpotPencilBeam() = default;
    ~ProtonSpotPencilBeam() override = default;

    // Never empty: a spot that reaches no voxel gets a dose without entries.
    std::unique_ptr<proton_spot_base::SpotDose> calculateSpotDose(
        const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
        const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
        const numerics::UniformGrid3D& doseGrid) const override;
};

namespace internal {

// The fraction of a centred 2-D Gaussian of widths sigmaX and sigmaY (mm) on the square cell of
// side s centred at the lateral offsets (a, b) from the Gaussian's centre. For widths above 0 the
// signs of the offsets do not change the value, bit for bit. A width of 0 puts the whole axis in
// the one cell that holds the centre, a cell whose lower edge lies on it included.
double erfCellIntegral(double a, double b, double s, double sigmaX, double sigmaY);

// The residual-dose corrections of a subspot along its axis, on the grid of its
// multiple-scattering spline; the zero record outside it.
numerics::Spline1D<ResidualDoseCorrection> prepareSubspotSigmas(
    const std::shared_ptr<proton_spot_base::ProtonSubSpotData>& spotDataAtPatientSurface,
    const std::shared_ptr<const numerics::Spline1D<double>>& gaussianMSWidthSpline,
    const std::shared_ptr<INuclearInteraction>& nuclear, bool applyNuclearScatteringCorrection);

// The lateral widths (mm) of a subspot's dose components at one depth, and the cut-off radius
// (mm) beyond which nothing is deposited there. The halo widths are 0 unless the subspot carries
// the halo.
struct LateralWidths {
    double sigmaX = 0.0;
    double sigmaY = 0.0;
    double nucSigmaX = 0.0;
    double nucSigmaY = 0.0;
    double cutOffRadius = 0.0;
};

// One subspot ready for deposition: carried to the patient surface, with its depth dose,
// multiple-scattering variance, halo model and residual corrections along its axis. Depths are
// z coordinates of the subspot system. Immutable.
class SubspotDeposition {
public:
    // Where a depth falls on the grids of the subspot's splines, so that each grid costs one
    // division however many splines are read there.
    struct DepthLocation {
        numerics::SplineLocation ray;    // the depth dose's
        numerics::SplineLocation halo;   // the halo model's
        numerics::SplineLocation edges;  // the scattering variance's and the residual corrections'
    };

    // spotDataAtPatientSurface: the transported subspot; the splines and the halo model of its ray.
    SubspotDeposition(std::shared_ptr<proton_spot_base::ProtonSubSpotData> spotDataAtPatientSurface,
                      std::shared_ptr<const numerics::Spline1D<double>> iddSpline,
                      std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline,
                      std::shared_ptr<NuclearInteraction> nuclear, bool applyNuclearScatteringCorrection);
    // rayData: valid.
    SubspotDeposition(const IRaytraceData& rayData, bool applyNuclearScatteringCorrection);

    const proton_spot_base::ProtonSubSpotData& subspot() const { return *m_subspot; }
    const numerics::Spline1D<double>& iddSpline() const { return *m_iddSpline; }
    const numerics::Spline1D<double>& gaussianMSWidthSpline() const { return *m_gaussianMSWidthSpline; }
    const numerics::Spline1D<double>& haloSigmaSquaredSpline() const { return *m_haloSigmaSquared; }
    // The correction applies and this is the central subspot.
    bool hasHalo() const { return m_hasHalo; }

    DepthLocation locate(double depth) const
    {
        DepthLocation at;
        at.ray = m_iddSpline->locate(depth);
        at.halo = m_haloOnIddGrid ? at.ray : m_haloSigmaSquared->locate(depth);
        at.edges = m_gaussianMSWidthSpline->locate(depth);
        return at;
    }
    double iddAt(const DepthLocation& at) const { return (*m_iddSpline)(at.ray); }
    ResidualDoseCorrection residualCorrectionAt(const DepthLocation& at) const
    {
        return m_residualCorrections(at.edges);
    }
    LateralWidths widthsAt(const DepthLocation& at, double depth) const;
    LateralWidths widthsAt(double depth) const { return widthsAt(locate(depth), depth); }
    // The square of widthsAt(depth).cutOffRadius up to rounding, without taking square roots.
    double cutOffRadiusSquared(double depth) const;
    // The radius (mm) of the cylinder around the axis that holds every voxel the subspot reaches:
    // the larger cut-off radius at the depths of the largest multiple-scattering and halo variance.
    double cylinderRadius() const { return m_cylinderRadius; }

    // The dose the subspot adds to a voxel of side s (mm) whose centre lies at the lateral
    // offsets x, y (mm) from the axis, at the location of its depth, where the depth dose is idd,
    // its residual corrections rc and its widths `widths`. The subspot weight scales the primary
    // alone: the halo of the whole spot rides on the central subspot at full weight.
    double voxelDose(double x, double y, const DepthLocation& at, double idd, const ResidualDoseCorrection& rc,
                     const LateralWidths& widths, double s) const;

private:
    // The variances (mm2) of the primary and of the halo (0 without) in x and y at a depth.
    struct Variances {
        double x;
        double y;
        double nucX;
        double nucY;
    };
    Variances variancesAt(const DepthLocation& at, double depth) const;

    std::shared_ptr<proton_spot_base::ProtonSubSpotData> m_subspot;
    std::shared_ptr<const numerics::Spline1D<double>> m_iddSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_gaussianMSWidthSpline;
    std::shared_ptr<NuclearInteraction> m_nuclear;
    std::shared_ptr<const numerics::Spline1D<double>> m_haloSigmaSquared;
    std::shared_ptr<const numerics::Spline1D<double>> m_haloWeight;
    bool m_haloOnIddGrid;  // the halo model's splines lie on the depth dose's grid
    bool m_applyNuclearScatteringCorrection;
    bool m_hasHalo;  // the correction applies and this is the central subspot
    bool m_hasRangeShifter;
    numerics::Spline1D<ResidualDoseCorrection> m_residualCorrections;  // on the scattering spline's grid
    double m_cylinderRadius;
};

// The dose of the subspots, added voxel by voxel in their order, on the dose grid: an entry for
// every voxel that some subspot reached, also where it added 0. Each thread accumulates in a
// buffer of its own.
numerics::SparseArray3D<double> depositSubspotDoses(const std::vector<SubspotDeposition>& subspots,
                                                    const numerics::UniformGrid3D& doseGrid,
                                                    const radio_therapy::PatientModel& patient);

}  // namespace internal

}  // namespace dose_calculation
