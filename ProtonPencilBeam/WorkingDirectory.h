#pragma once
// The two file-system operations of the command line: they report, never throw.
#include <string>

// True when the path's attributes can be read and name a directory; any failure counts as missing.
bool directoryExist(const std::string& path);

// Makes the directory the process's current directory; false when that fails.
bool setCurrentDirectory(const std::string& path);
