#pragma once
// Plain files addressed by descriptor.
#include <cstddef>
#include <string>

namespace platform {

constexpr int INVALID_FILE = -1;

// Creates the file for writing, replacing one of that name; a new file gets the permissions the
// umask leaves, like any newly made file. INVALID_FILE with lastError() set on failure.
int createFile(const std::string& name);
// Writes all the bytes, however many calls that takes; false with lastError() set on failure.
bool writeFile(int file, const void* bytes, std::size_t count);
// Returns once the file's data have reached the storage device; false with lastError() set on
// failure (a device that keeps nothing, such as /dev/null, cannot sync).
bool syncFile(int file);
// False with lastError() set when the system reported an error; the descriptor is released all
// the same. INVALID_FILE is left alone.
bool closeFile(int file);

// True when the path's attributes can be read and name a directory; any failure counts as missing.
bool directoryExist(const std::string& path);

// Makes the directory the process's current directory; false when that fails.
bool setCurrentDirectory(const std::string& path);

}  // namespace platform
