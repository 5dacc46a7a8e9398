// Per-spot and per-subspot preparations of the deposition: the decomposition of one spot, and a
// subspot's widths, weights and residual corrections along a 500-plane axis grid.
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ResidualDose.h"
#include "dose_calculation/tests/DepositionFakes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using proton_spot_base::FermiEygesMoments;

// Items are counted as (2·level + 1)² subspots per decomposition: 1 at level 0 and 11 × 11 = 121
// at level 5.
void SpotDecomposition(benchmark::State& state)
{
    const int level = static_cast<int>(state.range(0));
    // The x and y moments differ only in their third value (9 against 16), so the two axes of the
    // spot are not the same.
    const proton_spot_base::ProtonSpotData spot(
        FermiEygesMoments(1e-5, 2e-3, 9.0, 500.0, 0), FermiEygesMoments(2e-5, 3e-3, 16.0, 500.0, 0), nullptr,
        std::make_shared<numerics::ProtonSpotSetupGeometry>(deposition_test::spotGeometry(30.0, -20.0)), nullptr, 7.5);
    for (auto _ : state) {
        auto subspots = dose_calculation::decomposeSpot(level, spot);
        // Passing the subspot buffer to DoNotOptimize keeps the decomposition from being optimised
        // away.
        benchmark::DoNotOptimize(subspots.data());
    }
    state.SetItemsProcessed(state.iterations() * (2 * level + 1) * (2 * level + 1));
}
BENCHMARK(SpotDecomposition)->Arg(0)->Arg(5);

// The central subspot with the nuclear correction and a range shifter (every component present)
// or an outer subspot (primary only), over 500 depth planes.
void SubspotPreparations(benchmark::State& state)
{
    // Arg(1) selects the central subspot and Arg(0) an outer one.
    const bool central = state.range(0) != 0;
    const FermiEygesMoments x(1e-5, 2e-3, 9.0, 0.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
    const FermiEygesMoments y(2e-5, 3e-3, 16.0, 0.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
    const auto subspot = std::make_shared<proton_spot_base::ProtonSubSpotData>(
        x, y, nullptr, deposition_test::spotGeometry(), deposition_test::pmmaRangeShifter(40.0), x, y, 0.4, central, 25.0);
    // The scattering samples grow with the square of depth at 0.1 mm spacing: sample 1000 sits at
    // 100 mm and holds 1e-4 · 100² = 1.0.
    std::vector<double> msSamples(2000);
    for (std::size_t i = 0; i < msSamples.size(); ++i)
        msSamples[i] = 1e-4 * std::pow(0.1 * static_cast<double>(i), 2.0);
    const auto msSpline = std::make_shared<const numerics::Spline1D<double>>(deposition_test::linearSpline(msSamples, 0.1));
    const std::shared_ptr<dose_calculation::INuclearInteraction> nuclear =
        std::make_shared<deposition_test::FakeNuclearInteraction>(deposition_test::Linear{4.0, 0.05},
                                                                  deposition_test::Linear{1.2, 0.0},
                                                                  deposition_test::Linear{0.05, 0.001},
                                                                  deposition_test::Linear{0.3, -0.0005});
    // Planes run from 0.2 to 0.2 + 499 · 0.4 = 199.8 mm, inside the 0 to 199.9 mm span of the
    // scattering spline.
    const numerics::UniformGrid1D axisGrid(0.2, 0.4, 500);
    const dose_calculation::DoseDepositPreparations preparations;
    // Both sigma and weight calls go through the ICalculateSigma reference bound to the
    // preparations object.
    const dose_calculation::ICalculateSigma& sigma = preparations;
    for (auto _ : state) {
        const auto sigmas = sigma.calculateSigmasSquared(subspot, axisGrid, msSpline, true, nuclear);
        const auto weights = sigma.calculateWeights(axisGrid, nuclear, true, true, central);
        // The corrections take this iteration's sigmas, so the sigma call has to come first.
        const auto corrections =
            dose_calculation::residualCorrectionsPerDepth(sigmas, central, central, subspot->m_residualDoseParameter);
        benchmark::DoNotOptimize(sigmas.values().data());
        benchmark::DoNotOptimize(weights.values().data());
        benchmark::DoNotOptimize(corrections.values().data());
    }
    // Each iteration counts as 500 items, one per depth plane of the axis grid.
    state.SetItemsProcessed(state.iterations() * axisGrid.size());
}
BENCHMARK(SubspotPreparations)->ArgName("central")->Arg(1)->Arg(0);

}  // namespace
