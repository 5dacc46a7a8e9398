#pragma once
// Plain files addressed by descriptor.
#include "platform/EscapedText.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

constexpr int INVALID_FILE = -1;

// Creates the file for writing, replacing one of that name: a regular file is truncated, a pipe or
// a device is opened as it is (a pipe once a reader has opened it). A symbolic link is followed
// only to a pipe or a device; a link to a regular file, or to nothing, is itself replaced by a new
// file, and so is a regular file that has other names besides (a hard link), so that the file is
// written where its name stands, never into a file that is also elsewhere. A new file gets the
// permissions the umask leaves, like any newly made file. INVALID_FILE with lastError() set on
// failure.
int createFile(const std::string& name);
// Writes all the bytes, however many calls that takes; false with lastError() set on failure. A
// pipe whose reader has gone fails the write with EPIPE once SIGPIPE is ignored (StopSignals.h);
// until then the signal ends the process.
bool writeFile(int file, const void* bytes, std::size_t count);
// Writes all the bytes at the offset, leaving the file position alone, so that several threads may
// write their own parts of one file at once; false with lastError() set on failure. Only for files
// that can seek (see isRegularFile).
bool writeFileAt(int file, std::uint64_t offset, const void* bytes, std::size_t count);
// True when the descriptor is open on a regular file: not a pipe, a socket or a device.
bool isRegularFile(int file);
// Cuts the file to the length; false with lastError() set on failure.
bool truncateFile(int file, std::uint64_t length);
// Returns once the file's data (not necessarily all of its attributes) have reached the storage
// device; false with lastError() set on failure.
bool syncFileData(int file);
// Returns once the file's data have reached the storage device; false with lastError() set on
// failure (a device that keeps nothing, such as /dev/null, cannot sync).
bool syncFile(int file);
// The folder that holds path: "." for a bare name.
std::string folderOf(const std::string& path);
// Returns once the entries of the folder that holds path (the names made, renamed or removed in
// it) have reached the storage device, so that a name survives a power loss as the data of a
// synced file do; false with lastError() set on failure. The folder must be readable to be synced.
// A file system that cannot sync a folder (it refuses with EINVAL) keeps its names its own way:
// that counts as done.
bool syncFolderOf(const std::string& path);
// The action a log line names when syncFolderOf fails, before the file's path (fileFailureText).
inline constexpr char FOLDER_SYNC_FAILURE[] = "Could not sync the folder of file";
// For tests: every syncFolderOf first calls the observer with the folder; an error number it
// returns fails the sync with that error, as the system would, and 0 lets the sync go on. An empty
// observer restores plain syncs.
void observeFolderSyncs(std::function<int(const std::string& folder)> observer);
// The name under which /proc shows the open file: opening it opens that very file, whatever its
// path names by then. Only where /proc is mounted.
std::string descriptorPath(int file);
// False with lastError() set when the system reported an error; the descriptor is released all
// the same. INVALID_FILE is left alone.
bool closeFile(int file);

// True when the path's attributes can be read and name a directory; any failure counts as missing.
bool directoryExist(const std::string& path);

// Makes the directory the process's current directory; false when that fails.
bool setCurrentDirectory(const std::string& path);

// The system's own words for an errno value ("No space left on device").
std::string errorText(int errorNumber);

// A file failure as a log line names it, so that a caller can tell a path given relative to the
// wrong folder from a missing file: "<action> '<path>' (<path resolved against the current
// directory>): <reason>", e.g. "Could not open file 'p.cmi' (/run/7/p.cmi): No such file or
// directory". The path is shown as given; the resolved one is lexical (no link is followed). The
// path comes from a request or a data file, and the reason may quote it: the text is ready for the
// log line, the path quotedText (a quote in it cannot end the value early and make the rest read
// as another path tried), the resolved path quoteEscapedText and the reason escapedText.
std::string fileFailureText(const std::string& action, const std::string& path, const std::string& reason);
// The same with a reason that is ready for the log line already (it quotes a value of its own).
std::string fileFailureText(const std::string& action, const std::string& path, const LogText& reason);
std::string fileFailureText(const std::string& action, const std::string& path, int errorNumber);

// Opens path for reading when it names a regular file: a directory would open on Linux and then
// fail on the first read, which reports the wrong fault. Otherwise false, with reason set to the
// system's words ("No such file or directory", "Is a directory", "Permission denied", "Too many
// levels of symbolic links"), or "not a regular file" for a device or a pipe. The file is opened
// without waiting and checked through its descriptor before the stream opens it, so that a pipe
// put in its place meanwhile is refused, not waited on (without /proc the stream opens the path
// again, and a pipe put there in that instant would still be waited on).
bool openRegularFile(const std::string& path, std::ifstream& stream, std::ios::openmode mode, std::string& reason);

// The part of a failure that names the file behind it as fileFailureText does, for the ERROR line
// that goes before the failure's FATAL line. The exception's what() stays the failure's own text,
// the one its FATAL line reports.
class FileFailure {
public:
    const std::string& fileFailure() const noexcept { return *m_fileFailure; }

protected:
    explicit FileFailure(const std::string& fileFailure);
    virtual ~FileFailure() = default;
    FileFailure(const FileFailure&) = default;
    FileFailure& operator=(const FileFailure&) = default;

private:
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> m_fileFailure;
};

// A failure whose cause is a file that could not be opened, read or written.
class FileError : public std::runtime_error, public FileFailure {
public:
    FileError(const std::string& what, const std::string& fileFailure);
};

// A failure of the type Error whose cause is what a file holds or what a path names (a malformed
// table, a location that is no folder): thrown as an Error with the same text, so that its FATAL
// line stays what it was, and naming the file besides.
template <typename Error>
class FileFault : public Error, public FileFailure {
public:
    FileFault(const Error& error, const std::string& fileFailure) : Error(error), FileFailure(fileFailure) {}
};

}  // namespace platform
