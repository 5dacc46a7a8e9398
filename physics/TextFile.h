#pragma once
// Small helpers shared by the readers of the material data files.
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

namespace physics {

// Opens path as text input when it names a regular file. A directory would open on Linux and
// then fail on the first read, which reports the wrong fault, so it is refused here.
bool openRegularFile(const std::string& path, std::ifstream& stream);

// std::getline without the carriage return that files written on Windows leave at the end.
bool readLine(std::istream& in, std::string& line);

// Reads a count that must fit an unsigned 32-bit integer. A sign, a non-number or a value out of
// range fails instead of wrapping around as the stream's own unsigned read would.
bool readCount(std::istream& in, std::uint32_t& count);

// folder + "/" + name; no second separator when the folder already ends with one.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace physics
