#include "platform/Files.h"

#include "platform/EscapedText.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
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

// A file of the program's own is not written into a file that is also elsewhere, through a link
// or under another name: the name goes, and a new file takes its place. -1 with errno set.
int replaceByNewFile(const std::string& name)
{
    if (::unlink(name.c_str()) != 0)
        return -1;
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

int createFile(const std::string& name)
{
    // Not truncated at the open: a file with other names must keep its bytes for them.
    int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0 && errno == ELOOP) {
        // A link to a pipe or a device is written through, as the pipe's or the device's own name
        // would be.
        file = leadsToRegularFileOrNowhere(name) ? replaceByNewFile(name) : ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    } else if (file >= 0) {
        struct stat attributes {};
        if (::fstat(file, &attributes) != 0) {
            const int error = errno;
            ::close(file);
            errno = error;
            file = -1;
        } else if (S_ISREG(attributes.st_mode) && attributes.st_nlink > 1) {
            ::close(file);
            file = replaceByNewFile(name);
        } else if (S_ISREG(attributes.st_mode) && !truncateFile(file, 0)) {
            ::close(file);
            return INVALID_FILE;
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

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

namespace {

std::mutex g_folderSyncObserverLock;
std::function<int(const std::string&)> g_folderSyncObserver;

}  // namespace

void observeFolderSyncs(std::function<int(const std::string& folder)> observer)
{
    const std::lock_guard<std::mutex> lock(g_folderSyncObserverLock);
    g_folderSyncObserver = std::move(observer);
}

bool syncFolderOf(const std::string& path)
{
    const std::string folder = folderOf(path);
    std::function<int(const std::string&)> observer;
    {
        const std::lock_guard<std::mutex> lock(g_folderSyncObserverLock);
        observer = g_folderSyncObserver;
    }
    const int injected = observer ? observer(folder) : 0;
    if (injected != 0) {
        setLastError(static_cast<std::uint32_t>(injected));
        return false;
    }
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        setLastError(static_cast<std::uint32_t>(errno));
        return false;
    }
    const bool synced = ::fsync(descriptor) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(descriptor);
    if (!synced)
        setLastError(static_cast<std::uint32_t>(error));
    return synced;
}

std::string descriptorPath(int file)
{
    return "/proc/self/fd/" + std::to_string(file);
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

std::string fileFailureText(const std::string& action, const std::string& path, const LogText& reason)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::absolute(path, error);
    const std::string tried = error ? std::string("cannot be resolved: ") + error.message()
                                    : resolved.lexically_normal().string();
    return escapedText(action) + " " + quotedText(path) + " (" + quoteEscapedText(tried) + "): " + reason.text;
}

std::string fileFailureText(const std::string& action, const std::string& path, const std::string& reason)
{
    return fileFailureText(action, path, LogText{escapedText(reason)});
}

std::string fileFailureText(const std::string& action, const std::string& path, int errorNumber)
{
    return fileFailureText(action, path, errorText(errorNumber));
}

namespace {

// Why a file of these attributes is not opened as a regular one; empty when it is one.
std::string notRegularReason(const struct stat& attributes)
{
    if (S_ISDIR(attributes.st_mode))
        return errorText(EISDIR);
    return S_ISREG(attributes.st_mode) ? std::string() : "not a regular file";
}

}  // namespace

bool openRegularFile(const std::string& path, std::ifstream& stream, std::ios::openmode mode, std::string& reason)
{
    // Looked at before it is opened, so that a device is refused without the effects of an open.
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0) {
        reason = errorText(errno);
        return false;
    }
    std::string refusal = notRegularReason(attributes);
    if (!refusal.empty()) {
        reason = refusal;
        return false;
    }
    // What the path names may change before the open: a pipe opened for reading would wait for a
    // writer. Opened without waiting, the file is checked again through its descriptor.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        reason = errorText(errno);
        return false;
    }
    refusal = ::fstat(file, &attributes) == 0 ? notRegularReason(attributes) : errorText(errno);
    if (refusal.empty()) {
        // The stream opens the file checked, not what the path may name by now.
        errno = 0;
        stream.open(descriptorPath(file), mode | std::ios::in);
        if (!stream.is_open()) {
            stream.clear();
            errno = 0;
            stream.open(path, mode | std::ios::in);
        }
        if (!stream.is_open())
            refusal = errno != 0 ? errorText(errno) : "cannot be opened";
    }
    ::close(file);
    if (refusal.empty())
        return true;
    reason = refusal;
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
