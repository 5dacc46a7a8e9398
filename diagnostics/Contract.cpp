/*
 * Builds and issues the report of a failed contract check. The check macro creates a
 * ContractViolation temporary, the streamed notes are added to it as text, and its destructor, run
 * at the end of the check's statement, trims the function name and hands everything to
 * ContractKind::report. That formats the text and logs it at assertion level, which ends the
 * process. qualifiedFunctionName cuts a __PRETTY_FUNCTION__ text down to the qualified name.
 */
#include "diagnostics/Contract.h"

#include "diagnostics/CallStack.h"
#include "logging/Logger.h"

#include <cctype>
#include <sstream>

ContractKind::ContractKind(std::string tag, std::uint32_t flags) : m_tag(std::move(tag)), m_flags(flags) {}

void ContractKind::report(const char* file, int line, const char* function, const std::vector<std::string>& notes,
                          const char* expression) const
{
    const auto logger = Tracelet::Logger::getLogger("ASSERT LOGGER");
    std::string text;
    try {
        text = format(m_tag, m_flags, file, line, function, notes, expression);
    } catch (...) {
        // Memory ran out while the report was built: the expression alone, or nothing, but the
        // process still ends through the breakpoint below.
        try {
            text = m_tag + ":  " + expression + "\n";
        } catch (...) {
        }
    }
    // Raises the breakpoint that ends the process; nothing after this runs.
    logger->assertion(text);
}

std::string ContractKind::format(const std::string& tag, std::uint32_t flags, const char* file, int line,
                                 const char* function, const std::vector<std::string>& notes, const char* expression)
{
    std::ostringstream out;
    const bool withNotes = !(flags & NoNotes);
    // The single-line layout puts everything on one line: tag Require, location a.cpp:12 in f,
    // expression a < b and note a = 1 give "Require:  a.cpp:12   f  a < b [a = 1]". The check
    // macros use the multi-line layout, as their flags lack SingleLine.
    if (flags & SingleLine) {
        out << tag << ":";
        if (flags & WithLocation)
            out << "  " << file << ":" << line << "   " << function;
        if (!(flags & NoExpression))
            out << "  " << expression;
        if (withNotes)
            for (const auto& note : notes)
                out << " [" << note << "]";
        out << "\n";
        return out.str();
    }
    out << tag << ":";
    if (!(flags & NoExpression))
        out << "  " << expression;
    out << "\n";
    if (flags & WithLocation)
        out << "  " << file << ":" << line << "   " << function << "\n";
    if (withNotes)
        for (const auto& note : notes)
            out << "   " << note << "\n";
    if (flags & WithCallStack) {
        // Skips the capture routine, the call stack's constructor and this function.
        const CallStack callStack(3);
        out << callStack.toString() << "\n";
    }
    return out.str();
}

ContractViolation::ContractViolation(ContractKind kind, const char* file, int line, const char* function,
                                     const char* expression)
    : m_kind(std::move(kind)), m_file(file), m_line(line), m_function(function), m_expression(expression)
{
}

ContractViolation::ContractViolation(ContractViolation&& other) noexcept
    : m_notes(std::move(other.m_notes)), m_kind(std::move(other.m_kind)), m_file(other.m_file), m_line(other.m_line),
      m_function(other.m_function), m_expression(other.m_expression)
{
    // Clearing the moved-from object's file disarms it, so only the final object reports.
    other.m_file = nullptr;
}

ContractViolation::~ContractViolation()
{
    // A disarmed violation reports nothing.
    if (!m_file)
        return;
    std::string function;
    try {
        // If trimming the name fails, the raw __PRETTY_FUNCTION__ text is reported instead.
        function = qualifiedFunctionName(m_function);
    } catch (...) {
    }
    m_kind.report(m_file, m_line, function.empty() ? m_function : function.c_str(), m_notes, m_expression);
}

namespace {
template <typename T>
std::string noteText(const char* name, const T& value)
{
    std::ostringstream out;
    // A note of a string literal has a name whose source text starts with a quote, so it reads
    // "Note: text". Any other note reads "name = value", so Note(m_min) with 3 gives "m_min = 3".
    if (name && name[0] == '"')
        out << "Note: " << value;
    else
        out << (name ? name : "") << " = " << value;
    return out.str();
}
}  // namespace

// A bool note prints as 1 or 0, since the stream is left without boolalpha.
void ContractViolation::addNote(const char* name, bool value) { m_notes.push_back(noteText(name, value)); }
void ContractViolation::addNote(const char* name, int value) { m_notes.push_back(noteText(name, value)); }
void ContractViolation::addNote(const char* name, double value) { m_notes.push_back(noteText(name, value)); }
void ContractViolation::addNote(const char* name, const char* value) { m_notes.push_back(noteText(name, value)); }
void ContractViolation::addNote(const char* name, const std::string& value) { m_notes.push_back(noteText(name, value)); }

namespace {
// "operator" as a whole word: the start of an operator's name, whose symbol may hold brackets.
bool operatorKeywordAt(const std::string& text, std::size_t i)
{
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // No identifier character may stand on either side, so names such as operatorCount or
    // my_operator do not match.
    return text.compare(i, 8, "operator") == 0 && (i == 0 || !identifier(text[i - 1])) &&
           (i + 8 >= text.size() || !identifier(text[i + 8]));
}
}  // namespace

std::string qualifiedFunctionName(const char* prettyFunction)
{
    const std::string text = prettyFunction ? prettyFunction : "";
    // The name runs from the blank after the return type to the parameter list.
    std::size_t start = 0;
    // Depth counts open angle brackets, so blanks and parentheses inside template arguments
    // neither move the start nor end the name.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // This is tested before brackets are counted, since an operator symbol such as < or ()
        // would otherwise unbalance the depth or end the name early. For "bool A::operator()(int)"
        // the name runs past the first "()" to the next parenthesis, giving "A::operator()".
        if (depth == 0 && operatorKeywordAt(text, i)) {
            const std::size_t symbol = text.compare(i + 8, 2, "()") == 0 ? i + 10 : i + 8;
            const std::size_t paren = text.find('(', symbol);
            return text.substr(start, (paren == std::string::npos ? text.size() : paren) - start);
        }
        const char c = text[i];
        // Each top-level blank moves the start past it, dropping the return type and anything else
        // before the name. For "int ns::Foo<a, b>::bar(int) const" the start lands after "int "
        // and the top-level "(" ends the name: "ns::Foo<a, b>::bar".
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (depth == 0 && c == ' ')
            start = i + 1;
        else if (depth == 0 && c == '(') {
            // The anonymous-namespace marker holds a blank and parentheses of its own. Jumping to
            // its closing parenthesis, which the loop's increment then steps past, keeps the
            // marker inside the name.
            if (text.compare(i, 21, "(anonymous namespace)") == 0) {
                i += 20;
                continue;
            }
            return text.substr(start, i - start);
        }
    }
    // Without a parameter list the name is everything after the last top-level blank.
    return text.substr(start);
}
