#pragma once
// Where the spot calculation puts every computed scan spot: the spot-dose file or the beam-dose
// sum. The calling order is open, setNumberOfSpots, one storeSpotDose or storeEmptySpot per scan
// spot, close, getDoseLocation. Failures are exceptions.
//
// The engine's records are only declared here, so that this header does not pull the contract
// checks in ahead of the generated message headers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace numerics {
class UniformGrid3D;
}
namespace proton_spot_base {
struct SpotDose;
struct SpotId;
}  // namespace proton_spot_base

class DoseStorer {
public:
    // A spot dose as prepareSpotDose made it ready for storePreparedSpotDose.
    class PreparedSpotDose {
    public:
        virtual ~PreparedSpotDose() = default;
        // The memory it holds until it is stored, which a caller that holds prepared doses back
        // bounds.
        virtual std::size_t heldBytes() const = 0;
    };

    virtual ~DoseStorer() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    // The spot dose passes into the storer and is released when the call returns. The dose grid
    // is the IEC grid on which the spot was computed. The three steps below, one after the other.
    virtual void storeSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                               const numerics::UniformGrid3D& doseGrid);
    virtual void storeEmptySpot(const proton_spot_base::SpotId& spotId) = 0;
    virtual void setNumberOfSpots(std::int32_t numberOfSpots) = 0;
    virtual std::string getDoseLocation() const = 0;

    // Storing a spot dose in three steps, so that a caller that serialises its storer calls with a
    // lock holds it for the middle one alone:
    // - prepareSpotDose takes the spot dose and does the work that needs no order; any number of
    //   threads may call it at once, also while others store or complete.
    // - storePreparedSpotDose, called where storeSpotDose would be (under the caller's lock), fixes
    //   the spot's place in the order of the stores: the stored doses end up as if each had been
    //   stored whole by storeSpotDose in the order of these calls.
    // - completeSpotDose then does the rest (writing the record, adding the dose) outside the
    //   caller's lock; several threads may complete their doses at once. It may wait for doses
    //   stored before it to complete, or for work that another completion has under way and
    //   finishes without waiting itself, never for a completion that has yet to begin.
    // A stored dose that is released without completeSpotDose (an exception in between) is
    // completed by its release, which throws nothing. Each step may throw; a failed step leaves
    // the storer failed, and later steps may throw for that failure as well.
    virtual std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                                                              const numerics::UniformGrid3D& doseGrid) const = 0;
    virtual void storePreparedSpotDose(PreparedSpotDose& preparedDose) = 0;
    virtual void completeSpotDose(PreparedSpotDose& preparedDose) = 0;
};
