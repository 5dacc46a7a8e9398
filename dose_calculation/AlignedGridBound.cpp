#include "dose_calculation/AlignedGridBound.h"

#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/NuclearInteraction.h"
#include "dose_calculation/RayProperties.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace dose_calculation {

namespace {

// The stopping-power ratios of the table's materials are taken at these energies (MeV), 64 steps a
// decade from 1 MeV to 1 GeV; between two of them a ratio changes by far less than SAMPLED_MARGIN.
constexpr int RATIO_ENERGIES = 193;
constexpr double RATIO_ENERGY_STEP = 1.0 / 64.0;  // decades
constexpr double SAMPLED_MARGIN = 1.01;

// The integral is summed over steps of the residual range that shrink it by this factor each,
// each step at its deeper end, where the power is the larger: an upper sum.
constexpr double RESIDUAL_RANGE_STEP = 0.9;

}  // namespace

ScatteringBudget::ScatteringBudget(const physics::material::MaterialPropertiesTable& table, double energy)
    : m_water(table.getWaterMedium())
{
    const physics::material::MaterialProperties& water = table.getWater();
    const physics::material::MaterialProperties& outsideAir = table.getOutsideAir();
    double outsideAirMassRatio = 0.0;
    for (int step = 0; step < RATIO_ENERGIES; ++step) {
        const double e = std::pow(10.0, step * RATIO_ENERGY_STEP);
        if (!water.isValidEnergy(e))
            continue;
        const double waterPower = water.getTotalStoppingPower(e);
        for (std::uint64_t m = 0; m < table.getNumberOfMaterials(); ++m) {
            const physics::material::MaterialProperties& material = table.material(static_cast<int>(m));
            if (!material.isValidEnergy(e))
                continue;
            const double ratio = material.getTotalStoppingPower(e) / waterPower;
            m_largestMassRatio = std::max(m_largestMassRatio, ratio);
            m_kappa = std::max(m_kappa, physics::material::MaterialPropertiesTable::WATER_MASS_DENSITY /
                                            (material.getRadiationLength() * ratio));
            if (material.isSameMaterial(outsideAir))
                outsideAirMassRatio = std::max(outsideAirMassRatio, ratio);
        }
    }
    m_kappa *= SAMPLED_MARGIN;
    m_largestMassRatio *= SAMPLED_MARGIN;
    m_outsideAirRatio = SAMPLED_MARGIN * outsideAirMassRatio * physics::material::MaterialPropertiesTable::OUTSIDE_AIR_MASS_DENSITY /
                        physics::material::MaterialPropertiesTable::WATER_MASS_DENSITY;
    m_range = m_water.getCsdaRange(energy);
    m_deepestPower = m_kappa * scatteringPower(m_water.getEnergyForRange(LOWEST_RESIDUAL_RANGE));
}

ScatteringBudget::ScatteringBudget(const ScatteringBudget& sameTable, double energy) : ScatteringBudget(sameTable)
{
    m_range = m_water.getCsdaRange(energy);
}

double ScatteringBudget::power(double depth) const
{
    const double residualRange = m_range - depth;
    if (!(residualRange > LOWEST_RESIDUAL_RANGE))
        return m_deepestPower;
    return m_kappa * scatteringPower(m_water.getEnergyForRange(residualRange));
}

double ScatteringBudget::integral(double depth) const
{
    double sum = 0.0;
    // Down to the lowest residual range in steps, then at the deepest power.
    const double end = std::max(m_range - std::max(depth, 0.0), LOWEST_RESIDUAL_RANGE);
    for (double residualRange = m_range; residualRange > end;) {
        const double next = std::max(RESIDUAL_RANGE_STEP * residualRange, end);
        sum += power(m_range - next) * (residualRange - next);
        residualRange = next;
    }
    return sum + m_deepestPower * std::max(0.0, depth - std::max(m_range - LOWEST_RESIDUAL_RANGE, 0.0));
}

double ScatteringBudget::stoppingPowerRatio(double massDensity) const
{
    return m_largestMassRatio * massDensity / physics::material::MaterialPropertiesTable::WATER_MASS_DENSITY;
}

namespace {

// The scattering of a curve's protons in a table: the budget, and what the patient's cells up to
// the cut-off depth add at most, over the path and in the last of them.
struct CurveScattering {
    ScatteringBudget budget;
    double inPatient;
    double lastCell;
};

// Kept by each thread from spot to spot: every spot of a control point shares its curve. The table
// kept with it keeps its materials alive, so that a table at the same place is the same table.
const CurveScattering& scatteringOf(const physics::material::MaterialPropertiesTable& table,
                                    const radio_therapy::IddCurve& curve)
{
    struct Kept {
        physics::material::MaterialPropertiesTable table;
        double energy = std::numeric_limits<double>::quiet_NaN();
        double braggDepth = std::numeric_limits<double>::quiet_NaN();
        boost::optional<CurveScattering> scattering;
    };
    thread_local Kept kept;
    const double energy = curve.getEffectiveEnergy();
    const double braggDepth = curve.getBraggDepth();
    const bool sameTable = kept.scattering && &kept.table.material(0) == &table.material(0);
    if (!sameTable || kept.energy != energy || kept.braggDepth != braggDepth) {
        const ScatteringBudget budget = sameTable ? ScatteringBudget(kept.scattering->budget, energy)
                                                  : ScatteringBudget(table, energy);
        const double cutOff = MULTIPLE_SCATTERING_DEPTH_CUT_OFF * braggDepth;
        kept.scattering = CurveScattering{budget, 2.0 * budget.integral(cutOff), budget.power(cutOff) * 2.0 * cutOff};
        kept.table = table;
        kept.energy = energy;
        kept.braggDepth = braggDepth;
    }
    return *kept.scattering;
}

}  // namespace

// Each subspot's dose reaches, at each plane of the grid, its axis's offset from the spot's and its
// cone: 3 widths of the multiple-scattering spread, for the middle subspot with the halo also 2.5
// widths of the halo spread. A width is the free drift of the subspot's moments from where its axis
// crosses their definition planes, narrower than the spot's own (decomposeSpot), and what scattering
// adds: the air and the range shifter before the patient in the transport, and the patient's cells,
// each adding theta squared times the square of its distance from the plane; the halo adds its own
// fit. The planes lie within the patient grid's extent along the spot's axis and two planes beyond
// either end; the subspots' reach over that stretch bounds the offsets, the drifts and the distances
// (subspotReach).
double alignedGridCellsBound(const proton_spot_base::ProtonSpotData& spot, const radio_therapy::PatientModel& patient,
                             int spotDecompositionLevel, bool applyNuclearScatteringCorrection)
{
    const double s = patient.materialMatrix().grid().spacing();
    const double h = SPOT_AXIS_SPACING_FACTOR * s;
    const numerics::Interval3D box = patient.materialMatrix().grid().interval();
    const proton_spot_base::FermiEygesMoments& X = spot.m_FEMomentsX;
    const proton_spot_base::FermiEygesMoments& Y = spot.m_FEMomentsY;
    const SubspotReach fromX = subspotReach(spotDecompositionLevel, spot, box, 2.0 * h, X.m_definitionPlane);
    const SubspotReach fromY = subspotReach(spotDecompositionLevel, spot, box, 2.0 * h, Y.m_definitionPlane);
    const double extent = fromX.high - fromX.low - 4.0 * h;
    const double drift = std::max(fromX.travel, fromY.travel);
    const double chord = fromX.chord;

    double variance = 0.0;
    for (const proton_spot_base::FermiEygesMoments* moments : {&X, &Y})
        for (const double distance : {-drift, drift})
            variance = std::max(variance, proton_spot_base::varianceAfterDrift(*moments, distance));

    // Scattering. Before the patient: the air, a single cell, and a range shifter of cells of at
    // most RANGE_SHIFTER_CELL_LENGTH, which the patient's depth-dose curve must leave a dose behind
    // (its water-equivalent thickness below the curve's end); the air behind a range shifter may be
    // as slow as the slowest proton. In the patient: the cells up to the cut-off depth (beyond it
    // the spread stops growing), the last of them as long in water as twice that depth at most but
    // no longer than an eighth of a voxel, so that its own spread is that of half its length.
    const radio_therapy::IddCurve& curve = spot.getIddCurve();
    const CurveScattering& curveScattering = scatteringOf(patient.materialPropertiesTable(), curve);
    const ScatteringBudget& budget = curveScattering.budget;
    const double air = drift * budget.outsideAirRatio();
    double beforePatient = budget.power(air) * air;
    if (radio_therapy::isPresent(spot.m_rangeShifter)) {
        const radio_therapy::RangeShifter& rangeShifter = *spot.m_rangeShifter;
        const double ratio = budget.stoppingPowerRatio(rangeShifter.medium().massDensity());
        const double slab = rangeShifter.thickness() / std::cos(fromX.turn);
        const double depth =
            std::min(curve.getDoseEndDepth(), slab * ratio) + std::min(slab, RANGE_SHIFTER_CELL_LENGTH) * ratio;
        beforePatient = 2.0 * budget.integral(depth) + budget.deepestPower() * air;
    }
    const double farthest = std::max(drift, chord);
    const double scattering = beforePatient * farthest * farthest + curveScattering.inPatient * chord * chord +
                              curveScattering.lastCell * (s / 16.0) * (s / 16.0);

    double reach = fromX.offset * fromX.offset + MS_CUTOFF_SQUARED * (variance + scattering);
    if (applyNuclearScatteringCorrection)
        reach += NUC_CUTOFF_SQUARED * NuclearInteraction::widestSigmaSquared(curve.getBraggDepth());
    const double radius = std::sqrt(reach);
    if (!std::isfinite(radius))
        return std::numeric_limits<double>::infinity();
    return alignedGridCells(std::max(radius, h), h, extent / h + 4.0);
}

}  // namespace dose_calculation
