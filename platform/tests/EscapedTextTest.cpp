// The escaping of outside text for log lines: what passes unchanged, and the one form of every
// byte that does not.
#include "platform/EscapedText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::escapedText;
using platform::quotedText;

TEST(EscapedText, PrintableTextPassesAndEveryOtherByteHasOneForm)
{
    const struct {
        const char* what;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"printable ASCII", "Gantry 1 (RS-40mm) 'a' \"b\" ~", "Gantry 1 (RS-40mm) 'a' \"b\" ~"},
        {"the empty text", "", ""},
        {"well-formed UTF-8 of 2, 3 and 4 bytes", "\xc3\x9cn\xc3\xaf" "code \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "\xc3\x9cn\xc3\xaf" "code \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"the largest code points before the surrogates and at the end", "\xed\x9f\xbf \xf4\x8f\xbf\xbf",
         "\xed\x9f\xbf \xf4\x8f\xbf\xbf"},
        {"a forged log line", "rs1\n20240101:000000 FATAL ExecutableLibrary - forged",
         "rs1\\n20240101:000000 FATAL ExecutableLibrary - forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"a terminal's escape sequence and bell", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"NUL, the other C0 controls and DEL", std::string("a\0b\x01\x1f\x7f", 6), "a\\x00b\\x01\\x1f\\x7f"},
        {"a backslash, so that no escaped form can be forged", "C:\\x1b\\n", "C:\\\\x1b\\\\n"},
        {"C1 controls, written in UTF-8", "\xc2\x80\xc2\x9b[2J\xc2\x85", "\\xc2\\x80\\xc2\\x9b[2J\\xc2\\x85"},
        {"the first and last C1 control and the first character after them", "\xc2\x80\xc2\x9f\xc2\xa0",
         "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {"the line and paragraph separators, embeddings and overrides (U+2028 to U+202E)",
         "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaa\xe2\x80\xae" "d",
         "a\\xe2\\x80\\xa8" "b\\xe2\\x80\\xa9" "c\\xe2\\x80\\xaa\\xe2\\x80\\xae" "d"},
        {"the isolates (U+2066 to U+2069)", "\xe2\x81\xa6/tmp\xe2\x81\xa9", "\\xe2\\x81\\xa6/tmp\\xe2\\x81\\xa9"},
        {"the left-to-right, right-to-left and Arabic letter marks (U+200E, U+200F, U+061C)",
         "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d", "a\\xe2\\x80\\x8e" "b\\xe2\\x80\\x8f" "c\\xd8\\x9c" "d"},
        {"the characters beside them pass", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"nor do those beside the marks", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d",
         "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d"},
        {"bytes that start no character", "\x80\xbf\xc0\xc1\xf5\xff", "\\x80\\xbf\\xc0\\xc1\\xf5\\xff"},
        {"overlong forms", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
        {"a surrogate and a code point above U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80",
         "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"sequences cut short, inside the text and at its end", "\xe2\x82x\xf0\x9f\x98", "\\xe2\\x82x\\xf0\\x9f\\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escapedText(c.text), c.escaped);
    }
}

// Every byte value, alone and after a lead byte, gives text that holds no control character and
// no malformed UTF-8: nothing in it can end the log line or reach a terminal as an escape.
TEST(EscapedText, NoByteGetsThroughRaw)
{
    for (int first = 0; first < 256; ++first) {
        for (const int lead : {-1, 0xc3, 0xe2, 0xf0}) {
            std::string text;
            if (lead >= 0)
                text += static_cast<char>(lead);
            text += static_cast<char>(first);
            const std::string escaped = escapedText(text);
            for (const char c : escaped) {
                const auto byte = static_cast<unsigned char>(c);
                EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "byte " << first << " after " << lead;
            }
            // Each escaped text reads back as the original: the escaped form is unambiguous.
            std::string back;
            for (std::size_t i = 0; i < escaped.size(); ++i) {
                if (escaped[i] != '\\') {
                    back += escaped[i];
                } else if (escaped[i + 1] == 'x') {
                    back += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    const char escape = escaped[i + 1];
                    back += escape == 'n' ? '\n' : escape == 'r' ? '\r' : escape == 't' ? '\t' : escape;
                    ++i;
                }
            }
            EXPECT_EQ(back, text);
        }
    }
}

// A quoted value is escaped as above, and a quote inside it cannot close it: a working directory
// named "a', RESULT 'forged" stays one value.
TEST(EscapedText, AQuotedValueKeepsItsQuotesItsOwn)
{
    EXPECT_EQ(quotedText("/tmp/run"), "'/tmp/run'");
    EXPECT_EQ(quotedText(""), "''");
    EXPECT_EQ(quotedText("a', RESULT 'forged"), "'a\\', RESULT \\'forged'");
    EXPECT_EQ(quotedText("it\\'s\n"), "'it\\\\\\'s\\n'");
    // The quotes in a text that is not quoted need no escape.
    EXPECT_EQ(escapedText("a'b"), "a'b");
}

// An exception's text reaches a log line escaped once: a text that quoted its values as it was
// made goes in as it is (escaped again, the quote in "a'b" would read 'a\\'b' and end at it), any
// other is escaped there.
TEST(EscapedText, AnExceptionsTextIsEscapedOnceOnItsWayToTheLog)
{
    const platform::LogTextError<std::invalid_argument> quoting({"IDD location " + quotedText("a'b\n") + " is missing"});
    EXPECT_EQ(platform::logTextOf(quoting), "IDD location 'a\\'b\\n' is missing");
    EXPECT_EQ(platform::logTextOf(std::runtime_error("IDD location 'a'b\n' is missing")),
              "IDD location 'a'b\\n' is missing");
    const std::exception& caught = quoting;
    EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&caught), nullptr);
}

}  // namespace
