#pragma once
// The debugging library, loaded at run time, behind one lock per instance. One instance is shared
// by every call stack alive at the same time; it is created on demand and unloaded when the last
// holder lets go.
#include "platform/DebugHelp.h"
#include "platform/Library.h"

#include <cstdint>
#include <memory>
#include <mutex>

class DbgHelp {
public:
    // Thrown by value when the library cannot be made ready.
    struct StackDumpException {
        const char* file;
        int line;
        const char* message;
        std::uint32_t lastError;
    };

    // The live instance, or a new one for the current process.
    static std::shared_ptr<DbgHelp> instance();

    // Loads and initialises the library; throws StackDumpException.
    explicit DbgHelp(platform::dbghelp::ProcessHandle process);
    ~DbgHelp();
    DbgHelp(const DbgHelp&) = delete;
    DbgHelp& operator=(const DbgHelp&) = delete;

    // Taken by every forwarding member; a walk holds it throughout.
    std::recursive_mutex& lock() { return m_lock; }

    // One member per entry point, each under the lock, the process handle supplied.
    bool SymGetModuleInfo64(std::uint64_t address, platform::dbghelp::ModuleInfo* info);
    std::uint64_t SymLoadModule64(int file, const char* imageName, const char* moduleName, std::uint64_t base,
                                  std::uint32_t size);
    bool SymInitialize(const char* searchPath, bool invadeProcess);
    bool SymUnloadModule64(std::uint64_t base);
    bool SymEnumerateModules64(platform::dbghelp::EnumerateModulesCallback callback, void* user);
    bool SymCleanup();
    void* SymFunctionTableAccess64(std::uint64_t base);
    std::uint64_t SymGetModuleBase64(std::uint64_t address);
    bool SymGetSymFromAddr64(std::uint64_t address, std::uint64_t* displacement,
                             platform::dbghelp::SymbolRecord* symbol);
    std::uint32_t SymSetOptions(std::uint32_t options);
    std::uint32_t SymGetOptions();
    std::uint32_t UnDecorateSymbolName(const char* decorated, char* undecorated, std::uint32_t length,
                                       std::uint32_t flags);
    bool SymUnDName64(const platform::dbghelp::SymbolRecord* symbol, char* undecorated, std::uint32_t length);
    // Takes no lock: its caller, the walk, already holds it. Uses the library's own function-table
    // routine and the module-base callback that registers unknown modules.
    bool StackWalk64(std::uint32_t machine, platform::dbghelp::ThreadHandle thread,
                     platform::dbghelp::StackFrame* frame, platform::dbghelp::Context* context);
    bool MiniDumpWriteDump(std::uint32_t processId, int file, std::uint32_t dumpType,
                           const platform::dbghelp::MinidumpExceptionInformation* exception);

private:
    static std::uint64_t moduleBase(platform::dbghelp::ProcessHandle process, std::uint64_t address);

    platform::dbghelp::ProcessHandle m_process;
    std::unique_ptr<platform::Library> m_module;
    std::recursive_mutex m_lock;

    platform::dbghelp::SymGetModuleInfo64Fn m_SymGetModuleInfo64 = nullptr;
    platform::dbghelp::SymLoadModule64Fn m_SymLoadModule64 = nullptr;
    platform::dbghelp::SymInitializeFn m_SymInitialize = nullptr;
    platform::dbghelp::SymUnloadModule64Fn m_SymUnloadModule64 = nullptr;
    platform::dbghelp::SymEnumerateModules64Fn m_SymEnumerateModules64 = nullptr;
    platform::dbghelp::SymCleanupFn m_SymCleanup = nullptr;
    platform::dbghelp::SymFunctionTableAccess64Fn m_SymFunctionTableAccess64 = nullptr;
    platform::dbghelp::SymGetModuleBase64Fn m_SymGetModuleBase64 = nullptr;
    platform::dbghelp::SymGetSymFromAddr64Fn m_SymGetSymFromAddr64 = nullptr;
    platform::dbghelp::SymSetOptionsFn m_SymSetOptions = nullptr;
    platform::dbghelp::SymGetOptionsFn m_SymGetOptions = nullptr;
    platform::dbghelp::UnDecorateSymbolNameFn m_UnDecorateSymbolName = nullptr;
    platform::dbghelp::SymUnDName64Fn m_SymUnDName64 = nullptr;
    platform::dbghelp::StackWalk64Fn m_StackWalk64 = nullptr;
    platform::dbghelp::MiniDumpWriteDumpFn m_MiniDumpWriteDump = nullptr;
};
