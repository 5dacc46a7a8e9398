#pragma once
// The generated contract messages under one short namespace name. Include this header before any
// diagnostics header: protobuf's own headers use the identifier Check, which the contract-check
// macros would rewrite.
#include "HalvornContracts.pb.h"

namespace contract = Tavmir::Halvorn::Contract::DataContractsNative;
