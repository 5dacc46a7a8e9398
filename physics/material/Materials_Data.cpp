#include "physics/material/Materials_Data.h"

#include "physics/TextFile.h"
#include "platform/Files.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace Materials_Data {
namespace {

// The list's own failure text, naming the file besides.
[[noreturn]] void throwMalformed(const std::string& path, const std::string& what)
{
    throw platform::FileError(what, platform::fileFailureText("Could not read file", path, what));
}

}  // namespace

std::vector<std::string> readMaterialList(const std::string& path)
{
    std::ifstream file;
    physics::openTextFile(path, file, "Materials_Data::readMaterialList cannot open file");

    std::uint32_t count = 0;
    if (!physics::readCount(file, count))
        throwMalformed(path, "Materials_Data::readMaterialList cannot read the number of materials");

    // The announced count only bounds the loop: a short list fails on its first missing name.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!(file >> name))
            throwMalformed(path, "Materials_Data::readMaterialList the file holds fewer names than it announces");
        // Each name becomes a file name inside "PencilBeam/"; a separator would lead elsewhere.
        if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            throwMalformed(path, "Materials_Data::readMaterialList invalid material name: " + name);
        names.push_back(name);
    }
    return names;
}

}  // namespace Materials_Data
