/*
 * Logs a WARNING for two kinds of request that are computed as they stand: several treatment
 * machines sharing the beam's machine identifier, and a control point naming a range shifter its
 * machine lacks. Identifiers are compared as whole, case-sensitive strings and quoted through
 * platform::quotedText.
 */
#include "ProtonPencilBeam/RequestWarnings.h"

#include "ProtonPencilBeam/RequestChecks.h"
#include "platform/EscapedText.h"

#include <algorithm>

void warnOfRepeatedMachine(Tracelet::Logger& logger,
                           const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines,
                           const std::string& machineId)
{
    const auto count =
        std::count_if(machines.begin(), machines.end(), [&machineId](const contract::ProtonTreatmentMachine& machine) {
            return machine.treatmentmachineid() == machineId;
        });
    // Zero or one match logs nothing; three machines with the id give "The request holds 3
    // treatment machines with the id ...".
    if (count > 1) {
        logger.warn("The request holds " + std::to_string(count) + " treatment machines with the id " +
                    platform::quotedText(machineId) + ": the first of them is used.");
    }
}

void warnOfUnknownRangeShifter(Tracelet::Logger& logger, const contract::ProtonTreatmentMachine& machine,
                               const contract::ControlPoint& controlPoint)
{
    // A control point without the field asks for no range shifter, so there is nothing to warn of.
    if (!controlPoint.has_rangeshifterid())
        return;
    const std::string& id = controlPoint.rangeshifterid();
    // The same first-match lookup as namedRangeShifter: a shifter with the id, even a repeated
    // one, means no warning.
    if (namedRangeShifter(machine, id) != nullptr)
        return;
    logger.warn("Control point " + std::to_string(controlPoint.controlpointindex()) + " names the range shifter " +
                platform::quotedText(id) + ", which treatment machine " +
                platform::quotedText(machine.treatmentmachineid()) + " does not hold: the control point is computed without a range shifter.");
}
