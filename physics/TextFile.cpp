#include "physics/TextFile.h"

#include <filesystem>
#include <limits>
#include <system_error>

namespace physics {

bool openRegularFile(const std::string& path, std::ifstream& stream)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    stream.open(path);
    return stream.is_open();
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
