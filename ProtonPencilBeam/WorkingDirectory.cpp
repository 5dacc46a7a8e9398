/*
 * Thin wrappers over POSIX stat and chdir that report failure as false instead of throwing.
 */
#include "ProtonPencilBeam/WorkingDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

bool directoryExist(const std::string& path)
{
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

bool setCurrentDirectory(const std::string& path)
{
    return ::chdir(path.c_str()) == 0;
}
