#pragma once
// Requests that are computed as they stand although they may not say what was meant: each such case
// is named in one WARNING line on the calculation's logger, once per beam or control point.
#include "ProtonPencilBeam/ContractMessages.h"

#include "logging/Logger.h"

#include <string>

// More than one of the machines carries the beam's machine identifier: the first of them is used.
void warnOfRepeatedMachine(Tracelet::Logger& logger,
                           const google::protobuf::RepeatedPtrField<contract::ProtonTreatmentMachine>& machines,
                           const std::string& machineId);
// The control point names a range shifter that its machine does not hold: the control point is
// computed without a range shifter.
void warnOfUnknownRangeShifter(Tracelet::Logger& logger, const contract::ProtonTreatmentMachine& machine,
                               const contract::ControlPoint& controlPoint);
