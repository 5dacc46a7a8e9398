/*
 * Captures a thread's return addresses through the shared debugging-help instance and renders them
 * as text. Each constructor takes the instance, then walks either a freshly captured context or a
 * given one, keeping each frame's address once the skipped ones are past. A failure to set the
 * library up goes to the standard error stream and leaves the stack empty. Module and symbol names
 * are looked up only when the stack is rendered, in toString, one line per address.
 */
#include "diagnostics/CallStack.h"

#include "platform/Process.h"

#include <cstdio>
#include <iostream>
#include <sstream>

using namespace platform::dbghelp;

namespace {

void reportFailedInitialisation(const DbgHelp::StackDumpException& failure)
{
    std::cerr << "Failed to initialize dbgHelp! " << failure.file << "(" << failure.line << "): " << failure.message
              << ", GetLastError == " << failure.lastError << std::endl;
}

}  // namespace

CallStack::CallStack() { capture(0); }

CallStack::CallStack(int skip) { capture(skip); }

CallStack::CallStack(const Context& context)
{
    try {
        m_dbgHelp = DbgHelp::instance();
        // A given context is walked with nothing skipped, so its first frame is the one it
        // describes.
        walk(context, 0);
    } catch (const DbgHelp::StackDumpException& failure) {
        reportFailedInitialisation(failure);
    }
}

void CallStack::capture(int skip)
{
    try {
        m_dbgHelp = DbgHelp::instance();
        Context context{};
        captureContext(context);
        walk(context, skip);
    } catch (const DbgHelp::StackDumpException& failure) {
        reportFailedInitialisation(failure);
    }
}

void CallStack::walk(Context context, int skip)
{
    // Every library call of the walk runs under the instance's recursive lock, held until the walk
    // ends.
    std::lock_guard<std::recursive_mutex> hold(m_dbgHelp->lock());
    StackFrame frame{};
    const ThreadHandle thread = currentThread();
    // The budget starts at MAX_WALK_STEPS + 1 and drops before each test, so at most
    // MAX_WALK_STEPS (127) steps are made; skipped frames use steps too, so a skip of 3 leaves at
    // most 124 addresses.
    int budget = MAX_WALK_STEPS + 1;
    for (int step = 0; --budget > 0; ++step) {
        // Each successful step advances frame and context in place, which is why the context is
        // taken by value; the walk ends at the first failed step.
        if (!m_dbgHelp->StackWalk64(IMAGE_FILE_MACHINE_AMD64, thread, &frame, &context))
            break;
        if (step >= skip)
            m_frames.push_back(frame.pc);
    }
}

std::string CallStack::frameLine(std::uint64_t address) const
{
    // 16 hex digits plus the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(address));
    std::string line = std::string(hex) + ": ";

    ModuleInfo module{};
    line += m_dbgHelp->SymGetModuleInfo64(address, &module) ? module.moduleName : "<no module>";
    line += "! ";

    try {
        SymbolRecord symbol{};
        symbol.maxNameLength = NAME_LENGTH;
        std::uint64_t displacement = 0;
        if (m_dbgHelp->SymGetSymFromAddr64(address, &displacement, &symbol)) {
            char undecorated[NAME_LENGTH];
            line += m_dbgHelp->UnDecorateSymbolName(symbol.name, undecorated, sizeof undecorated, UNDNAME_COMPLETE)
                        ? undecorated
                        : symbol.name;
            if (displacement != 0)
                line += " + " + std::to_string(displacement) + " bytes";
        } else {
            // Without a symbol the line carries the library's last error code instead.
            line += "<no symbol> (GetLastError = " + std::to_string(platform::lastError()) + ")";
        }
    } catch (...) {
        line += "<no symbol: exception while retrieving symbol name>";
    }
    return line + "\n";
}

std::string CallStack::toString() const
{
    try {
        std::string text;
        for (const std::uint64_t address : m_frames)
            text += frameLine(address);
        return text;
    } catch (const DbgHelp::StackDumpException& failure) {
        std::ostringstream text;
        text << "Failed to get stack dump! " << failure.file << "(" << failure.line << "): " << failure.message
             << ", GetLastError == " << failure.lastError << "\n";
        return text.str();
    } catch (...) {
        return "Failed to get stack dump, unknown exception occurred \n";
    }
}

std::ostream& operator<<(std::ostream& out, const CallStack& callStack) { return out << callStack.toString(); }
