#include "platform/Files.h"

#include "platform/EscapedText.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// True when the path, links followed, names a regular file or nothing at all.
bool leadsToRegularFileOrNowhere(const std::string& path)
{
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) != 0 || S_ISREG(attributes.st_mode);
}

}  // namespace

int createFile(const std::string& name)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int file = ::open(name.c_str(), flags | O_NOFOLLOW, 0666);
    if (file < 0 && errno == ELOOP) {
        if (!leadsToRegularFileOrNowhere(name)) {
            // Through a link to a pipe or a device, as through its own name.
            file = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        } else if (::unlink(name.c_str()) == 0) {
            // A file of the program's own is not written through a link into another folder's
            // file: the link goes, and a new file takes its place.
            file = ::open(name.c_str(), flags | O_EXCL | O_NOFOLLOW, 0666);
        }
    }
    if (file < 0) {
        setLastError(static_cast<std::uint32_t>(errno));
        return INVALID_FILE;
    }
    return file;
}

namespace {

// Hands all the bytes to writeSome(next, count), a system call that takes some of them, however
// many calls that takes; false with lastError() set on failure.
template <typename WriteSome>
bool writeWhole(const void* bytes, std::size_t count, WriteSome writeSome)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = writeSome(next, count);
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

}  // namespace

bool writeFile(int file, const void* bytes, std::size_t count)
{
    return writeWhole(bytes, count, [file](const char* next, std::size_t left) { return ::write(file, next, left); });
}

bool writeFileAt(int file, std::uint64_t offset, const void* bytes, std::size_t count)
{
    return writeWhole(bytes, count, [file, &offset](const char* next, std::size_t left) {
        const ssize_t written = ::pwrite(file, next, left, static_cast<off_t>(offset));
        if (written > 0)
            offset += static_cast<std::uint64_t>(written);
        return written;
    });
}

bool isRegularFile(int file)
{
    struct stat attributes {};
    return ::fstat(file, &attributes) == 0 && S_ISREG(attributes.st_mode);
}

bool truncateFile(int file, std::uint64_t length)
{
    while (::ftruncate(file, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            setLastError(static_cast<std::uint32_t>(errno));
            return false;
        }
    }
    return true;
}

bool syncFileData(int file)
{
    if (::fdatasync(file) == 0)
        return true;
    setLastError(static_cast<std::uint32_t>(errno));
    return false;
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

std::string errorText(int errorNumber)
{
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string fileFailureText(const std::string& action, const std::string& path, const std::string& reason)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::absolute(path, error);
    const std::string tried = error ? std::string("cannot be resolved: ") + error.message()
                                    : resolved.lexically_normal().string();
    return escapedText(action + " '" + path + "' (" + tried + "): " + reason);
}

std::string fileFailureText(const std::string& action, const std::string& path, int errorNumber)
{
    return fileFailureText(action, path, errorText(errorNumber));
}

bool openRegularFile(const std::string& path, std::ifstream& stream, std::ios::openmode mode, std::string& reason)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        reason = error.message();
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        reason = errorText(EISDIR);
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        reason = "not a regular file";
        return false;
    }
    errno = 0;
    stream.open(path, mode | std::ios::in);
    if (stream.is_open())
        return true;
    reason = errno != 0 ? errorText(errno) : "cannot be opened";
    return false;
}

FileFailure::FileFailure(const std::string& fileFailure)
    : m_fileFailure(std::make_shared<const std::string>(fileFailure))
{
}

FileError::FileError(const std::string& what, const std::string& fileFailure)
    : std::runtime_error(what), FileFailure(fileFailure)
{
}

}  // namespace platform
