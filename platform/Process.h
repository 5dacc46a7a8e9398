#pragma once
// Facts about the running process: its executable, its identifiers, the local time, and the
// thread's last error code of a failed platform call.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The full path of the running executable, or nothing when it cannot be had.
std::optional<std::string> executablePath();

// The folder of the running executable (no trailing separator), or nothing.
std::optional<std::string> executableFolder();

std::uint32_t processId();
std::uint64_t threadId();

struct LocalTime {
    int year;
    int month;   // 1-12
    int day;     // 1-31
    int hour;
    int minute;
    int second;
};

// The current local time at one-second resolution.
LocalTime localTime();

// The error code of the calling thread's last failed platform call (an errno value or one of the
// codes below); 0 when none was recorded.
std::uint32_t lastError();
void setLastError(std::uint32_t code);

// Codes of failures that have no errno of their own.
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr std::uint32_t ERROR_INVALID_ADDRESS = 487;

}  // namespace platform
