#pragma once
// Values that pass a request's field checks but that the dose engine cannot take: it treats them
// as broken invariants and would end the process. These checks run only after a request has
// passed all of its field checks, so a request that the field checks refuse keeps its message.
// Each throws validation_error with a fixed text.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/RequestChecks.h"

// The most voxels a dose or patient grid may hold: linear voxel indices are 32-bit in results
// and in the spot-dose file.
constexpr long long MAXIMUM_GRID_VOXELS = 2147483647LL;

bool isFiniteNumber(double value);

void checkGridLimits(const contract::UniformPointGrid& grid);
void checkPatientLimits(const contract::PatientMaterialModel& model);
void checkMachineLimits(const contract::ProtonTreatmentMachine& machine);
void checkControlPointLimits(const contract::ControlPoint& controlPoint, ControlPointUse use);
void checkSettingsLimits(const contract::ProtonPencilBeamSettings& settings);
void checkBraggPeakPositionLimits(const contract::Point& position);
