#pragma once
// Libraries loaded at run time by name, and their entry points looked up by name.
//
// On this platform the debugging library "dbghelp.dll" is built in (DebugHelp.h): the system
// loader finds it by that plain name only, as a search would, and finds no file by a path. Tests
// put another loader in place to produce a missing library or a missing entry point.
#include <map>
#include <memory>
#include <string>

namespace platform {

// Any entry point; callers cast it back to its own type.
using EntryPoint = void (*)();

class Library {
public:
    virtual ~Library() = default;  // frees the library
    // The named entry point, or null with lastError() set.
    virtual EntryPoint entryPoint(const std::string& name) const = 0;
};

class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;
    // The loaded library, or null with lastError() set.
    virtual std::unique_ptr<Library> load(const std::string& name) const = 0;
};

// A library made of a table of entry points.
class EntryPointLibrary : public Library {
public:
    explicit EntryPointLibrary(std::map<std::string, EntryPoint> entries);
    EntryPoint entryPoint(const std::string& name) const override;

private:
    std::map<std::string, EntryPoint> m_entries;
};

// Loads through the loader in place: the system's own unless a ScopedLibraryLoader is alive.
std::unique_ptr<Library> loadLibrary(const std::string& name);

const LibraryLoader& systemLibraryLoader();

// Puts a loader in place for its lifetime (tests).
class ScopedLibraryLoader {
public:
    explicit ScopedLibraryLoader(const LibraryLoader& loader);
    ~ScopedLibraryLoader();
    ScopedLibraryLoader(const ScopedLibraryLoader&) = delete;
    ScopedLibraryLoader& operator=(const ScopedLibraryLoader&) = delete;

private:
    const LibraryLoader* m_previous;
};

}  // namespace platform
