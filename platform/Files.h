#pragma once
// Plain files addressed by descriptor.
#include <string>

namespace platform {

constexpr int INVALID_FILE = -1;

// Creates the file, replacing one of that name, for reading and writing; INVALID_FILE with
// lastError() set on failure.
int createFile(const std::string& name);
void closeFile(int file);

}  // namespace platform
