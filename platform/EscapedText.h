#pragma once
// Text that came from outside the program (a request's ids and paths, the names and texts of data
// files, the command line) made safe to put into a log line: a newline in an id must not start a
// line of its own that a caller would take for the program's, and an escape sequence must not
// reach a terminal or the system log.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The text with every byte that is not printable written out: "\n", "\r" and "\t" for those
// three, "\xHH" (two lower-case hexadecimal digits) for every other control character (0x00 to
// 0x1f, 0x7f, and the two bytes of U+0080 to U+009F, which some terminals take as escapes), for
// the bytes of each bidirectional or line-breaking control (U+2028 to U+202E, U+2066 to U+2069,
// the marks U+200E, U+200F and U+061C), which would break the line or reorder its text in a viewer
// that honours them, and for every byte that is not part of a well-formed UTF-8 sequence (a stray
// continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut
// short). A backslash is written "\\", so that an escaped form cannot be forged and every text can
// be read back exactly.
// Printable ASCII and well-formed UTF-8 ("Ünïcode") pass unchanged.
std::string escapedText(std::string_view text);

// The text escaped as above, a single quote in it written \' as well, between single quotes: a
// quoted value in a line of several ("WORKDIR '...', RESULT '...'") cannot close its quote early
// and forge the fields after it.
std::string quotedText(std::string_view text);
// The text escaped as quotedText escapes it, without the quotes around it: for a value that stands
// in a line beside quoted ones but not between quotes itself (a path resolved from a quoted one),
// so that no quote of an outside value stands raw anywhere in the line.
std::string quoteEscapedText(std::string_view text);

// Text ready for a log line, put together from the program's own words and outside values each put
// in by quotedText or escapedText. A text that quotes a value goes into the line as it is: escaped
// once more, each \' in the value would be written \\' and end the quote there.
struct LogText {
    std::string text;
};

// An exception whose text (what()) is a LogText.
class LogTextFailure {
protected:
    LogTextFailure() = default;
    virtual ~LogTextFailure() = default;
    LogTextFailure(const LogTextFailure&) = default;
    LogTextFailure& operator=(const LogTextFailure&) = default;
};

// An exception of the type Error, caught as one, whose text is a LogText; the arguments after the
// text are Error's own.
template <typename Error>
class LogTextError : public Error, public LogTextFailure {
public:
    template <typename... More>
    explicit LogTextError(const LogText& text, More&&... more) : Error(text.text, std::forward<More>(more)...)
    {
    }
};

// The exception's text ready for a log line: a LogTextError's as it is, any other's escaped.
std::string logTextOf(const std::exception& error);

}  // namespace platform
