/*
 * Resolves a library name through whichever loader is in place. A ScopedLibraryLoader swaps its
 * loader into an atomic global and puts the previous one back when destroyed, so scopes must end
 * in reverse order. Without one, the system loader knows only DEBUG_HELP_LIBRARY, served as a
 * table of entry points; any other name fails with ERROR_MOD_NOT_FOUND.
 */
#include "platform/Library.h"

#include "platform/DebugHelp.h"
#include "platform/Process.h"

#include <atomic>

namespace platform {
namespace {

class SystemLibraryLoader : public LibraryLoader {
public:
    std::unique_ptr<Library> load(const std::string& name) const override
    {
        if (name == DEBUG_HELP_LIBRARY)
            return std::make_unique<EntryPointLibrary>(debugHelpEntryPoints());
        setLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
};

// Read without a lock: the crash filter loads libraries from a signal handler.
std::atomic<const LibraryLoader*> g_loader{nullptr};

}  // namespace

EntryPointLibrary::EntryPointLibrary(std::map<std::string, EntryPoint> entries) : m_entries(std::move(entries)) {}

EntryPoint EntryPointLibrary::entryPoint(const std::string& name) const
{
    const auto found = m_entries.find(name);
    // A name mapped to a null entry point counts as missing, with the same error as an absent
    // name.
    if (found == m_entries.end() || !found->second) {
        setLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return found->second;
}

const LibraryLoader& systemLibraryLoader()
{
    static const SystemLibraryLoader loader;
    return loader;
}

std::unique_ptr<Library> loadLibrary(const std::string& name)
{
    const LibraryLoader* loader = g_loader.load();
    // The loader is read once, so a scope ending meanwhile cannot switch loaders mid-call.
    return (loader ? *loader : systemLibraryLoader()).load(name);
}

ScopedLibraryLoader::ScopedLibraryLoader(const LibraryLoader& loader) : m_previous(g_loader.exchange(&loader)) {}

ScopedLibraryLoader::~ScopedLibraryLoader() { g_loader.store(m_previous); }

}  // namespace platform
