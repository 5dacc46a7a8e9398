#pragma once
#include <stdexcept>
#include <string>

// A request refused by validation; the request runner ends such a run with exit code 9.
class validation_error : public std::logic_error {
public:
    explicit validation_error(const std::string& message) : std::logic_error(message) {}
    explicit validation_error(const char* message) : std::logic_error(message) {}
    ~validation_error() override = default;
    validation_error(const validation_error&) = default;
    validation_error& operator=(const validation_error&) = default;
};

// Throws validation_error with the message when the condition does not hold.
inline void refuseUnless(bool condition, const char* message)
{
    if (!condition) {
        throw validation_error(message);
    }
}
