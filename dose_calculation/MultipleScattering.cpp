/*
 * Integrates multiple Coulomb scattering cell by cell along a material ray into Fermi-Eyges
 * moments. multipleScattering does the single pass. multipleScatteringSigmaSpline and
 * multipleScatteringMoments each run that pass and keep one of its two results. The energy and
 * depth samples are indexed in step with the ray's cells, so their order must match the cells'.
 */
#include "dose_calculation/MultipleScattering.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cstddef>

namespace dose_calculation {

namespace {

// The increment of theta squared (rad2) over a path of length (mm) at the energy in a medium of
// the radiation length (mm).
double calcTheta2(double energy, double radiationLength, double length)
{
    // The increment is linear in the path: doubling the length or halving the radiation length
    // doubles it.
    return scatteringPower(energy) / radiationLength * length;
}

}  // namespace

std::pair<std::vector<double>, proton_spot_base::FermiEygesMoments> multipleScattering(
    const numerics::SampledFunction1D<double>& energySamples,
    const numerics::SampledFunction1D<double>& waterEquivalentDepths, const radio_therapy::MaterialRay& materialRay,
    double braggPeakDepth)
{
    Require(energySamples.size() > 0);
    Require(energySamples.grid().spacing() > 0);
    // The reversed values being sorted ascending means the energies never rise along the ray.
    Require(std::is_sorted(energySamples.values().rbegin(), energySamples.values().rend()));

    const std::vector<double>& energies = energySamples.values();
    const std::vector<double>& depths = waterEquivalentDepths.values();
    const double depthCutOff = MULTIPLE_SCATTERING_DEPTH_CUT_OFF * braggPeakDepth;

    std::vector<double> sigma2;
    sigma2.reserve(energies.size());
    double theta2tot = 0.0;
    double rtheta = 0.0;
    std::size_t k = 0;
    for (const auto& cell : materialRay) {
        const double length = cell.length();
        const double deltaTheta2 = calcTheta2(energies[k], cell.getRadiationLength(), length);
        // The increment of sigma squared uses the moments on entering the cell.
        const double deltaSigma2 = depths[k] > depthCutOff
                                       ? 0.0
                                       : 2.0 * rtheta * length + theta2tot * length * length +
                                             deltaTheta2 * ((length / 2.0) * (length / 2.0));
        // The moments advance only after deltaSigma2 has been taken from them. Updating them first
        // would count this cell's own spread in its cross terms as well.
        rtheta = rtheta + theta2tot * length + deltaTheta2 * length / 2.0;
        theta2tot = theta2tot + deltaTheta2;
        sigma2.push_back(deltaSigma2);
        ++k;
    }
    // Turns the per-cell increments into running totals. Example: two 2 mm cells each adding theta
    // squared d give increments d and then 2·d·2 + d·4 + d·1 = 9d, so the totals are d and 10d.
    for (std::size_t i = 1; i < sigma2.size(); ++i) {
        sigma2[i] += sigma2[i - 1];
    }

    const numerics::UniformGrid1D& grid = energySamples.grid();
    // sigma2.back() is the total at the last cell's exit; a ray with no cells gives 0.
    const proton_spot_base::FermiEygesMoments moments(theta2tot, rtheta, sigma2.empty() ? 0.0 : sigma2.back(),
                                                      grid.last() + grid.spacing() / 2.0,
                                                      proton_spot_base::GANTRY_COORDINATE_SYSTEM);
    return {std::move(sigma2), moments};
}

numerics::Spline1D<double> multipleScatteringSigmaSpline(const numerics::SampledFunction1D<double>& energySamples,
                                                         const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                                         const radio_therapy::MaterialRay& materialRay,
                                                         double braggPeakDepth, std::int32_t order)
{
    const std::vector<double> sigma2 =
        multipleScattering(energySamples, waterEquivalentDepths, materialRay, braggPeakDepth).first;
    std::vector<double> values;
    values.reserve(sigma2.size() + 1);
    // The leading 0 is the width at the entry edge, before any scattering.
    values.push_back(0.0);
    values.insert(values.end(), sigma2.begin(), sigma2.end());

    const numerics::UniformGrid1D& cells = energySamples.grid();
    // Example: cell centres 1, 3 and 5 mm give edges 0, 2, 4 and 6. That is one point more than
    // there are cells, matching the leading 0.
    const numerics::UniformGrid1D edges(cells.first() - cells.spacing() / 2.0, cells.spacing(), values.size());
    const numerics::SplineBoundaryConditions<double> conditions(numerics::SplineBoundaryCondition<double>(0.0),
                                                                numerics::SplineBoundaryCondition<double>(1));
    return numerics::Spline1D<double>(numerics::SampledFunction1D<double>(edges, std::move(values)), order,
                                      conditions);
}

proton_spot_base::FermiEygesMoments multipleScatteringMoments(
    const numerics::SampledFunction1D<double>& energySamples,
    const numerics::SampledFunction1D<double>& waterEquivalentDepths, const radio_therapy::MaterialRay& materialRay,
    double braggPeakDepth)
{
    // Runs the full pass and drops the per-cell list.
    return multipleScattering(energySamples, waterEquivalentDepths, materialRay, braggPeakDepth).second;
}

}  // namespace dose_calculation
