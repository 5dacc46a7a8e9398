#include "platform/Files.h"

#include "platform/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int createFile(const std::string& name)
{
    const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        setLastError(static_cast<std::uint32_t>(errno));
        return INVALID_FILE;
    }
    return file;
}

bool writeFile(int file, const void* bytes, std::size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(file, next, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes nothing of a non-empty block would be retried forever.
            setLastError(static_cast<std::uint32_t>(written < 0 ? errno : ENOSPC));
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool syncFile(int file)
{
    if (::fsync(file) == 0)
        return true;
    setLastError(static_cast<std::uint32_t>(errno));
    return false;
}

bool closeFile(int file)
{
    if (file == INVALID_FILE)
        return true;
    // Not retried on EINTR: the descriptor is gone either way, and may already be another file's.
    if (::close(file) == 0)
        return true;
    setLastError(static_cast<std::uint32_t>(errno));
    return false;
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
