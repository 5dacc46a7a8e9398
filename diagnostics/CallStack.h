#pragma once
// The return addresses of a thread's stack, rendered one frame a line:
//   <16 hex digits>: <module>! <symbol>[ + <n> bytes]
// Capturing never throws: without the debugging library the stack stays empty and the reason goes
// to the standard error stream.
#include "diagnostics/DbgHelp.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Keeps a function out of line, so it stays a frame of its own in captured stacks.
#define PPB_NOINLINE __attribute__((noinline))

class CallStack {
public:
    // The current thread's stack, nothing skipped.
    PPB_NOINLINE CallStack();
    // The current thread's stack without its first `skip` frames (the capture routine, this
    // constructor, and then its callers).
    PPB_NOINLINE explicit CallStack(int skip);
    // The stack that a captured context describes.
    explicit CallStack(const platform::dbghelp::Context& context);

    std::string toString() const;
    const std::vector<std::uint64_t>& frames() const { return m_frames; }

    // At most this many walk steps are made, skipped frames included.
    static constexpr int MAX_WALK_STEPS = 127;

private:
    PPB_NOINLINE void capture(int skip);
    void walk(platform::dbghelp::Context context, int skip);
    std::string frameLine(std::uint64_t address) const;

    std::vector<std::uint64_t> m_frames;
    std::shared_ptr<DbgHelp> m_dbgHelp;
};

std::ostream& operator<<(std::ostream& out, const CallStack& callStack);
