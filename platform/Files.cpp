#include "platform/Files.h"

#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int createFile(const std::string& name)
{
    const int file = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        setLastError(static_cast<std::uint32_t>(errno));
        return INVALID_FILE;
    }
    return file;
}

void closeFile(int file)
{
    if (file >= 0)
        ::close(file);
}

bool directoryExist(const std::string& path)
{
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

bool setCurrentDirectory(const std::string& path)
{
    return ::chdir(path.c_str()) == 0;
}

}  // namespace platform
