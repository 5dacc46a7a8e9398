#pragma once
// The folders synced while an object of this lives, seen through the platform's observer
// (platform::observeFolderSyncs); after failWith(error) each sync fails with that error instead.
// The observer goes with the object, so that the next test syncs for real.
#include "platform/Files.h"

#include <mutex>
#include <string>
#include <vector>

class FolderSyncs {
public:
    FolderSyncs()
    {
        platform::observeFolderSyncs([this](const std::string& folder) {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_folders.push_back(folder);
            return m_failure;
        });
    }
    ~FolderSyncs() { platform::observeFolderSyncs(nullptr); }
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    void failWith(int error)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_failure = error;
    }
    std::vector<std::string> folders() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_folders;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_folders;
    int m_failure = 0;
};
