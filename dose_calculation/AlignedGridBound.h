#pragma once
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"

#include "physics/material/MaterialPropertiesTable.h"
#include "radio_therapy/IddCurve.h"
#include "radio_therapy/PatientModel.h"

namespace dose_calculation {

// What multiple scattering can add up over the cells of a proton's path, in any materials of a
// table at any densities: a bound for the layout of spots ahead of their computation.
//
// A cell adds scatteringPower(E) / X0 times its length to theta squared, E its energy at its centre;
// its water-equivalent length is its length times its linear stopping-power ratio S. Per millimetre
// of water-equivalent path that is scatteringPower(E) / (X0 S): the density cancels, so the most per
// millimetre of any material of the table (kappa) times scatteringPower is the power of the path at
// E. The energy at a water-equivalent depth w is that of the residual range R0 - w in water (R0 the
// proton's range), never below that of LOWEST_RESIDUAL_RANGE, and the power rises with w: over
// cells with water-equivalent depths from a to b, each no more than its centre's power times its
// water-equivalent length, the sum is at most twice the integral of the power from a to b (each
// cell's second half is as long as its first, and its power there at least that at its centre).
class ScatteringBudget {
public:
    // energy: the proton's (MeV) at water-equivalent depth 0.
    ScatteringBudget(const physics::material::MaterialPropertiesTable& table, double energy);
    // The budget of another energy in the same table, without reading its materials again.
    ScatteringBudget(const ScatteringBudget& sameTable, double energy);

    // The power (rad2 per mm of water-equivalent path) of a cell at the water-equivalent depth.
    double power(double depth) const;
    // At least the integral of power from 0 to the depth (rad2).
    double integral(double depth) const;
    // The power beyond the range, the most there is.
    double deepestPower() const { return m_deepestPower; }

    // The most mm of water-equivalent path per mm of outside air.
    double outsideAirRatio() const { return m_outsideAirRatio; }
    // The most mm of water-equivalent path per mm of a material of the table at the mass density
    // (g/mm3).
    double stoppingPowerRatio(double massDensity) const;

private:
    physics::material::Medium m_water;
    double m_kappa = 0.0;                 // 1/mm
    double m_largestMassRatio = 0.0;      // of any material's mass stopping power to water's
    double m_outsideAirRatio = 0.0;
    double m_range = 0.0;                 // mm of water
    double m_deepestPower = 0.0;
};

// The most cells that the aligned grid of the spot can take at the decomposition level, with the
// nuclear halo or without, from the spot's moments, its depth-dose curve and range shifter and the
// patient grid's box alone: nothing is traced. Infinity where no bound is found (a subspot turned
// towards the moments' planes). See ProtonSpotPencilBeamAligned::layOutSpot.
double alignedGridCellsBound(const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
                             int spotDecompositionLevel, bool applyNuclearScatteringCorrection);

}  // namespace dose_calculation
