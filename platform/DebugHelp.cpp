/*
 * Emulates a symbol-handler library on top of the process's own module and symbol lookups, and
 * exposes its functions by name through debugHelpEntryPoints. One mutex-guarded session holds the
 * initialized flag, the options and a map from module base to image path. The module and symbol
 * calls fail with ERROR_INVALID_HANDLE until SymInitialize has been given a nonzero process;
 * SymCleanup empties the map and makes them fail again. StackWalk64 replays, one frame per call, a
 * Context filled by captureContext. MiniDumpWriteDump writes a text crash report to a file
 * descriptor with plain write calls.
 */
#include "platform/DebugHelp.h"

#include "platform/Process.h"
#include "platform/Symbols.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace platform {
namespace dbghelp {
namespace {

// The symbol handler's state is one per process, as the library keeps it.
struct Session {
    // Guards every field; SymEnumerateModules64 and SymGetSymFromAddr64 release it before calling
    // out of the session.
    std::mutex lock;
    bool initialized = false;
    std::uint32_t options = SYMOPT_UNDNAME;
    // Filled only by SymLoadModule64 under the base it was given. An empty string stands for a
    // load without an image name, and SymGetModuleInfo64 then uses the file name that
    // moduleOfAddress reports.
    std::map<std::uint64_t, std::string> modules;  // base -> image
};

Session& session()
{
    // A function-local static, so it is built on the first call from any thread, and C++ makes
    // that construction thread-safe.
    static Session state;
    return state;
}

// Shared precondition of the module and symbol calls; the caller must already hold the session's
// lock.
bool ready(ProcessHandle process, const Session& state)
{
    if (process == 0 || !state.initialized) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// room counts the terminating zero and must be at least 1. For example, room 4 and text "abcdef"
// store "abc" and a zero.
void copyText(char* target, std::size_t room, const std::string& text)
{
    const std::size_t length = std::min(text.size(), room - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

std::string fileNameOf(const std::string& path)
{
    // "/usr/lib/libx.so" gives "libx.so"; a path without a slash comes back whole.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The address is first mapped to a module base, and that base must have been registered with
// SymLoadModule64. An address inside a loaded image that the session never registered fails with
// ERROR_MOD_NOT_FOUND.
bool SymGetModuleInfo64(ProcessHandle process, std::uint64_t address, ModuleInfo* info)
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!ready(process, state))
        return false;
    const auto module = moduleOfAddress(address);
    const auto known = module ? state.modules.find(module->base) : state.modules.end();
    if (known == state.modules.end()) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    const std::string image = known->second.empty() ? module->fileName : known->second;
    info->baseOfImage = known->first;
    copyText(info->imageName, sizeof info->imageName, image);
    copyText(info->moduleName, sizeof info->moduleName, fileNameOf(image));
    return true;
}

// Loading the same base again replaces its image name. The base itself serves as the result
// because 0 means failure.
std::uint64_t SymLoadModule64(ProcessHandle process, int, const char* imageName, const char*, std::uint64_t base,
                              std::uint32_t)
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!ready(process, state))
        return 0;
    // A zero base could not be told apart from the failure result, so it is refused.
    if (base == 0) {
        setLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    state.modules[base] = imageName ? imageName : "";
    return base;
}

// The search path and the invade flag are ignored. A second call leaves the registered modules in
// place.
bool SymInitialize(ProcessHandle process, const char*, bool)
{
    if (process == 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    state.initialized = true;
    return true;
}

bool SymUnloadModule64(ProcessHandle process, std::uint64_t base)
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!ready(process, state))
        return false;
    // erase returns how many keys were removed, so 0 means the base was never loaded.
    if (state.modules.erase(base) == 0) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    return true;
}

// Works on a copy of the map, so a callback that loads or unloads modules does not change this
// walk.
bool SymEnumerateModules64(ProcessHandle process, EnumerateModulesCallback callback, void* user)
{
    std::vector<std::pair<std::uint64_t, std::string>> modules;
    {
        Session& state = session();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!ready(process, state))
            return false;
        modules.assign(state.modules.begin(), state.modules.end());
    }
    // The callback may unload modules, so it runs without the session's lock.
    for (const auto& module : modules)
        if (!callback(fileNameOf(module.second).c_str(), module.first, user))
            break;
    // Still true when the callback stopped the walk early.
    return true;
}

bool SymCleanup(ProcessHandle process)
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!ready(process, state))
        return false;
    state.modules.clear();
    // The options survive cleanup; only the modules and the initialized flag are reset.
    state.initialized = false;
    return true;
}

// Unwinding reads the images' own tables; there is nothing to hand out.
void* SymFunctionTableAccess64(ProcessHandle, std::uint64_t) { return nullptr; }

// 0 is returned both for an unknown address and for a session that is not ready.
std::uint64_t SymGetModuleBase64(ProcessHandle process, std::uint64_t address)
{
    ModuleInfo info{};
    return SymGetModuleInfo64(process, address, &info) ? info.baseOfImage : 0;
}

// The lock covers only the readiness check; the symbol lookup runs without it.
bool SymGetSymFromAddr64(ProcessHandle process, std::uint64_t address, std::uint64_t* displacement,
                         SymbolRecord* symbol)
{
    {
        Session& state = session();
        std::lock_guard<std::mutex> hold(state.lock);
        if (!ready(process, state))
            return false;
    }
    const auto found = symbolOfAddress(address);
    if (!found) {
        setLastError(ERROR_INVALID_ADDRESS);
        return false;
    }
    symbol->address = found->start;
    // maxNameLength is capped at NAME_LENGTH so that the copy never exceeds name. For example,
    // maxNameLength 10 gives room 11: at most 10 characters and a zero; maxNameLength 0 leaves an
    // empty name.
    copyText(symbol->name, std::min<std::size_t>(symbol->maxNameLength, NAME_LENGTH) + 1, found->name);
    // For example, address 0x1010 in a symbol starting at 0x1000 gives a displacement of 16.
    if (displacement)
        *displacement = address - found->start;
    return true;
}

// The options are stored as given and returned; in this file only SymGetOptions reads them.
std::uint32_t SymSetOptions(std::uint32_t options)
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    state.options = options;
    return options;
}

std::uint32_t SymGetOptions()
{
    Session& state = session();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.options;
}

// The flags are ignored. A null input, a name that does not demangle, or a length of 0 all fail
// with ERROR_INVALID_ADDRESS.
std::uint32_t UnDecorateSymbolName(const char* decorated, char* undecorated, std::uint32_t length, std::uint32_t)
{
    const auto text = decorated ? demangle(decorated) : std::nullopt;
    if (!text || length == 0) {
        setLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    copyText(undecorated, length, *text);
    // Counts what was actually stored, because copyText may have cut the text to fit length.
    return static_cast<std::uint32_t>(std::strlen(undecorated));
}

bool SymUnDName64(const SymbolRecord* symbol, char* undecorated, std::uint32_t length)
{
    return symbol && UnDecorateSymbolName(symbol->name, undecorated, length, UNDNAME_COMPLETE) != 0;
}

// The thread, memory-reading, function-table and translation arguments are unused; the walk only
// reads the frames recorded in the context.
bool StackWalk64(std::uint32_t machine, ProcessHandle process, ThreadHandle, StackFrame* frame, Context* context,
                 void*, SymFunctionTableAccess64Fn, SymGetModuleBase64Fn getModuleBase, void*)
{
    if (machine != IMAGE_FILE_MACHINE_AMD64 || !frame || !context) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The caller must start with frame->next at 0. Reaching the end sets no error. For example,
    // frameCount 3 gives true three times (frames 0 to 2) and then false.
    if (frame->next >= std::min<std::size_t>(context->frameCount, CONTEXT_FRAMES))
        return false;
    frame->pc = context->frames[frame->next++];
    // As a real walk does: find the module, so its unwinding data is at hand.
    if (getModuleBase)
        getModuleBase(process, frame->pc);
    return true;
}

// --- crash report -------------------------------------------------------------------------------

class ReportWriter {
public:
    // Borrows the descriptor and never closes it.
    explicit ReportWriter(int file) : m_file(file) {}

    void text(const char* value) { raw(value, std::strlen(value)); }
    void text(const std::string& value) { raw(value.data(), value.size()); }
    void hex(std::uint64_t value)
    {
        char buffer[19];
        buffer[0] = '0';
        buffer[1] = 'x';
        // Always 16 zero-padded digits, most significant nibble first: 255 is written
        // "0x00000000000000ff". No terminating zero is written.
        for (int i = 0; i < 16; ++i)
            buffer[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
        raw(buffer, 18);
    }
    void decimal(std::int64_t value) { text(std::to_string(value)); }
    void raw(const char* data, std::size_t length)
    {
        // After the first failed write, all later output is dropped, and ok() reports the failure.
        while (m_ok && length > 0) {
            const ssize_t written = ::write(m_file, data, length);
            if (written < 0 && errno == EINTR)
                continue;
            // A write that returns 0 is recorded as EIO, so that the loop cannot spin without
            // making progress.
            if (written <= 0) {
                setLastError(static_cast<std::uint32_t>(written < 0 ? errno : EIO));
                m_ok = false;
                return;
            }
            data += written;
            length -= static_cast<std::size_t>(written);
        }
    }
    bool ok() const { return m_ok; }

private:
    int m_file;
    bool m_ok = true;
};

const char* signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    // Any signal outside the six named ones is printed with this generic label.
    default: return "signal";
    }
}

void writeRegisters(ReportWriter& out, const void* machineContext)
{
    out.text("Registers:\n");
#if defined(__x86_64__)
    if (!machineContext) {
        out.text("  (no context)\n");
        return;
    }
    // Reads the general registers of the interrupted thread from the ucontext that the signal
    // handler received.
    const auto& registers = static_cast<const ucontext_t*>(machineContext)->uc_mcontext.gregs;
    static const struct {
        const char* name;
        int index;
    } NAMES[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                 {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                 {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                 {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
    for (const auto& entry : NAMES) {
        out.text("  ");
        out.text(entry.name);
        out.text(" ");
        out.hex(static_cast<std::uint64_t>(registers[entry.index]));
        out.text("\n");
    }
#else
    (void)machineContext;
    out.text("  (not recorded on this processor)\n");
#endif
}

void writeCallStack(ReportWriter& out)
{
    out.text("Call stack:\n");
    // Unlike captureContext, the first frames here belong to the report writer itself, and the
    // list goes up through the handler into the faulting code.
    void* frames[CONTEXT_FRAMES];
    const int count = ::backtrace(frames, static_cast<int>(CONTEXT_FRAMES));
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uint64_t>(frames[i]);
        out.text("  ");
        out.hex(address);
        out.text(": ");
        const auto module = moduleOfAddress(address);
        out.text(module ? fileNameOf(module->fileName) : std::string("<no module>"));
        out.text("! ");
        if (const auto symbol = symbolOfAddress(address)) {
            // A name that does not demangle is printed as it is.
            out.text(demangle(symbol->name).value_or(symbol->name));
            out.text(" + ");
            out.decimal(static_cast<std::int64_t>(address - symbol->start));
        } else {
            out.text("<no symbol>");
        }
        out.text("\n");
    }
}

void writeMemoryMap(ReportWriter& out)
{
    out.text("Memory map:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.text("  (unavailable)\n");
        return;
    }
    char buffer[4096];
    ssize_t length;
    // A read error ends the copy the same way end of file does; only write failures reach ok().
    while ((length = ::read(maps, buffer, sizeof buffer)) > 0)
        out.raw(buffer, static_cast<std::size_t>(length));
    ::close(maps);
}

// The dump type, user streams and callback are ignored. The process handle is only checked for
// being nonzero, not compared with processId.
bool MiniDumpWriteDump(ProcessHandle process, std::uint32_t processId, int file, std::uint32_t,
                       const MinidumpExceptionInformation* exception, const void*, const void*)
{
    if (process == 0 || file < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    ReportWriter out(file);
    out.text("Crash report\nProcess: ");
    out.decimal(processId);
    out.text(" ");
    out.text(executablePath().value_or("<unknown executable>"));
    out.text("\n");
    // Without exception information, the signal lines are left out, the calling thread is
    // reported, and the registers show "(no context)".
    const ExceptionPointers* fault = exception ? exception->exceptionPointers : nullptr;
    if (fault) {
        out.text("Signal: ");
        out.decimal(fault->signalNumber);
        out.text(" (");
        out.text(signalName(fault->signalNumber));
        out.text("), code ");
        out.decimal(fault->signalCode);
        out.text("\nFaulting address: ");
        out.hex(reinterpret_cast<std::uint64_t>(fault->faultAddress));
        out.text("\n");
    }
    out.text("Thread: ");
    out.decimal(static_cast<std::int64_t>(exception ? exception->threadId : threadId()));
    out.text("\n");
    writeRegisters(out, fault ? fault->machineContext : nullptr);
    writeCallStack(out);
    writeMemoryMap(out);
    // True only when every write of the report succeeded.
    return out.ok();
}

}  // namespace

// The handle is the process id, so it is nonzero for a running process and passes ready().
ProcessHandle currentProcess() { return static_cast<ProcessHandle>(processId()); }
ThreadHandle currentThread() { return static_cast<ThreadHandle>(threadId()); }

void captureContext(Context& context)
{
    // One slot more than the context holds, because frame 0 is dropped; up to 128 caller frames
    // still fit.
    void* frames[CONTEXT_FRAMES + 1];
    const int count = ::backtrace(frames, static_cast<int>(CONTEXT_FRAMES + 1));
    // Frame 0 lies in this function; the context starts at its caller.
    context.frameCount = count > 1 ? static_cast<std::uint32_t>(count - 1) : 0;
    for (std::uint32_t i = 0; i < context.frameCount; ++i)
        context.frames[i] = reinterpret_cast<std::uint64_t>(frames[i + 1]);
}

}  // namespace dbghelp

// Each function is cast to the generic EntryPoint type; a caller must cast it back to the matching
// function-pointer type from DebugHelp.h before calling it.
std::map<std::string, EntryPoint> debugHelpEntryPoints()
{
    using namespace dbghelp;
    const auto entry = [](auto function) { return reinterpret_cast<EntryPoint>(function); };
    return {
        {"SymGetModuleInfo64", entry(&SymGetModuleInfo64)},
        {"SymLoadModule64", entry(&SymLoadModule64)},
        {"SymInitialize", entry(&SymInitialize)},
        {"SymUnloadModule64", entry(&SymUnloadModule64)},
        {"SymEnumerateModules64", entry(&SymEnumerateModules64)},
        {"SymCleanup", entry(&SymCleanup)},
        {"SymFunctionTableAccess64", entry(&SymFunctionTableAccess64)},
        {"SymGetModuleBase64", entry(&SymGetModuleBase64)},
        {"SymGetSymFromAddr64", entry(&SymGetSymFromAddr64)},
        {"SymSetOptions", entry(&SymSetOptions)},
        {"SymGetOptions", entry(&SymGetOptions)},
        {"UnDecorateSymbolName", entry(&UnDecorateSymbolName)},
        {"SymUnDName64", entry(&SymUnDName64)},
        {"StackWalk64", entry(&StackWalk64)},
        {"MiniDumpWriteDump", entry(&MiniDumpWriteDump)},
    };
}

}  // namespace platform
