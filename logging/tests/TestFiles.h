#pragma once
// Scratch folders and whole-file reads for tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

namespace testfiles {

class TempDir {
public:
    // Lower-case only, so the folder survives the lower-casing of "logger.config" lines. In the
    // child process of a death test, the folder that the parent shared (shareWithDeathTests).
    TempDir()
    {
        if (const char* shared = std::getenv(SHARED_VARIABLE); shared && !GTEST_FLAG_GET(internal_run_death_test).empty()) {
            m_path = shared;
            m_owned = false;
            return;
        }
        static int counter = 0;
        const auto base = std::filesystem::temp_directory_path();
        do
            m_path = (base / ("ppb-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter))).string();
        while (!std::filesystem::create_directory(m_path));
    }
    ~TempDir()
    {
        if (!m_owned)
            return;
        // A later test's death-test child must not take this folder, gone by then, for its own.
        if (const char* shared = std::getenv(SHARED_VARIABLE); shared && m_path == shared)
            ::unsetenv(SHARED_VARIABLE);
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

    // Call in the test body before the death statement.
    void shareWithDeathTests() const { ::setenv(SHARED_VARIABLE, m_path.c_str(), 1); }

private:
    static constexpr const char* SHARED_VARIABLE = "PPB_TEST_SHARED_FOLDER";
    std::string m_path;
    bool m_owned = true;
};

inline std::string readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& name, const std::string& text)
{
    std::ofstream(name, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

}  // namespace testfiles
