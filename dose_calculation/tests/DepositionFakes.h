/*
 * Test doubles for three dose_calculation interfaces, each returning values fixed at construction,
 * plus builders for a spot geometry, a PMMA range shifter and a linear depth spline.
 * FakeNuclearInteraction answers every depth query by evaluating one of four Linear functions.
 * FakeRaytraceData and FakeDepositionData hand back the objects or series they were built from.
 * FakeDepositionData fills the series it is not given with default-constructed samples on the
 * cone-radius grid, so each series it returns has that grid's size. FlagCase and its PrintTo feed
 * parameterised tests.
 */
#pragma once
// Small stand-ins for the nuclear-halo model, a subspot's ray data and a subspot's deposition
// record, and the spot and subspot records the deposition tests start from.
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/IRaytraceData.h"
#include "dose_calculation/ISubspotDepositionData.h"
#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "physics/material/MaterialPropertiesTableBuilder.h"

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace deposition_test {

// Halo width and weights linear in depth: value(d) = at0 + slope * d.
struct Linear {
    double at0;
    double slope;
    // Plain affine evaluation with no clamping: Linear{2.0, 0.1} at depth 30 gives 2.0 + 0.1 * 30
    // = 5.0, and negative results pass through unchanged.
    double operator()(double depth) const { return at0 + slope * depth; }
};

// The spline accessors return null and maxSigmaSquared returns 0, so only code that calls the
// per-depth methods sees the configured Linear values.
class FakeNuclearInteraction : public dose_calculation::INuclearInteraction {
public:
    FakeNuclearInteraction(Linear sigmaSquared, Linear rangeShifterSigmaScaling, Linear weight, Linear rangeShifterWeight)
        : m_sigmaSquared(sigmaSquared),
          m_rangeShifterSigmaScaling(rangeShifterSigmaScaling),
          m_weight(weight),
          m_rangeShifterWeight(rangeShifterWeight)
    {
    }

    std::shared_ptr<const numerics::Spline1D<double>> sigmaSpline() const override { return nullptr; }
    double sigmaSquared(double depth) const override { return m_sigmaSquared(depth); }
    double rangeShifterSigmaScaling(double depth) const override { return m_rangeShifterSigmaScaling(depth); }
    std::shared_ptr<const numerics::Spline1D<double>> weightSpline() const override { return nullptr; }
    double weight(double depth) const override { return m_weight(depth); }
    double rangeShifterWeight(double depth) const override { return m_rangeShifterWeight(depth); }
    double maxSigmaSquared() const override { return 0.0; }

private:
    Linear m_sigmaSquared;
    Linear m_rangeShifterSigmaScaling;
    Linear m_weight;
    Linear m_rangeShifterWeight;
};

// Returns the pointers it was given unchanged; the multiple-scattering spline and the nuclear
// model default to null, and isValid reports true whatever the contents.
class FakeRaytraceData : public dose_calculation::IRaytraceData {
public:
    FakeRaytraceData(std::shared_ptr<proton_spot_base::ProtonSubSpotData> subspot,
                     std::shared_ptr<const numerics::Spline1D<double>> iddSpline,
                     std::shared_ptr<const numerics::Spline1D<double>> msSpline = nullptr,
                     std::shared_ptr<dose_calculation::INuclearInteraction> nuclear = nullptr)
        : m_subspot(std::move(subspot)),
          m_iddSpline(std::move(iddSpline)),
          m_msSpline(std::move(msSpline)),
          m_nuclear(std::move(nuclear))
    {
    }

    std::shared_ptr<proton_spot_base::ProtonSubSpotData> spotDataAtPatientSurface() const override { return m_subspot; }
    std::shared_ptr<const numerics::Spline1D<double>> iddSpline() const override { return m_iddSpline; }
    std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline() const override { return m_msSpline; }
    std::shared_ptr<dose_calculation::INuclearInteraction> nuclear() const override { return m_nuclear; }
    bool isValid() const override { return true; }

private:
    std::shared_ptr<proton_spot_base::ProtonSubSpotData> m_subspot;
    std::shared_ptr<const numerics::Spline1D<double>> m_iddSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_msSpline;
    std::shared_ptr<dose_calculation::INuclearInteraction> m_nuclear;
};

// Only the axis offsets and the cone radii, which the spot's reach is made of.
class FakeDepositionData : public dose_calculation::ISubspotDepositionData {
public:
    // The four derived series copy the cone-radius grid and hold one value-initialised entry per
    // cone sample; nothing checks that offsets has the same length as coneRadiusSquared.
    FakeDepositionData(numerics::SampledFunction1D<numerics::Point2D> offsets,
                       numerics::SampledFunction1D<double> coneRadiusSquared)
        : m_offsets(std::move(offsets)),
          m_coneRadiusSquared(std::move(coneRadiusSquared)),
          m_idd(m_coneRadiusSquared.grid(), std::vector<double>(m_coneRadiusSquared.values().size())),
          m_sigmas(m_coneRadiusSquared.grid(),
                   std::vector<dose_calculation::ICalculateSigma::SigmasSquared>(m_coneRadiusSquared.values().size())),
          m_weights(m_coneRadiusSquared.grid(),
                    std::vector<dose_calculation::ICalculateSigma::Weight>(m_coneRadiusSquared.values().size())),
          m_residuals(m_coneRadiusSquared.grid(),
                      std::vector<dose_calculation::ResidualDoseCorrection>(m_coneRadiusSquared.values().size()))
    {
    }

    // Weight 1 with no nuclear or range-shifter halo, so the record reports a single full-weight
    // primary component.
    double subspotWeight() const override { return 1.0; }
    bool hasNuclearComponent() const override { return false; }
    bool hasRangeShifterNuclearComponent() const override { return false; }
    const numerics::SampledFunction1D<double>& iddSamplesPerDepth() const override { return m_idd; }
    const numerics::SampledFunction1D<dose_calculation::ICalculateSigma::SigmasSquared>& sigmaSquaresPerDepth() const override
    {
        return m_sigmas;
    }
    const numerics::SampledFunction1D<dose_calculation::ICalculateSigma::Weight>& weightsPerDepth() const override
    {
        return m_weights;
    }
    const numerics::SampledFunction1D<numerics::Point2D>& axisOffsetsPerDepth() const override { return m_offsets; }
    const numerics::SampledFunction1D<double>& coneRadiusSquaredAtDepth() const override { return m_coneRadiusSquared; }
    const numerics::SampledFunction1D<dose_calculation::ResidualDoseCorrection>& residualCorrectionsPerDepth() const override
    {
        return m_residuals;
    }

private:
    numerics::SampledFunction1D<numerics::Point2D> m_offsets;
    // Must stay declared before m_idd and the other derived series: members initialise in
    // declaration order, and their initialisers read this member's grid and size.
    numerics::SampledFunction1D<double> m_coneRadiusSquared;
    numerics::SampledFunction1D<double> m_idd;
    numerics::SampledFunction1D<dose_calculation::ICalculateSigma::SigmasSquared> m_sigmas;
    numerics::SampledFunction1D<dose_calculation::ICalculateSigma::Weight> m_weights;
    numerics::SampledFunction1D<dose_calculation::ResidualDoseCorrection> m_residuals;
};

// The three switches of a subspot's halo components: the nuclear correction applied, the central
// subspot, a range shifter.
struct FlagCase {
    bool apply;
    bool central;
    bool rangeShifter;
};

// GoogleTest finds this through argument-dependent lookup to print parameters; FlagCase{true,
// false, true} prints "nuclear correction, outer, range shifter", and without a range shifter
// nothing is appended.
inline void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << (c.apply ? "nuclear correction" : "no correction") << (c.central ? ", central" : ", outer")
         << (c.rangeShifter ? ", range shifter" : "");
}

inline numerics::ProtonSpotSetupGeometry spotGeometry(double spotX = 0.0, double spotY = 0.0)
{
    numerics::ProtonSpotSetupGeometry geometry(0.0, 0.0, 0, numerics::Point3D(0, 0, 0),
                                               numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
    // Only the spot position varies between calls; everything else comes from the fixed
    // constructor arguments above.
    geometry.setSpotPosition(numerics::Point2D(spotX, spotY));
    return geometry;
}

// A PMMA slab of the given thickness from the sample material data.
inline std::shared_ptr<radio_therapy::RangeShifter> pmmaRangeShifter(double thickness)
{
    // Reads the sample material list from disk on every call, and PPB_SAMPLE_DATA_DIR must be
    // defined at build time for this to compile.
    const auto table = physics::material::MaterialPropertiesTableBuilder::createFromFile(
        std::string(PPB_SAMPLE_DATA_DIR) + "/materials", "materials_List.txt");
    const auto pmma = table.material(*table.findMaterialIndex("PMMA"));
    // Density is taken from the PMMA entry itself, so the thickness is the only thing callers
    // vary.
    return std::make_shared<radio_therapy::RangeShifter>(thickness, 300.0, pmma.getDensity(), pmma);
}

// An order-1 spline of the samples on cells of the given width from 0, ends held at the end samples.
inline numerics::Spline1D<double> linearSpline(const std::vector<double>& samples, double cell, double start = 0.0)
{
    using numerics::SplineBoundaryCondition;
    // The grid starts half a cell past start, so the samples sit at cell centres: ten samples with
    // cell 2 and start 100 lie at 101, 103, ..., 119, covering 100 to 120.
    return numerics::Spline1D<double>(
        numerics::SampledFunction1D<double>(numerics::UniformGrid1D(start + 0.5 * cell, cell, samples.size()), samples),
        1, numerics::SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(1), SplineBoundaryCondition<double>(1)));
}

}  // namespace deposition_test
