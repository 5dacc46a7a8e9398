#pragma once
#include <string>

// Some platform headers define DEBUG or ERROR as macros; the level names must stay usable here.
#pragma push_macro("DEBUG")
#pragma push_macro("ERROR")
#undef DEBUG
#undef ERROR

namespace Tracelet {

enum LogLevel { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5, ASSERT = 6 };

// Indexed by level. A constant expression, so it is ready before any static initialiser that
// might log runs.
inline constexpr const char* LEVEL_NAMES[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "ASSERT"};

// The level's name; a value outside the levels is written as its number.
std::string levelName(int level);

}  // namespace Tracelet

#pragma pop_macro("ERROR")
#pragma pop_macro("DEBUG")
