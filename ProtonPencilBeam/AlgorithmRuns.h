#pragma once
// The request run that an algorithm name selects, with the validator, calculator, spot-dose
// algorithm, storer and converter it takes. The program's entry and the request fuzzer run
// requests through this one function.
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include <functional>
#include <memory>
#include <string>

// Makes the converter of a run: every calculator is given a new one.
using ConverterFactory = std::function<std::unique_ptr<IProtonPencilBeamConverter>()>;

// Runs the request of the algorithm name: reads requestFileName, validates, calculates and writes
// resultFileName (for spot doses also resultFileName + ".bin"). Returns the run's exit code; a name
// that matches none of the eight runs nothing and returns 0.
// The program runs every request with a ProtonPencilBeamConverter.
int runAlgorithm(const std::string& algorithm, const std::string& requestFileName, const std::string& resultFileName);
int runAlgorithm(const std::string& algorithm, const std::string& requestFileName, const std::string& resultFileName,
                 const ConverterFactory& newConverter);
