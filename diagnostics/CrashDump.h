#pragma once
// The top-level filter for faults that nothing handles: it writes a crash report into the current
// directory, logs the outcome on "ExecutableLibrary" and lets the process end by its signal.
//
//   int main(int argc, char** argv) { installUnhandledExceptionFilter(); ... }
#include "platform/CrashSignals.h"
#include "platform/Process.h"

#include <optional>
#include <string>

// Installs unhandledExceptionFilter as the process-wide filter. Call it first thing in main.
void installUnhandledExceptionFilter();

long unhandledExceptionFilter(platform::ExceptionPointers* exception);

// Writes the report and logs; returns EXCEPTION_EXECUTE_HANDLER in every case.
long generateDumpFile(platform::ExceptionPointers* exception);

// "ProtonPencilBeam-<build stamp, blanks as '-', no ':'>-YYYYMMDD-hhmmss.dmp"; none when the name
// does not fit 259 characters.
std::optional<std::string> dumpFileName(const std::string& buildStamp, const platform::LocalTime& time);

// The build's time stamp in the form "Thu Nov 16 16:52:36 2017", from the compiler's date
// ("Nov 16 2017") and time ("16:52:36").
std::string buildStampOf(const std::string& date, const std::string& time);
std::string buildStamp();
