#include "physics/TextFile.h"

#include "platform/Files.h"

#include <boost/property_tree/json_parser/error.hpp>

#include <limits>

namespace physics {

void openTextFile(const std::string& path, std::ifstream& stream, const std::string& failureText)
{
    std::string reason;
    if (!platform::openRegularFile(path, stream, std::ios::in, reason))
        throw platform::FileError(failureText, platform::fileFailureText("Could not open file", path, reason));
}

JsonNode readJsonFile(std::istream& file, const std::string& path)
{
    // A failed read must not pass for the end of the text: the stream hands the system's error on.
    file.exceptions(std::ios::badbit);
    try {
        return readJson(file);
    } catch (const std::ios_base::failure& error) {
        throw platform::FileError(error.what(),
                                  platform::fileFailureText("Could not read file", path, error.code().message()));
    } catch (const boost::property_tree::json_parser::json_parser_error& error) {
        // The parser's own text names no file ("<unspecified file>(1): expected key string"): it
        // stays the failure's text, and the file is named beside it.
        throw platform::FileError(
            error.what(), platform::fileFailureText("Could not read file", path,
                                                    "malformed JSON at line " + std::to_string(error.line()) + ": " +
                                                        error.message()));
    }
}

bool readLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool readCount(std::istream& in, std::uint32_t& count)
{
    long long value = -1;
    if (!(in >> value) || value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return false;
    count = static_cast<std::uint32_t>(value);
    return true;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

}  // namespace physics
