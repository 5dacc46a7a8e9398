#pragma once
// The loggers that more than one part of the program writes to.

// The logger of the driver, the request runner and the spot-dose file.
extern const char* const EXECUTABLE_LOGGER_NAME;
