#pragma once
// A new file that gets its name only once it is complete, so that a run that ends before (stopped,
// killed, crashed, a power loss) leaves no file under a name in the folder.
//
// The file is made without a name in the folder of its path (O_TMPFILE). close() links it under a
// temporary name beside its path, ".NAME.XXXXXXXX", and rename() then gives it its path in one
// step, replacing what stood there (a symbolic link is replaced, not followed; a file that has other
// names keeps its bytes under those), and syncs the folder, so that the name survives a power loss
// as the file's data do once the writer has synced them (syncFile). Where the file
// system makes no unnamed files, the file has its temporary name from the start. A temporary name
// is removed on every failure, when the object goes without rename(), and by a forced stop
// (StopSignals.h); only a process killed outright while the file has it (from the start on such a
// file system, otherwise between close() and rename()), or a forced stop that comes while the
// system still makes or removes the name (a slow or hung file system) or that finds no thread to
// remove it on (a process limit reached), leaves it behind.
//
// A new file gets the permissions the umask leaves, like any newly made file.
#include "platform/Files.h"
#include "platform/StopSignals.h"

#include <string>

namespace platform {

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Makes the file for path, discarding one made before; false with lastError() set.
    bool create(const std::string& path);
    // The descriptor to write to; INVALID_FILE unless made and not yet closed.
    int descriptor() const { return m_file; }
    // Closes the file, giving it its temporary name first; false with lastError() set, and the
    // file discarded.
    bool close();
    // Gives the closed file its path and syncs the folder (syncFolderOf); false with lastError()
    // set. A failed rename discards the file. A folder that cannot be synced keeps the file under
    // its path, whole (folderSyncFailed): what stood there before is gone already, and taking the
    // name away again could take another writer's file that has come there since.
    bool rename();
    // True when the last rename() failed at the folder's sync, after the rename itself.
    bool folderSyncFailed() const { return m_folderSyncFailed; }
    // Closes the file and removes its temporary name; nothing to do once renamed.
    void discard();

    // The file's temporary name; empty while it has none.
    const std::string& temporaryPath() const { return m_temporaryPath; }

    // For tests: true makes every file as on a file system without unnamed files.
    static void makeNamedFilesOnly(bool namedOnly);
    // For tests: hook, unless null, runs before each system call that makes a temporary name (a
    // link or a create), where a slow file system would hold the call.
    static void beforeMakingANamedFile(void (*hook)());

private:
    std::string m_path;
    std::string m_temporaryPath;
    FileRemovedOnForcedStop m_removal;
    int m_file = INVALID_FILE;
    bool m_folderSyncFailed = false;
};

}  // namespace platform
