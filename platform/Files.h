#pragma once
// Plain files addressed by descriptor.
#include <string>

namespace platform {

constexpr int INVALID_FILE = -1;

// Creates the file, replacing one of that name, for reading and writing; INVALID_FILE with
// lastError() set on failure.
int createFile(const std::string& name);
void closeFile(int file);

// True when the path's attributes can be read and name a directory; any failure counts as missing.
bool directoryExist(const std::string& path);

// Makes the directory the process's current directory; false when that fails.
bool setCurrentDirectory(const std::string& path);

}  // namespace platform
