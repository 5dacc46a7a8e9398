#pragma once
// Small helpers shared by the readers of the material data files.
#include "physics/JsonText.h"

#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

namespace physics {

// Opens path as text input when it names a regular file (platform::openRegularFile). Otherwise
// throws platform::FileError with failureText as its message, naming the path and the reason.
void openTextFile(const std::string& path, std::ifstream& stream, const std::string& failureText);

// Parses the rest of the opened file as JSON (readJson). A failed read throws platform::FileError
// with the stream's own text, naming the path and the system's reason; a syntax error throws
// platform::FileError with the JSON reader's text, naming the path, the line and the fault.
JsonNode readJsonFile(std::istream& file, const std::string& path);

// std::getline without the carriage return that files written on Windows leave at the end.
bool readLine(std::istream& in, std::string& line);

// Reads a count that must fit an unsigned 32-bit integer. A sign, a non-number or a value out of
// range fails instead of wrapping around as the stream's own unsigned read would.
bool readCount(std::istream& in, std::uint32_t& count);

// folder + "/" + name; no second separator when the folder already ends with one.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace physics
