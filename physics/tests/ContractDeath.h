#pragma once
// The contract death tests' helper is shared by every subsystem's tests.
#include "diagnostics/tests/ContractDeath.h"
