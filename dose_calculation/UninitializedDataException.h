#pragma once
#include <exception>
#include <string>

namespace radio_therapy {

// Thrown by getters whose member was never set.
class UninitializedDataException : public std::exception {
public:
    explicit UninitializedDataException(const char* message) : m_message(message) {}
    UninitializedDataException(const UninitializedDataException&) = default;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace radio_therapy
