// The air-scattering calculator on the sample materials: which distances report the engine's
// width in air and which report 0, and that each entry's curve reaches its largest distance.
#include "ProtonPencilBeam/AirScatteringCalculator.h"
#include "PhantomRequests.h"

#include "dose_calculation/AirScattering.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The engine's sigma^2 (mm2) in outside air at a distance, on the curve it builds for an energy
// up to a largest distance, in single precision; the cells of that curve depend on the largest
// distance.
double engineSigmaSquared(double energy, double largestDistance, double distance)
{
    const auto& materials = phantom::sampleMaterials();
    const auto curve = dose_calculation::airScattering(energy, largestDistance, materials,
                                                       materials.getOutsideAirMedium().voxelProperties());
    return static_cast<float>(curve(distance));
}

TEST(AirScatteringCalculator, DistancesFrom100MmReportTheCurveOfTheirEntry)
{
    struct Entry {
        int id;
        double energy;
        std::vector<double> distances;
        std::vector<double> sigmas;
    };
    const std::vector<Entry> entries = {
        {4, 150.0, {50.0, 150.0, 300.0},
         {0.0, engineSigmaSquared(150.0, 300.0, 150.0), engineSigmaSquared(150.0, 300.0, 300.0)}},
        // The largest distance is not the last, and a negative one reports 0.
        {9, 150.0, {-5.0, 1250.0, 200.0},
         {0.0, engineSigmaSquared(150.0, 1250.0, 1250.0), engineSigmaSquared(150.0, 1250.0, 200.0)}},
        {0, 100.0, {99.9, 100.0}, {0.0, engineSigmaSquared(100.0, 100.0, 100.0)}},
        // Nothing from 100 mm on: the curve spans 100 mm all the same, and reports nothing.
        {2, 100.0, {20.0, 80.0}, {0.0, 0.0}},
        // Energies the engine does not take, and distances all below 0, report 0 throughout.
        {7, 0.0, {100.0, 200.0, 300.0}, {0.0, 0.0, 0.0}},
        {8, -20.0, {150.0}, {0.0}},
        {3, 150.0, {-5.0, -1.0}, {0.0, 0.0}},
    };
    contract::AirScatteringRequest request = validAirScatteringRequest(sampleDataFiles());
    request.clear_energiesanddistances();
    for (const Entry& entry : entries) {
        auto* message = request.add_energiesanddistances();
        message->set_id(entry.id);
        message->set_energy(entry.energy);
        for (const double distance : entry.distances)
            message->add_distances(distance);
    }

    const auto result = AirScatteringCalculator().calculate(request);
    ASSERT_EQ(result->idsandsigmas_size(), static_cast<int>(entries.size()));
    for (std::size_t e = 0; e < entries.size(); ++e) {
        SCOPED_TRACE("entry " + std::to_string(e));
        const auto& sigmas = result->idsandsigmas(static_cast<int>(e));
        EXPECT_EQ(sigmas.id(), entries[e].id);
        EXPECT_EQ(std::vector<double>(sigmas.sigmas().begin(), sigmas.sigmas().end()), entries[e].sigmas);
    }
    // The curves of different largest distances differ where they are read.
    EXPECT_NE(engineSigmaSquared(150.0, 1250.0, 200.0), engineSigmaSquared(150.0, 200.0, 200.0));
    EXPECT_GT(entries[2].sigmas[1], 0.0);
}

}  // namespace
