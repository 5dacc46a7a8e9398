/*
 * Creates a distinct folder per instance under the system temporary folder, named from the process
 * id and a counter bumped by each construction, and removes it with its contents on destruction.
 * makeFolder and writeFile build their paths through operator/ and return them as strings, and
 * readFile returns a file's whole content as bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

class TestFolder {
public:
    TestFolder()
    {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("ppb-frontend-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears anything left at the same path before creating it, such as a folder from an
        // earlier process that had the same id.
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TestFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

    std::string makeFolder(const std::string& name) const
    {
        std::filesystem::create_directories(m_path / name);
        return *this / name;
    }
    std::string writeFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(m_path / name, std::ios::binary) << content;
        return *this / name;
    }

private:
    std::filesystem::path m_path;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}
