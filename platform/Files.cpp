#include "platform/Files.h"

#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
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

}  // namespace platform
