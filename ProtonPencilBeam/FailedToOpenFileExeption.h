#pragma once
#include "platform/EscapedText.h"

#include <exception>
#include <string>

// The spot-dose file could not be opened; the request runner ends such a run with exit code 7. Its
// text goes into the FATAL line as it is, the file's name quoted as every outside value there.
class FailedToOpenFileExeption : public std::exception, public platform::LogTextFailure {
public:
    explicit FailedToOpenFileExeption(const std::string& fileName)
        : m_message("Could not open file " + platform::quotedText(fileName))
    {
    }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
