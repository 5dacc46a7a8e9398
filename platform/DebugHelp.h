#pragma once
// The debugging library "dbghelp.dll" of this platform: stack walking, module and symbol lookup,
// undecoration, and the crash-report writer. It is reached through loadLibrary() and its entry
// points by name (Library.h), so a missing library or entry point can be produced.
//
// A context holds the return addresses captured on its thread, innermost first; the walk steps
// through them one frame per call. Symbols come from the dynamic symbol tables of the loaded
// modules, mangled; undecoration demangles them. The crash report is text: signal, faulting
// address, thread, registers, call stack and memory map.
#include "platform/CrashSignals.h"
#include "platform/Library.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace platform {

constexpr const char* DEBUG_HELP_LIBRARY = "dbghelp.dll";

namespace dbghelp {

using ProcessHandle = std::uintptr_t;  // the process identifier; 0 is no process
using ThreadHandle = std::uintptr_t;   // the thread identifier

ProcessHandle currentProcess();
ThreadHandle currentThread();

constexpr std::uint32_t SYMOPT_UNDNAME = 0x2;
constexpr std::uint32_t SYMOPT_PUBLICS_ONLY = 0x4000;
constexpr std::uint32_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr std::uint32_t UNDNAME_COMPLETE = 0;
constexpr std::uint32_t MINIDUMP_WITH_DATA_SEGS = 1;

constexpr std::size_t CONTEXT_FRAMES = 128;
constexpr std::size_t NAME_LENGTH = 500;
constexpr std::size_t PATH_LENGTH = 260;

struct Context {
    std::uint32_t frameCount;
    std::uint64_t frames[CONTEXT_FRAMES];
};

struct StackFrame {
    std::uint64_t pc;    // the frame's program counter after a step
    std::uint32_t next;  // the next frame of the context to step to
};

struct ModuleInfo {
    std::uint64_t baseOfImage;
    char moduleName[PATH_LENGTH];  // the image's file name
    char imageName[PATH_LENGTH];   // the image's path
};

struct SymbolRecord {
    std::uint64_t address;
    std::uint32_t maxNameLength;  // room in name, terminating zero excluded
    char name[NAME_LENGTH + 1];
};

struct MinidumpExceptionInformation {
    std::uint64_t threadId;
    ExceptionPointers* exceptionPointers;
    bool clientPointers;
};

using EnumerateModulesCallback = bool (*)(const char* moduleName, std::uint64_t base, void* user);

using SymGetModuleInfo64Fn = bool (*)(ProcessHandle, std::uint64_t address, ModuleInfo* info);
using SymLoadModule64Fn = std::uint64_t (*)(ProcessHandle, int file, const char* imageName, const char* moduleName,
                                            std::uint64_t base, std::uint32_t size);
using SymInitializeFn = bool (*)(ProcessHandle, const char* searchPath, bool invadeProcess);
using SymUnloadModule64Fn = bool (*)(ProcessHandle, std::uint64_t base);
using SymEnumerateModules64Fn = bool (*)(ProcessHandle, EnumerateModulesCallback callback, void* user);
using SymCleanupFn = bool (*)(ProcessHandle);
using SymFunctionTableAccess64Fn = void* (*)(ProcessHandle, std::uint64_t base);
using SymGetModuleBase64Fn = std::uint64_t (*)(ProcessHandle, std::uint64_t address);
using SymGetSymFromAddr64Fn = bool (*)(ProcessHandle, std::uint64_t address, std::uint64_t* displacement,
                                       SymbolRecord* symbol);
using SymSetOptionsFn = std::uint32_t (*)(std::uint32_t options);
using SymGetOptionsFn = std::uint32_t (*)();
using UnDecorateSymbolNameFn = std::uint32_t (*)(const char* decorated, char* undecorated, std::uint32_t length,
                                                 std::uint32_t flags);
using SymUnDName64Fn = bool (*)(const SymbolRecord* symbol, char* undecorated, std::uint32_t length);
using StackWalk64Fn = bool (*)(std::uint32_t machine, ProcessHandle, ThreadHandle, StackFrame* frame, Context* context,
                               void* readMemory, SymFunctionTableAccess64Fn functionTableAccess,
                               SymGetModuleBase64Fn getModuleBase, void* translateAddress);
using MiniDumpWriteDumpFn = bool (*)(ProcessHandle, std::uint32_t processId, int file, std::uint32_t dumpType,
                                     const MinidumpExceptionInformation* exception, const void* userStreams,
                                     const void* callback);

// Captures the calling thread's context: its first frame is the caller of this function.
void captureContext(Context& context);

}  // namespace dbghelp

// The entry points of the debugging library, by name.
std::map<std::string, EntryPoint> debugHelpEntryPoints();

}  // namespace platform
