#include "platform/PendingFile.h"

#include "platform/Process.h"
#include "platform/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

namespace platform {
namespace {

std::atomic<bool> g_namedFilesOnly{false};
std::atomic<void (*)()> g_beforeMakingANamedFile{nullptr};

// Names are tried until one is free: the random part only keeps the tries few.
std::mt19937 nameGenerator()
{
    try {
        std::random_device seed;
        return std::mt19937(seed());
    } catch (const std::exception&) {
        return std::mt19937(static_cast<std::mt19937::result_type>(
            std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    }
}

// Calls make(name) with new names beside path, ".NAME.XXXXXXXX", for as long as it fails with
// EEXIST; on success name holds the name made, which a forced stop removes until removal forgets
// it. False with errno set.
bool makeUnderTemporaryName(const std::string& path, const std::function<int(const std::string&)>& make,
                            std::string& name, FileRemovedOnForcedStop& removal)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int ATTEMPTS = 100;
    constexpr int SUFFIX_LENGTH = 8;
    // A shortened name keeps the temporary name within the file-name length limit wherever the
    // path's own name fits.
    constexpr std::size_t KEPT_NAME_LENGTH = 200;
    const std::filesystem::path target(path);
    const std::string prefix =
        (target.parent_path() / ("." + target.filename().string().substr(0, KEPT_NAME_LENGTH) + ".")).string();
    std::mt19937 generator = nameGenerator();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(LETTERS) - 2);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < SUFFIX_LENGTH; ++i)
            candidate += LETTERS[pick(generator)];
        int error = 0;
        if (removal.make(candidate, [&] {
                if (void (*const hook)() = g_beforeMakingANamedFile.load())
                    hook();
                const bool made = make(candidate) == 0;
                error = made ? 0 : errno;
                return made;
            })) {
            name = candidate;
            return true;
        }
        if (error != EEXIST) {
            // 0 when make was not even tried (a forced stop has begun): errno then says why.
            if (error != 0)
                errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// The errors of a file system, or a kernel, that makes no unnamed files.
bool unnamedFilesUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

PendingFile::~PendingFile()
{
    discard();
}

bool PendingFile::create(const std::string& path)
{
    discard();
    m_path = path;
    m_folderSyncFailed = false;
    if (!g_namedFilesOnly.load()) {
        const std::string folder = folderOf(path);
        m_file = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // The file is linked through its descriptor's entry in /proc, which must be there.
        if (m_file >= 0 && ::access(descriptorPath(m_file).c_str(), F_OK) == 0)
            return true;
        if (m_file < 0 && !unnamedFilesUnsupported(errno)) {
            setLastError(static_cast<std::uint32_t>(errno));
            return false;
        }
        closeFile(m_file);
        m_file = INVALID_FILE;
    }
    const bool made = makeUnderTemporaryName(
        path,
        [this](const std::string& name) {
            m_file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return m_file >= 0 ? 0 : -1;
        },
        m_temporaryPath, m_removal);
    if (!made) {
        setLastError(static_cast<std::uint32_t>(errno));
        m_file = INVALID_FILE;
    }
    return made;
}

bool PendingFile::close()
{
    if (m_file == INVALID_FILE) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (m_temporaryPath.empty()) {
        const std::string source = descriptorPath(m_file);
        if (!makeUnderTemporaryName(
                m_path,
                [&source](const std::string& name) {
                    return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
                },
                m_temporaryPath, m_removal)) {
            setLastError(static_cast<std::uint32_t>(errno));
            discard();
            return false;
        }
    }
    const int file = m_file;
    m_file = INVALID_FILE;
    if (!closeFile(file)) {
        const std::uint32_t error = lastError();
        discard();
        setLastError(error);
        return false;
    }
    return true;
}

bool PendingFile::rename()
{
    if (m_file != INVALID_FILE || m_temporaryPath.empty()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (std::rename(m_temporaryPath.c_str(), m_path.c_str()) != 0) {
        setLastError(static_cast<std::uint32_t>(errno));
        discard();
        return false;
    }
    m_removal.forget();
    m_temporaryPath.clear();
    if (!syncFolderOf(m_path)) {
        // A name that a power loss may take back is not promised: the caller learns of it now. The
        // file stays: it is whole, the one it replaced is gone already, and removing the name could
        // remove a file that another writer has put there since.
        const std::uint32_t error = lastError();
        m_folderSyncFailed = true;
        setLastError(error);
        return false;
    }
    return true;
}

void PendingFile::discard()
{
    closeFile(m_file);
    m_file = INVALID_FILE;
    if (!m_temporaryPath.empty()) {
        // Forgotten first: a forced stop must not unlink the name once this has, when it may
        // already be another file's.
        m_removal.forget();
        ::unlink(m_temporaryPath.c_str());
        m_temporaryPath.clear();
    }
}

void PendingFile::makeNamedFilesOnly(bool namedOnly)
{
    g_namedFilesOnly = namedOnly;
}

void PendingFile::beforeMakingANamedFile(void (*hook)())
{
    g_beforeMakingANamedFile = hook;
}

}  // namespace platform
