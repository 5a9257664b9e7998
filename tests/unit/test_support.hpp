// Helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/errors.hpp"

namespace test_support {

// The error number an action raises, or 0 when it raises none.
template <class Action> int error_of(Action&& action) {
    try {
        action();
    } catch (const runtime::RunTimeError& raised) {
        return raised.number;
    }
    return 0;
}

// Bytes as "41 0D 0A " for readable failure messages.
inline std::string hex(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
        text += pair;
    }
    return text;
}

} // namespace test_support
