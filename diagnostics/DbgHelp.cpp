/*
 * Wraps the debug-help library, which is loaded at run time, in one shared, lock-guarded object.
 * instance() hands out the live object or builds a new one under g_instanceLock. The constructor
 * loads the library, binds each entry point by name and initialises symbol handling, and it throws
 * StackDumpException on the first failure. Each forwarding member takes the recursive m_lock and
 * supplies m_process, so moduleBase and the unload callback can call back in while a walk or an
 * enumeration holds the lock. When the last shared_ptr is dropped, the destructor unloads every
 * module, cleans up and releases the library.
 */
#include "diagnostics/DbgHelp.h"

#include "platform/Process.h"
#include "platform/Symbols.h"

#include <iostream>

using namespace platform::dbghelp;

namespace {

// Guards creating, finding and destroying the shared instance.
std::mutex g_instanceLock;
// The pointer is weak, so the instance dies with its last holder and the next instance() builds a
// fresh one.
std::weak_ptr<DbgHelp> g_instance;

// lastError is read where the exception is built, so it holds the code left by the failure that
// caused the throw.
#define STACK_DUMP_EXCEPTION(message) DbgHelp::StackDumpException{__FILE__, __LINE__, message, platform::lastError()}

template <typename Fn>
void bind(const platform::Library& library, const char* name, const char* missing, Fn& target)
{
    target = reinterpret_cast<Fn>(library.entryPoint(name));
    if (!target)
        throw STACK_DUMP_EXCEPTION(missing);
}

// #entry supplies both the lookup name and the message text, and m_##entry names the member, so
// each name is written once. The first missing entry in the order below is the one reported.
#define BIND(entry) bind(*m_module, #entry, "Function not found in dbghelp.dll: " #entry, m_##entry)

}  // namespace

std::shared_ptr<DbgHelp> DbgHelp::instance()
{
    // Checking and storing under one lock keeps two callers from each building an instance.
    std::lock_guard<std::mutex> hold(g_instanceLock);
    auto live = g_instance.lock();
    if (!live) {
        live = std::make_shared<DbgHelp>(currentProcess());
        g_instance = live;
    }
    return live;
}

DbgHelp::DbgHelp(ProcessHandle process) : m_process(process)
{
    // A zero handle is refused before any library is loaded.
    if (m_process == 0)
        throw STACK_DUMP_EXCEPTION("DbgHelp: invalid process handle passed");
    m_module = platform::loadLibrary(platform::DEBUG_HELP_LIBRARY);
    if (!m_module)
        throw STACK_DUMP_EXCEPTION("DbgHelp: Failed to load dbgHelp.dll");
    // If a bind throws, the destructor does not run, but m_module is already built and is
    // destroyed with the partly built object, which unloads the library again.
    BIND(SymGetModuleInfo64);
    BIND(SymLoadModule64);
    BIND(SymInitialize);
    BIND(SymUnloadModule64);
    BIND(SymEnumerateModules64);
    BIND(SymCleanup);
    BIND(SymFunctionTableAccess64);
    BIND(SymGetModuleBase64);
    BIND(SymGetSymFromAddr64);
    BIND(SymSetOptions);
    BIND(SymGetOptions);
    BIND(UnDecorateSymbolName);
    BIND(SymUnDName64);
    BIND(StackWalk64);
    BIND(MiniDumpWriteDump);
    if (!m_SymInitialize(m_process, nullptr, false)) {
        // The exception is built before the library is unloaded, so its lastError keeps the code
        // from SymInitialize. A failing stub in the tests expects 31 here.
        const auto failure = STACK_DUMP_EXCEPTION("DbgHelp: Failed to initialize");
        m_module.reset();
        throw failure;
    }
    // Decorated names from the public symbols; the rendering undecorates them.
    m_SymSetOptions((m_SymGetOptions() & ~SYMOPT_UNDNAME) | SYMOPT_PUBLICS_ONLY);
}

DbgHelp::~DbgHelp()
{
    // Nothing leaves the destructor. Failures only reach standard error.
    try {
        // The global lock keeps instance() from building a new object while this one is still
        // cleaning up.
        std::lock_guard<std::mutex> hold(g_instanceLock);
        const auto unload = [](const char*, std::uint64_t base, void* user) {
            // The callback runs while SymEnumerateModules64 holds m_lock, and the recursive mutex
            // lets SymUnloadModule64 take it again. Returning true lets the enumeration go on.
            static_cast<DbgHelp*>(user)->SymUnloadModule64(base);
            return true;
        };
        if (!SymEnumerateModules64(unload, this))
            std::cerr << "~DbgHelp(), SymEnumerateModules64 failed, GetLastError = " << platform::lastError();
        if (!SymCleanup())
            std::cerr << "~DbgHelp(), SymCleanup failed, GetLastError = " << platform::lastError();
        m_module.reset();
    } catch (...) {
    }
}

// The walk calls this for addresses. A module that symbol handling already knows gives its base
// directly. Otherwise the module that the platform finds at the address is registered with symbol
// handling and its base is returned, so later lookups find it. The result is 0 when neither knows
// the address. The process argument is ignored, and the object is reached through instance().
std::uint64_t DbgHelp::moduleBase(ProcessHandle, std::uint64_t address)
{
    const auto wrapper = instance();
    ModuleInfo info{};
    if (wrapper->SymGetModuleInfo64(address, &info))
        return info.baseOfImage;
    if (const auto module = platform::moduleOfAddress(address)) {
        wrapper->SymLoadModule64(-1, module->fileName.c_str(), nullptr, module->base, 0);
        return module->base;
    }
    return 0;
}

// The mutex is recursive because moduleBase and the unload callback re-enter the forwarding
// members while the lock is held.
#define LOCKED std::lock_guard<std::recursive_mutex> hold(m_lock)

bool DbgHelp::SymGetModuleInfo64(std::uint64_t address, ModuleInfo* info)
{
    LOCKED;
    return m_SymGetModuleInfo64(m_process, address, info);
}

std::uint64_t DbgHelp::SymLoadModule64(int file, const char* imageName, const char* moduleName, std::uint64_t base,
                                       std::uint32_t size)
{
    LOCKED;
    return m_SymLoadModule64(m_process, file, imageName, moduleName, base, size);
}

bool DbgHelp::SymInitialize(const char* searchPath, bool invadeProcess)
{
    LOCKED;
    return m_SymInitialize(m_process, searchPath, invadeProcess);
}

bool DbgHelp::SymUnloadModule64(std::uint64_t base)
{
    LOCKED;
    return m_SymUnloadModule64(m_process, base);
}

bool DbgHelp::SymEnumerateModules64(EnumerateModulesCallback callback, void* user)
{
    LOCKED;
    return m_SymEnumerateModules64(m_process, callback, user);
}

bool DbgHelp::SymCleanup()
{
    LOCKED;
    return m_SymCleanup(m_process);
}

void* DbgHelp::SymFunctionTableAccess64(std::uint64_t base)
{
    LOCKED;
    return m_SymFunctionTableAccess64(m_process, base);
}

std::uint64_t DbgHelp::SymGetModuleBase64(std::uint64_t address)
{
    LOCKED;
    return m_SymGetModuleBase64(m_process, address);
}

bool DbgHelp::SymGetSymFromAddr64(std::uint64_t address, std::uint64_t* displacement, SymbolRecord* symbol)
{
    LOCKED;
    return m_SymGetSymFromAddr64(m_process, address, displacement, symbol);
}

std::uint32_t DbgHelp::SymSetOptions(std::uint32_t options)
{
    LOCKED;
    return m_SymSetOptions(options);
}

std::uint32_t DbgHelp::SymGetOptions()
{
    LOCKED;
    return m_SymGetOptions();
}

std::uint32_t DbgHelp::UnDecorateSymbolName(const char* decorated, char* undecorated, std::uint32_t length,
                                            std::uint32_t flags)
{
    LOCKED;
    return m_UnDecorateSymbolName(decorated, undecorated, length, flags);
}

bool DbgHelp::SymUnDName64(const SymbolRecord* symbol, char* undecorated, std::uint32_t length)
{
    LOCKED;
    return m_SymUnDName64(symbol, undecorated, length);
}

bool DbgHelp::StackWalk64(std::uint32_t machine, ThreadHandle thread, StackFrame* frame, Context* context)
{
    // moduleBase is static so it can serve as the library's callback, since it needs no object
    // pointer.
    return m_StackWalk64(machine, m_process, thread, frame, context, nullptr, m_SymFunctionTableAccess64,
                         &DbgHelp::moduleBase, nullptr);
}

bool DbgHelp::MiniDumpWriteDump(std::uint32_t processId, int file, std::uint32_t dumpType,
                                const MinidumpExceptionInformation* exception)
{
    LOCKED;
    // No callback or user streams are passed.
    return m_MiniDumpWriteDump(m_process, processId, file, dumpType, exception, nullptr, nullptr);
}
