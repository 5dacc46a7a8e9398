/*
 * Checks an air-scattering request in two passes. The first checks that the location is present,
 * holds no NUL and is a directory, and that every entry has an energy, distances and an id. The
 * second checks the values. A missing field in any entry is therefore reported before a bad number
 * in an earlier one.
 */
#include "ProtonPencilBeam/AirScatteringRequestValidator.h"

#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/RequestChecks.h"

void AirScatteringRequestValidator::validate(const contract::AirScatteringRequest& request) const
{
    refuseUnless(request.has_materialdatalocation(), "Request is missing material data location.");
    // The NUL test runs before the location is checked as a directory path.
    refuseNul(request.materialdatalocation(), MATERIAL_DATA_LOCATION_HOLDS_NUL);
    refuseUnlessDirectory(request.materialdatalocation(), {"Request material data location is not a directory."});
    refuseUnless(request.energiesanddistances_size() > 0, "Request is missing energies.");
    for (const auto& entry : request.energiesanddistances()) {
        refuseUnless(entry.has_energy(), "Request is missing energy.");
        refuseUnless(entry.distances_size() > 0, "Request is missing distances.");
        refuseUnless(entry.has_id(), "Request is missing id.");
    }

    for (const auto& entry : request.energiesanddistances()) {
        refuseUnless(isFiniteNumber(entry.energy()), "Request energy is not a finite number.");
        for (const double distance : entry.distances()) {
            checkAirScatteringDistanceLimits(distance);
        }
    }
}
