/*
 * Holds a subspot's deposition record as plain values. The constructor moves each per-depth
 * function into its member. Each accessor returns the stored weight, flag, or a const reference to
 * the stored function, with no further work. Those references stay valid only while the record
 * lives.
 */
#pragma once
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/ISubspotDepositionData.h"
#include "dose_calculation/ResidualDoseCorrection.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Point2D.h"

#include <utility>

namespace dose_calculation {

// One subspot's deposition record: its per-depth functions on the subspot axis grid, sample k
// lying in depth plane k of the spot-aligned grid. Immutable once built.
class SubspotDepositionData : public ISubspotDepositionData {
public:
    // Each function is taken by value so callers can move samples in without a copy. Nothing here
    // checks that the functions share one grid or sample count, so the caller must build them that
    // way, one sample per depth plane.
    SubspotDepositionData(double weight, bool hasNuclearComponent, bool hasRangeShifterNuclearComponent,
                          numerics::SampledFunction1D<double> idd,
                          numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> sigmasSquared,
                          numerics::SampledFunction1D<ICalculateSigma::Weight> weights,
                          numerics::SampledFunction1D<numerics::Point2D> axisOffsets,
                          numerics::SampledFunction1D<double> coneRadiusSquared,
                          numerics::SampledFunction1D<ResidualDoseCorrection> residualCorrections)
        : m_weight(weight),
          m_hasNuclearComponent(hasNuclearComponent),
          m_hasRangeShifterNuclearComponent(hasRangeShifterNuclearComponent),
          m_idd(std::move(idd)),
          m_sigmasSquared(std::move(sigmasSquared)),
          m_weights(std::move(weights)),
          m_axisOffsets(std::move(axisOffsets)),
          m_coneRadiusSquared(std::move(coneRadiusSquared)),
          m_residualCorrections(std::move(residualCorrections))
    {
    }

    double subspotWeight() const override { return m_weight; }
    bool hasNuclearComponent() const override { return m_hasNuclearComponent; }
    bool hasRangeShifterNuclearComponent() const override { return m_hasRangeShifterNuclearComponent; }
    const numerics::SampledFunction1D<double>& iddSamplesPerDepth() const override { return m_idd; }
    const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared>& sigmaSquaresPerDepth() const override
    {
        return m_sigmasSquared;
    }
    const numerics::SampledFunction1D<ICalculateSigma::Weight>& weightsPerDepth() const override { return m_weights; }
    const numerics::SampledFunction1D<numerics::Point2D>& axisOffsetsPerDepth() const override { return m_axisOffsets; }
    // The radius is stored squared because the deposit compares squared distances of cell centres
    // from the axis against it, with no root.
    const numerics::SampledFunction1D<double>& coneRadiusSquaredAtDepth() const override { return m_coneRadiusSquared; }
    // When built by residualCorrectionsPerDepth from the same variances, this function shares
    // their grid, so sample k of each belongs to plane k.
    const numerics::SampledFunction1D<ResidualDoseCorrection>& residualCorrectionsPerDepth() const override
    {
        return m_residualCorrections;
    }

private:
    double m_weight;
    // residualCorrection leaves a component's correction at 0 when its flag is false, so these
    // flags and the stored corrections should agree.
    bool m_hasNuclearComponent;
    bool m_hasRangeShifterNuclearComponent;
    numerics::SampledFunction1D<double> m_idd;
    numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> m_sigmasSquared;
    numerics::SampledFunction1D<ICalculateSigma::Weight> m_weights;
    numerics::SampledFunction1D<numerics::Point2D> m_axisOffsets;
    numerics::SampledFunction1D<double> m_coneRadiusSquared;
    numerics::SampledFunction1D<ResidualDoseCorrection> m_residualCorrections;
};

}  // namespace dose_calculation
