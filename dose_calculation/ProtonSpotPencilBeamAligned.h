#pragma once
#include "dose_calculation/IDepositDose.h"
#include "dose_calculation/ISubspotDepositionFactory.h"
#include "dose_calculation/VoxelLoop.h"
#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/SparseArray3D.h"
#include "numerics/function/Spline3DOrder1.h"
#include "numerics/geometry/IndexRange3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"
#include "radio_therapy/PatientModel.h"

#include <memory>

namespace dose_calculation {

// The spot-aligned pencil-beam algorithm: every subspot is deposited on one grid aligned with the
// spot's axis (square lateral cells, one depth plane per point of the spot axis grid), whose dose
// is then interpolated trilinearly onto the dose voxels inside the spot's cone. One object serves
// every spot thread at once; each thread keeps its own reusable buffers.
class ProtonSpotPencilBeamAligned : public proton_spot_base::IProtonSpotAlgorithm {
public:
    // Resamples with the fastest voxel loop of the machine.
    ProtonSpotPencilBeamAligned(std::shared_ptr<IDepositDose> depositDose,
                                std::shared_ptr<ISubspotDepositionFactory> subspotDepositionFactory);
    // voxelLoop: one of internal::availableVoxelLoops().
    ProtonSpotPencilBeamAligned(std::shared_ptr<IDepositDose> depositDose,
                                std::shared_ptr<ISubspotDepositionFactory> subspotDepositionFactory,
                                internal::VoxelLoop voxelLoop);
    ~ProtonSpotPencilBeamAligned() override = default;

    // Empty when no subspot reaches the patient with a positive depth dose. Subspots that cross
    // the patient over less than one voxel are kept; a spot whose dose lies within one depth plane
    // or one lateral cell gets a grid padded to two planes and three lateral cells.
    std::unique_ptr<proton_spot_base::SpotDose> calculateSpotDose(
        const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, const proton_spot_base::SpotId& spotId,
        const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
        const numerics::UniformGrid3D& doseGrid) const override;
    // The spot axis grid and the aligned grid, of cells 0.65 times the patient grid's spacing
    // across the spot's whole cone: a length_error where either would hold more than 2147483647.
    void layOutSpot(const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                    const proton_spot_base::ProtonSpotData& spot,
                    const radio_therapy::PatientModel& patient) const override;

    // What layOutSpot weighs for the spot, in cells of its aligned grid, so that tests can hold what
    // clears a spot without laying it out to the layout itself: layOutSpot lays the spot out only
    // where the bound exceeds MAXIMUM_GRID_CELLS.
    struct LayoutCells {
        double bound;    // what layOutSpot takes the spot's grid to hold at most, without laying it out
        double laidOut;  // the grid of the spot laid out at its level; 0 where it deposits nothing
    };
    LayoutCells layoutCells(const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                            const proton_spot_base::ProtonSpotData& spot,
                            const radio_therapy::PatientModel& patient) const;

private:
    std::shared_ptr<IDepositDose> m_depositDose;
    std::shared_ptr<ISubspotDepositionFactory> m_subspotDepositionFactory;
    internal::VoxelLoop m_voxelLoop;
};

// The cells of the aligned grid whose dose the trilinear interpolation reads at the centres of
// the sub-grid's voxels (mapped into the spot system), with a cell to spare on each side.
numerics::IndexRange3D alignedCellsRead(const numerics::UniformGrid3D& alignedGrid, const numerics::SubGrid3D& subGrid,
                                        const numerics::OrthonormalTransform3D& patientToSpot);

// The aligned dose (spline, in the spot system) at the centre of every voxel of the sub-grid
// whose depth falls on a plane of the cone, that lies within the plane's cone (radius included)
// and is not outside air; only values above 0 are stored, under the dose grid's linear index, in
// ascending order. voxelLoop: one of internal::availableVoxelLoops(); every one gives the same
// entries, bit for bit.
numerics::SparseArray3D<double> resampleSpotAlignedDose(const numerics::Spline3DOrder1<double>& spline,
                                                        const numerics::OrthonormalTransform3D& patientToSpot,
                                                        const numerics::SubGrid3D& subGrid,
                                                        const radio_therapy::PatientModel& patient,
                                                        const numerics::SampledFunction1D<double>& coneRadiusSquared,
                                                        internal::VoxelLoop voxelLoop);

}  // namespace dose_calculation
