// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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
        (void)std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c)); // fits
        text += pair;
    }
    return text;
}

// Two byte strings that should be equal; when they are not, the failure names their lengths,
// the offset of the first difference and 16 bytes either side of it, in hexadecimal: never a
// dump of both.
inline testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return testing::AssertionSuccess();
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                      expected.begin())
            .first -
        actual.begin());
    const std::size_t from = at < 16 ? 0 : at - 16;
    return testing::AssertionFailure()
           << actual.size() << " bytes, expected " << expected.size()
           << "; first difference at offset " << at << ":\n  got      [" << from << ":] "
           << hex(actual.substr(from, 32)) << "\n  expected [" << from << ":] "
           << hex(expected.substr(std::min(from, expected.size()), 32));
}

} // namespace test_support
