#pragma once
#include <exception>
#include <string>
#include <utility>

// The spot-dose file could not be opened; the request runner ends such a run with exit code 7.
class FailedToOpenFileExeption : public std::exception {
public:
    explicit FailedToOpenFileExeption(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
