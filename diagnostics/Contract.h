#pragma once
// Contract checks: Require (precondition), Ensure (postcondition), Check (inside a body).
//
//   Require(m_min < m_max) << Note(m_min) << Note(m_max);
//   Check(count >= 3) << Note("Measured IDD data input contains less than 3 depths.");
//
// A passing check costs only its condition; notes are evaluated only after a failure.
// A failed check is reported on "ASSERT LOGGER" with its location, expression, notes and
// call stack, and the process ends; it never returns to the caller.
//
// Include the generated contract-message headers before this one: protobuf's own headers use
// the identifier Check for a function.
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

enum ContractReportFlags : std::uint32_t {
    SingleLine = 0x02,
    WithCallStack = 0x08,
    NoExpression = 0x10,
    WithLocation = 0x20,
    NoNotes = 0x40,
};

class ContractKind {
public:
    ContractKind(std::string tag, std::uint32_t flags);

    const std::string& tag() const { return m_tag; }
    std::uint32_t flags() const { return m_flags; }

    // Logs the report at ASSERT on "ASSERT LOGGER"; the logger ends the process. Kept out of line,
    // like format and the violation's destructor, so each is a frame of the reported call stack.
    __attribute__((noinline)) void report(const char* file, int line, const char* function, const std::vector<std::string>& notes,
                const char* expression) const;

    // The report text; with WithCallStack it holds the stack from format's caller outward.
    __attribute__((noinline)) static std::string format(const std::string& tag, std::uint32_t flags, const char* file, int line,
                              const char* function, const std::vector<std::string>& notes,
                              const char* expression);

private:
    std::string m_tag;
    std::uint32_t m_flags;
};

template <typename T>
struct ContractNote {
    const char* name;
    const T& value;
};

class ContractViolation {
public:
    ContractViolation(ContractKind kind, const char* file, int line, const char* function, const char* expression);
    ContractViolation(ContractViolation&& other) noexcept;
    ContractViolation(const ContractViolation&) = delete;
    ContractViolation& operator=(const ContractViolation&) = delete;
    ContractViolation& operator=(ContractViolation&&) = delete;
    __attribute__((noinline)) ~ContractViolation();

    void addNote(const char* name, bool value);
    void addNote(const char* name, int value);
    void addNote(const char* name, double value);
    void addNote(const char* name, const char* value);
    void addNote(const char* name, const std::string& value);

    // Any other value with a stream output (intervals, points, 64-bit counts).
    template <typename T>
    void addNote(const char* name, const T& value)
    {
        std::ostringstream text;
        text << value;
        addNote(name, text.str());
    }

    const std::vector<std::string>& notes() const { return m_notes; }

    template <typename T>
    ContractViolation& operator<<(const ContractNote<T>& note)
    {
        addNote(note.name, note.value);
        return *this;
    }

private:
    std::vector<std::string> m_notes;
    ContractKind m_kind;
    const char* m_file;  // armed while not null
    int m_line;
    const char* m_function;
    const char* m_expression;
};

// The qualified function name ("ns::Class::method") of a __PRETTY_FUNCTION__ text; only called
// once a check has failed.
std::string qualifiedFunctionName(const char* prettyFunction);

#define CONTRACT_FLAGS_IN_USE (WithLocation | WithCallStack)

#define CONTRACT_CHECK_(tag, cond)                                                                \
    if (__builtin_expect(static_cast<bool>(cond), 1)) {                                           \
    } else                                                                                        \
        ContractViolation(ContractKind(tag, CONTRACT_FLAGS_IN_USE), __FILE__, __LINE__,           \
                          __PRETTY_FUNCTION__, #cond)

#define Require(cond) CONTRACT_CHECK_("Require", cond)
#define Ensure(cond) CONTRACT_CHECK_("Ensure", cond)
#define Check(cond) CONTRACT_CHECK_("Check", cond)
// A noted value; its name is the expression's source text.
#define Note(expr) (ContractNote<std::decay_t<decltype(expr)>>{#expr, (expr)})
