#pragma once
// Death-test children of these programs log through the process-wide registry: INFO and above,
// without time stamps, into "diagnostics.log" in the folder the parent shared.
#include "logging/tests/TestFiles.h"
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace childprocess {

inline const char* const LOG_FILE = "diagnostics.log";

// Each test program has a folder of its own; concurrent runs write the same text, atomically.
inline void useTestLoggerConfig()
{
    const std::string name = *platform::executableFolder() + "/logger.config";
    const std::string temporary = name + "." + std::to_string(::getpid());
    testfiles::writeFile(temporary, std::string("logger=info\nincludetime=off\nlogeventhandler=filelogeventhandler ") +
                                        LOG_FILE + "\n");
    std::rename(temporary.c_str(), name.c_str());
}

// In the child: the configuration, then the shared folder as the current directory.
inline void enter(const testfiles::TempDir& dir)
{
    useTestLoggerConfig();
    if (::chdir(dir.path().c_str()) != 0)
        std::abort();
}

inline std::vector<std::string> logLines(const testfiles::TempDir& dir)
{
    return testfiles::lines(testfiles::readFile(dir.path(LOG_FILE)));
}

inline std::vector<std::string> dumpFiles(const testfiles::TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".dmp")
            names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace childprocess
