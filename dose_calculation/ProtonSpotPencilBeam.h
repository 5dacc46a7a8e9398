#pragma once
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/ResidualDoseCorrection.h"
#include "dose_calculation/VoxelLoop.h"
#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/SparseArray3D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/mathematics/FastErf.h"
#include "radio_therapy/PatientModel.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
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
    // The fastest voxel loop of the machine.
    ProtonSpotPencilBeam();
    // voxelLoop: one of internal::availableVoxelLoops().
    explicit ProtonSpotPencilBeam(internal::VoxelLoop voxelLoop);
    ~ProtonSpotPencilBeam() override = default;

    // Never empty: a spot that reaches no voxel gets a dose without entries.
    std::unique_ptr<proton_spot_base::SpotDose> calculateSpotDose(
        const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
        const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
        const numerics::UniformGrid3D& doseGrid) const override;
    // Releases the calling thread's spare spot-dose entries.
    void releaseThreadStorage() const override;

private:
    internal::VoxelLoop m_voxelLoop;
};

namespace internal {

// The calling thread's spare storage of spot-dose entries: a released spot dose of the standard
// algorithm leaves its entries' storage there when it is larger, and the thread's next spot takes
// it up.
std::vector<numerics::SparseArray3D<double>::Entry>& spareEntries();

// erf((a + s/2) / (sqrt 2 sigma)) - erf((a - s/2) / (sqrt 2 sigma)): twice the share of a centred
// 1-D Gaussian on the cell of width s centred at a, with the error-function table. Without width
// the whole share lies in the cell [a - s/2, a + s/2) that holds the centre, so of two cells that
// meet at the centre exactly one takes it.
inline double cellErfDifference(double a, double s, double sigma)
{
    if (sigma == 0.0)
        return a - s / 2 <= 0.0 && a + s / 2 > 0.0 ? 2.0 : 0.0;
    const double scale = 1.4142135623730951 * sigma;
    return numerics::FastErf::tableLookup((a + s / 2) / scale) - numerics::FastErf::tableLookup((a - s / 2) / scale);
}

// The fraction of a centred 2-D Gaussian of widths sigmaX and sigmaY (mm) on the square cell of
// side s centred at the lateral offsets (a, b) from the Gaussian's centre. For widths above 0 the
// signs of the offsets do not change the value, bit for bit. A width of 0 puts the whole axis in
// the one cell that holds the centre, a cell whose lower edge lies on it included.
inline double erfCellIntegral(double a, double b, double s, double sigmaX, double sigmaY)
{
    return 0.25 * cellErfDifference(a, s, sigmaX) * cellErfDifference(b, s, sigmaY);
}

// The residual-dose corrections of a subspot along its axis, on the grid of its
// multiple-scattering spline, worked out only where its depth dose (iddSpline) can be positive,
// the only depths at which the voxel loop reads them: there they are those of the whole axis, bit
// for bit; elsewhere and outside the grid the zero record.
numerics::Spline1D<ResidualDoseCorrection> prepareSubspotSigmas(
    const std::shared_ptr<proton_spot_base::ProtonSubSpotData>& spotDataAtPatientSurface,
    const numerics::Spline1D<double>& iddSpline,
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

// Where a depth falls on the grids of a subspot's splines, so that each grid costs one division
// however many splines are read there.
struct DepthLocation {
    numerics::SplineLocation ray;    // the depth dose's
    numerics::SplineLocation halo;   // the halo model's
    numerics::SplineLocation edges;  // the scattering variance's and the residual corrections'
};

// What the voxel loop reads of a subspot, all of it plain values and views of splines that the
// subspot keeps alive, so that a loop holding a copy keeps it in registers. Depths are z
// coordinates of the subspot system.
class SubspotKernel {
public:
    DepthLocation locate(double depth) const
    {
        DepthLocation at;
        at.ray = m_idd.locate(depth);
        at.halo = m_haloOnIddGrid ? at.ray : m_haloSigmaSquared.locate(depth);
        at.edges = m_msVariance.locate(depth);
        return at;
    }
    double iddAt(const DepthLocation& at) const { return m_idd(at.ray); }
    ResidualDoseCorrection residualCorrectionAt(const DepthLocation& at) const { return m_residual(at.edges); }

    LateralWidths widthsAt(const DepthLocation& at, double depth) const
    {
        const Variances variances = variancesAt(at, depth);
        LateralWidths widths;
        widths.sigmaX = std::sqrt(variances.x);
        widths.sigmaY = std::sqrt(variances.y);
        const double msRadius = msCutoff * std::max(widths.sigmaX, widths.sigmaY);
        widths.cutOffRadius = msRadius;
        if (m_hasHalo) {
            widths.nucSigmaX = std::sqrt(variances.nucX);
            widths.nucSigmaY = std::sqrt(variances.nucY);
            widths.cutOffRadius = std::max(nucCutoff * std::max(widths.nucSigmaX, widths.nucSigmaY), msRadius);
        }
        return widths;
    }

    // The square of widthsAt(depth).cutOffRadius up to rounding, without taking square roots.
    double cutOffRadiusSquared(double depth) const
    {
        const Variances variances = variancesAt(locate(depth), depth);
        const double msRadiusSquared = MS_CUTOFF_SQUARED * std::max(variances.x, variances.y);
        if (!m_hasHalo)
            return msRadiusSquared;
        return std::max(NUC_CUTOFF_SQUARED * std::max(variances.nucX, variances.nucY), msRadiusSquared);
    }

    // The dose the subspot adds to a voxel of side s (mm) whose centre lies at the lateral
    // offsets x, y (mm) from the axis, at the location of its depth, where the depth dose is idd,
    // its residual corrections rc and its widths `widths`. The subspot weight scales the primary
    // alone: the halo of the whole spot rides on the central subspot at full weight.
    double voxelDose(double x, double y, const DepthLocation& at, double idd, const ResidualDoseCorrection& rc,
                     const LateralWidths& widths, double s) const
    {
        const double area = s * s;
        const double primary = erfCellIntegral(x, y, s, widths.sigmaX, widths.sigmaY) + area * rc.ms;
        double primaryWeight = 1.0;
        double nuclearWeight = 0.0;
        double halo = 0.0;
        if (m_applyNuclearScatteringCorrection) {
            nuclearWeight = m_haloWeight(at.halo);
            primaryWeight = 1.0 - nuclearWeight;
            if (m_hasHalo) {
                const double nuc = erfCellIntegral(x, y, s, widths.nucSigmaX, widths.nucSigmaY) + area * rc.nuc;
                double rsWeight = 0.0;
                double rsNuc = 0.0;
                if (m_hasRangeShifter) {
                    const double k = m_rangeShifterSigmaScaling(at.halo);
                    rsNuc = erfCellIntegral(x, y, s, k * widths.nucSigmaX, k * widths.nucSigmaY) + area * rc.rsNuc;
                    rsWeight = m_rangeShifterWeight(at.halo);
                }
                halo = (1.0 - rsWeight) * nuc + rsWeight * rsNuc;
            }
        } else if (m_hasRangeShifter) {
            primaryWeight = 1.0 - m_rangeShifterWeight(at.halo);
        }
        const double total = m_weight * primaryWeight * primary + nuclearWeight * halo;
        return (idd / area) * total;
    }

private:
    friend class SubspotDeposition;

    // The variances (mm2) of the primary and of the halo (0 without) in x and y at a depth.
    struct Variances {
        double x;
        double y;
        double nucX;
        double nucY;
    };

    Variances variancesAt(const DepthLocation& at, double depth) const
    {
        const double m = m_msVariance(at.edges);
        // Every record drifts from the x moments' plane; the transport left all four on it.
        const double delta = depth - m_x.m_definitionPlane;
        Variances variances{m + proton_spot_base::varianceAfterDrift(m_x, delta),
                            m + proton_spot_base::varianceAfterDrift(m_y, delta), 0.0, 0.0};
        if (m_hasHalo) {
            const double n = m_haloSigmaSquared(at.halo);
            variances.nucX = n + m + proton_spot_base::varianceAfterDrift(m_nucX, delta);
            variances.nucY = n + m + proton_spot_base::varianceAfterDrift(m_nucY, delta);
        }
        return variances;
    }

    SubspotKernel(const proton_spot_base::ProtonSubSpotData& subspot, const numerics::Spline1D<double>& idd,
                  const numerics::Spline1D<double>& msVariance, const NuclearInteraction& nuclear,
                  const numerics::Spline1D<ResidualDoseCorrection>& residual, bool applyNuclearScatteringCorrection);

    numerics::SplineView<double> m_idd;
    numerics::SplineView<double> m_msVariance;
    numerics::SplineView<double> m_haloSigmaSquared;
    numerics::SplineView<double> m_haloWeight;
    numerics::SplineView<double> m_rangeShifterSigmaScaling;
    numerics::SplineView<double> m_rangeShifterWeight;
    numerics::SplineView<ResidualDoseCorrection> m_residual;  // on the scattering variance's grid
    proton_spot_base::FermiEygesMoments m_x;
    proton_spot_base::FermiEygesMoments m_y;
    proton_spot_base::FermiEygesMoments m_nucX;
    proton_spot_base::FermiEygesMoments m_nucY;
    double m_weight;
    bool m_haloOnIddGrid;  // the halo model's splines lie on the depth dose's grid
    bool m_applyNuclearScatteringCorrection;
    bool m_hasHalo;  // the correction applies and this is the central subspot
    bool m_hasRangeShifter;
};

// One subspot ready for deposition: carried to the patient surface, with its depth dose,
// multiple-scattering variance, halo model and residual corrections along its axis. Depths are
// z coordinates of the subspot system. Immutable.
class SubspotDeposition {
public:
    using DepthLocation = internal::DepthLocation;

    // spotDataAtPatientSurface: the transported subspot; the splines and the halo model of its
    // ray; its residual corrections (prepareSubspotSigmas).
    SubspotDeposition(std::shared_ptr<proton_spot_base::ProtonSubSpotData> spotDataAtPatientSurface,
                      std::shared_ptr<const numerics::Spline1D<double>> iddSpline,
                      std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline,
                      std::shared_ptr<NuclearInteraction> nuclear,
                      numerics::Spline1D<ResidualDoseCorrection> residualCorrections,
                      bool applyNuclearScatteringCorrection);

    const proton_spot_base::ProtonSubSpotData& subspot() const { return *m_subspot; }
    const numerics::Spline1D<double>& iddSpline() const { return *m_iddSpline; }
    const numerics::Spline1D<double>& gaussianMSWidthSpline() const { return *m_gaussianMSWidthSpline; }
    const NuclearInteraction& nuclear() const { return *m_nuclear; }
    const numerics::Spline1D<ResidualDoseCorrection>& residualCorrections() const { return *m_residualCorrections; }
    const numerics::Spline1D<double>& haloSigmaSquaredSpline() const { return *m_nuclear->sigmaSpline(); }
    bool appliesNuclearScatteringCorrection() const { return m_applyNuclearScatteringCorrection; }
    // The correction applies and this is the central subspot.
    bool hasHalo() const { return m_applyNuclearScatteringCorrection && m_subspot->m_isCentralSubspot; }
    // What the voxel loop reads; valid as long as this object.
    const SubspotKernel& kernel() const { return m_kernel; }

    DepthLocation locate(double depth) const { return m_kernel.locate(depth); }
    double iddAt(const DepthLocation& at) const { return m_kernel.iddAt(at); }
    ResidualDoseCorrection residualCorrectionAt(const DepthLocation& at) const
    {
        return m_kernel.residualCorrectionAt(at);
    }
    LateralWidths widthsAt(const DepthLocation& at, double depth) const { return m_kernel.widthsAt(at, depth); }
    LateralWidths widthsAt(double depth) const { return widthsAt(locate(depth), depth); }
    double cutOffRadiusSquared(double depth) const { return m_kernel.cutOffRadiusSquared(depth); }
    // The radius (mm) of the cylinder around the axis that holds every voxel the subspot reaches:
    // the larger cut-off radius at the depths of the largest multiple-scattering and halo variance.
    double cylinderRadius() const { return m_cylinderRadius; }
    double voxelDose(double x, double y, const DepthLocation& at, double idd, const ResidualDoseCorrection& rc,
                     const LateralWidths& widths, double s) const
    {
        return m_kernel.voxelDose(x, y, at, idd, rc, widths, s);
    }

private:
    std::shared_ptr<proton_spot_base::ProtonSubSpotData> m_subspot;
    std::shared_ptr<const numerics::Spline1D<double>> m_iddSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_gaussianMSWidthSpline;
    std::shared_ptr<NuclearInteraction> m_nuclear;
    bool m_applyNuclearScatteringCorrection;
    // Shared, so that the kernel's view of it stays valid when this object is copied or moved.
    std::shared_ptr<const numerics::Spline1D<ResidualDoseCorrection>> m_residualCorrections;
    SubspotKernel m_kernel;
    double m_cylinderRadius;
};

// One subspot from its ray trace up to its voxel loop: traced through the patient, carried from
// the nozzle to the patient surface, given its depth dose, multiple-scattering variance, halo
// model and residual corrections. Empty when the subspot adds no dose: its axis misses the
// patient or crosses it in a single ray cell, or its depth dose is nowhere positive (such as that
// of a subspot stopped in a range shifter, whose moments behind the slab need not even be a
// covariance). The voxel loops of a spot's subspots (depositSubspotDoses) run once all of them
// are calculated, because they share one buffer that covers all their voxels.
boost::optional<SubspotDeposition> calculateSubspotDose(const proton_spot_base::ProtonSubSpotData& subspot,
                                                        const radio_therapy::PatientModel& patient,
                                                        const ProtonPencilBeamSettings& algorithmSettings);

// The dose of the subspots, added voxel by voxel in their order, on the dose grid: an entry for
// every voxel that some subspot reached, also where it added 0. Each thread accumulates in a
// buffer of its own. voxelLoop: one of availableVoxelLoops().
numerics::SparseArray3D<double> depositSubspotDoses(const std::vector<SubspotDeposition>& subspots,
                                                    const numerics::UniformGrid3D& doseGrid,
                                                    const radio_therapy::PatientModel& patient, VoxelLoop voxelLoop);

}  // namespace internal

}  // namespace dose_calculation
