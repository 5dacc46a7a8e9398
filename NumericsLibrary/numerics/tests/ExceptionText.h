#pragma once
// The what() text of the exception of the given type that f throws, or "nothing thrown", so a
// test can compare an exception's fixed text in one expectation.
#include <string>

namespace numerics_test {

template <typename Exception, typename F>
std::string thrownText(F&& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

}  // namespace numerics_test
