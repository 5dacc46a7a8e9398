/*
 * Answers an air-scattering request. It reads the material table once per call from the request's
 * location and takes the table's outside-air medium. For each energy entry it asks the engine for
 * a spline of squared sigma up to the entry's largest distance, then samples that spline at every
 * requested distance. Entries the engine cannot take get zeros, so every entry keeps one value per
 * distance.
 */
#include "ProtonPencilBeam/AirScatteringCalculator.h"

#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"

#include "dose_calculation/AirScattering.h"

#include <algorithm>

namespace {

// mm; nearer distances report no scattering, even where the engine's curve covers them.
constexpr double SHORTEST_DISTANCE = 100.0;

}  // namespace

AirScatteringCalculator::AirScatteringCalculator()
    : AirScatteringCalculator(std::make_unique<ProtonPencilBeamConverter>())
{
}

AirScatteringCalculator::AirScatteringCalculator(
    std::unique_ptr<IProtonPencilBeamConverter> converter)
    : m_converter(std::move(converter))
{
}

std::unique_ptr<contract::AirScatteringResult> AirScatteringCalculator::calculate(
    const contract::AirScatteringRequest& request) const
{
    const auto materialTable = m_converter->createMaterialPropertiesTable(request.materialdatalocation());
    const physics::material::VoxelProperties outsideAir = materialTable->getOutsideAirMedium().voxelProperties();

    auto result = std::make_unique<contract::AirScatteringResult>();
    for (const contract::EnergyAndDistances& current : request.energiesanddistances()) {
        const auto& distances = current.distances();
        const double energy = current.energy();
        // Validation leaves at least one distance.
        const double maxDistance = *std::max_element(distances.begin(), distances.end());
        contract::IdAndSigmas* idAndSigmas = result->add_idsandsigmas();
        idAndSigmas->set_id(current.id());
        // The engine takes only a positive energy and a distance of at least 0.
        if (!(energy > 0 && maxDistance >= 0)) {
            for (int i = 0; i < distances.size(); ++i)
                idAndSigmas->add_sigmas(0.0);
            continue;
        }
        const numerics::Spline1D<double> radialSigmaSquares =
            dose_calculation::airScattering(energy, maxDistance, *materialTable, outsideAir);
        for (const double distance : distances) {
            double value = 0.0;
            // A distance outside the spline's interval gives 0, not an extrapolated value. A
            // distance of 50 mm gives 0 even inside the interval.
            if (radialSigmaSquares.interval().isInside(distance) && distance >= SHORTEST_DISTANCE)
                value = radialSigmaSquares(distance);
            idAndSigmas->add_sigmas(static_cast<float>(value));
        }
    }
    return result;
}
