#pragma once
// A scratch folder for file fixtures, removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace physics {
namespace testing {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "physics-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("cannot create a temporary folder");
        m_path = buffer.data();
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }

    // Writes the file at the path relative to the folder, creating its parent folders.
    std::string write(const std::string& relativePath, const std::string& content) const
    {
        const std::filesystem::path file = std::filesystem::path(m_path) / relativePath;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::string m_path;
};

// The message of the exception that the call throws as E; a failed expectation when it throws
// nothing or something else.
template <typename E, typename F>
std::string thrownMessage(F&& call)
{
    try {
        call();
    } catch (const E& error) {
        return error.what();
    } catch (...) {
        return "<unexpected exception type>";
    }
    return "<no exception>";
}

}  // namespace testing
}  // namespace physics
