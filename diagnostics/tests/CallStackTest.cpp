/*
 * Checks how a CallStack is captured and rendered, and how the shared DbgHelp instance lives and
 * fails. Real captures test frame skipping and the walk's step limit. A hand-built Context fixes
 * the exact text of each frame line. A TableLoader swaps in a library table with a missing or
 * failing entry point, to show that CallStack then stays empty and reports the reason on standard
 * error.
 */
#include "diagnostics/CallStack.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <regex>

using namespace platform::dbghelp;

namespace {

// With no newline, find returns npos and substr returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Internal linkage: the dynamic symbol table does not know it.
int unnamedFunction(int x) { return x * 7; }

// Recurses so far that the stack holds more frames than a walk may take.
PPB_NOINLINE std::size_t framesAtDepth(int depth)
{
    if (depth > 0) {
        const std::size_t frames = framesAtDepth(depth - 1);
        // The empty asm after the recursive call keeps the call from becoming a jump, so every
        // level keeps its own frame.
        asm volatile("" ::: "memory");
        return frames;
    }
    // Skips the capture routine, the constructor and this innermost call, so all three are counted
    // against the walk's steps.
    return CallStack(3).frames().size();
}

}  // namespace

// Exported, so its address names it.
PPB_NOINLINE int namedFunctionForCallStack(int x)
{
    asm volatile("" ::: "memory");
    return x + 1;
}

TEST(CallStack, SkippedFramesAreTheCaptureRoutineThenTheConstructorThenItsCallers)
{
    const struct {
        int skip;
        const char* firstFrame;
    } cases[] = {
        {0, "CallStack::capture(int)"},
        {1, "CallStack::CallStack(int)"},
        {2, "CallStack_SkippedFramesAreTheCaptureRoutineThenTheConstructorThenItsCallers_Test::TestBody()"},
    };
    for (const auto& c : cases) {
        const CallStack callStack(c.skip);
        // Only the first rendered line is checked. It must name the expected function followed by
        // an offset.
        const std::string line = firstLine(callStack.toString());
        EXPECT_NE(line.find(std::string("! ") + c.firstFrame + " + "), std::string::npos) << c.skip << ": " << line;
    }
    // The default constructor skips nothing, like a skip of 0.
    EXPECT_NE(firstLine(CallStack().toString()).find("! CallStack::capture(int) + "), std::string::npos);
}

TEST(CallStack, AWalkTakesAtMost127Steps)
{
    // At depth 200 the stack is deeper than the walk's 127 steps. The three skipped frames come
    // out of those steps, which leaves 124, while a shallow stack ends before the limit.
    EXPECT_EQ(framesAtDepth(200), 127u - 3u);
    EXPECT_LT(framesAtDepth(0), 124u);
}

TEST(CallStack, FrameLinesNameModuleAndSymbolOrSayWhyNot)
{
    const auto named = reinterpret_cast<std::uint64_t>(&namedFunctionForCallStack);
    const auto unnamed = reinterpret_cast<std::uint64_t>(&unnamedFunction);
    Context context{};
    // The frames are the exported function exactly, 2 bytes into it, the internal-linkage
    // function, and 0x10, which lies in no module.
    context.frames[0] = named;
    context.frames[1] = named + 2;
    context.frames[2] = unnamed;
    context.frames[3] = 0x10;
    context.frameCount = 4;
    const std::string text = CallStack(context).toString();
    char hex[4][17];
    for (std::size_t i = 0; i < 4; ++i)
        std::snprintf(hex[i], sizeof hex[i], "%016llx", static_cast<unsigned long long>(context.frames[i]));
    // Each line gives the address as 16 hex digits, the module, '!', and the symbol. A zero
    // displacement drops the "+ N bytes" part, and a missing symbol shows the error code instead.
    EXPECT_EQ(text, std::string(hex[0]) + ": diagnostics_CallStackTest! namedFunctionForCallStack(int)\n" + hex[1] +
                        ": diagnostics_CallStackTest! namedFunctionForCallStack(int) + 2 bytes\n" + hex[2] +
                        ": diagnostics_CallStackTest! <no symbol> (GetLastError = 487)\n" + hex[3] +
                        ": <no module>! <no symbol> (GetLastError = 487)\n");
    // Calling both functions keeps them in use, and 1 * 7 + (1 + 1) = 9.
    EXPECT_EQ(unnamedFunction(1) + namedFunctionForCallStack(1), 9);

    std::ostringstream streamed;
    streamed << CallStack(context);
    EXPECT_EQ(streamed.str(), text);
    // A context with no frames renders as empty text.
    EXPECT_EQ(CallStack(Context{}).toString(), "");
}

TEST(DbgHelp, OneSharedInstanceWhileHeld)
{
    auto first = DbgHelp::instance();
    EXPECT_EQ(DbgHelp::instance(), first);
    std::weak_ptr<DbgHelp> released = first;
    // Dropping the only holder destroys the instance, which the expired weak pointer shows. The
    // next instance() then builds a new one.
    first.reset();
    EXPECT_TRUE(released.expired());
    EXPECT_TRUE(DbgHelp::instance());
    try {
        // The object is built directly rather than through instance(), so the throw comes from the
        // constructor's own handle check.
        DbgHelp invalid(0);
        FAIL() << "a null process must be refused";
    } catch (const DbgHelp::StackDumpException& failure) {
        EXPECT_STREQ(failure.message, "DbgHelp: invalid process handle passed");
    }
}

namespace {

class TableLoader : public platform::LibraryLoader {
public:
    explicit TableLoader(std::map<std::string, platform::EntryPoint> entries, bool present = true)
        : m_entries(std::move(entries)), m_present(present)
    {
    }
    std::unique_ptr<platform::Library> load(const std::string&) const override
    {
        // Fails the way a missing library would, so DbgHelp's constructor throws its load message
        // with this code.
        if (!m_present) {
            platform::setLastError(platform::ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return std::make_unique<platform::EntryPointLibrary>(m_entries);
    }

private:
    std::map<std::string, platform::EntryPoint> m_entries;
    bool m_present;
};

std::map<std::string, platform::EntryPoint> entriesWithout(const std::string& name)
{
    auto entries = platform::debugHelpEntryPoints();
    // The real table minus one entry, so binding that name fails.
    entries.erase(name);
    return entries;
}

std::map<std::string, platform::EntryPoint> entriesFailingInitialisation()
{
    auto entries = platform::debugHelpEntryPoints();
    // The unary + turns the capture-less lambda into a plain function pointer. The stub fails with
    // code 31, and the report must carry that code.
    entries["SymInitialize"] = reinterpret_cast<platform::EntryPoint>(+[](ProcessHandle, const char*, bool) {
        platform::setLastError(31);
        return false;
    });
    return entries;
}

}  // namespace

TEST(CallStack, WithoutAUsableLibraryTheStackIsEmptyAndTheReasonOnStandardError)
{
    const struct {
        TableLoader loader;
        std::string message;
        std::uint32_t code;
    } cases[] = {
        {TableLoader({}, false), "DbgHelp: Failed to load dbgHelp.dll", platform::ERROR_MOD_NOT_FOUND},
        {TableLoader(entriesWithout("StackWalk64")), "Function not found in dbghelp.dll: StackWalk64",
         platform::ERROR_PROC_NOT_FOUND},
        {TableLoader(entriesWithout("SymGetModuleInfo64")), "Function not found in dbghelp.dll: SymGetModuleInfo64",
         platform::ERROR_PROC_NOT_FOUND},
        {TableLoader(entriesFailingInitialisation()), "DbgHelp: Failed to initialize", 31},
    };
    for (const auto& c : cases) {
        // The case's loader stays in place only for this iteration.
        platform::ScopedLibraryLoader scope(c.loader);
        ::testing::internal::CaptureStderr();
        const CallStack callStack(0);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // The failure is caught inside CallStack. The stack has no frames, the text is empty, and
        // standard error gets one line with the file, line, message and code.
        EXPECT_TRUE(callStack.frames().empty());
        EXPECT_EQ(callStack.toString(), "");
        EXPECT_TRUE(std::regex_match(errors, std::regex("Failed to initialize dbgHelp! .*DbgHelp\\.cpp\\(\\d+\\): " +
                                                        c.message + ", GetLastError == " + std::to_string(c.code) +
                                                        "\n")))
            << errors;
    }
}
