#include "platform/EscapedText.h"

#include <cstddef>

namespace platform {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// U+2028 to U+202E (the line and paragraph separators, the embeddings and overrides), U+2066 to
// U+2069 (the isolates), U+200E and U+200F (the left-to-right and right-to-left marks) and U+061C
// (the Arabic letter mark): a viewer that honours them breaks the line there, or shows the rest of
// it reordered, so that a quoted path reads as another.
bool isLayoutControl(std::string_view sequence)
{
    const auto byte = [&sequence](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2)
        return byte(0) == 0xd8 && byte(1) == 0x9c;
    if (sequence.size() != 3 || byte(0) != 0xe2)
        return false;
    return (byte(1) == 0x80 && ((byte(2) >= 0xa8 && byte(2) <= 0xae) || byte(2) == 0x8e || byte(2) == 0x8f)) ||
           (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

// The length of the well-formed UTF-8 sequence of a character at or above U+00A0 that starts at
// text[at]; 0 when none starts there, or when it is a layout control.
std::size_t printableSequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the byte after the lead, which rules out overlong
    unsigned char high = 0xbf;  // forms, surrogates and code points above U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        if (lead == 0xc2)
            low = 0xa0;  // U+0080 to U+009F are control characters
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(at + i)))
            return 0;
    }
    return isLayoutControl(text.substr(at, length)) ? 0 : length;
}

void appendHexEscape(std::string& out, unsigned char byte)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\x";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0f];
}

// The text escaped as escapedText says, and with escapeQuotes each single quote written \'.
std::string escaped(std::string_view text, bool escapeQuotes)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            if (byte == '\\' || (escapeQuotes && byte == '\''))
                out += '\\';
            out += static_cast<char>(byte);
            ++at;
        } else if (byte == '\n') {
            out += "\\n";
            ++at;
        } else if (byte == '\r') {
            out += "\\r";
            ++at;
        } else if (byte == '\t') {
            out += "\\t";
            ++at;
        } else if (const std::size_t length = byte >= 0x80 ? printableSequenceLength(text, at) : 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            appendHexEscape(out, byte);
            ++at;
        }
    }
    return out;
}

}  // namespace

std::string escapedText(std::string_view text)
{
    return escaped(text, false);
}

std::string quotedText(std::string_view text)
{
    return "'" + quoteEscapedText(text) + "'";
}

std::string quoteEscapedText(std::string_view text)
{
    return escaped(text, true);
}

std::string logTextOf(const std::exception& error)
{
    return dynamic_cast<const LogTextFailure*>(&error) != nullptr ? std::string(error.what())
                                                                   : escapedText(error.what());
}

}  // namespace platform
