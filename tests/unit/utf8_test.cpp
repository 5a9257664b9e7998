// The one reading of UTF-8: what strict UTF-8 refuses, at the edges of every range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace {

struct Utf8Case {
    std::string_view bytes;
    bool well_formed;
    std::uint32_t last_code_point = 0; // of the last sequence, where there is one
};

TEST(Utf8, RefusesOverlongFormsSurrogatesAndWhatLiesAboveTheLastCodePoint) {
    const Utf8Case cases[] = {
        {"", true},
        {"plain ASCII\r\n", true},
        {"\xC2\x80", true, 0x80},
        {"\xDF\xBF", true, 0x7FF},
        {"\xE0\xA0\x80", true, 0x800},
        {"\xE4\xB8\xAD", true, 0x4E2D},
        {"\xED\x9F\xBF", true, 0xD7FF},
        {"\xEE\x80\x80", true, 0xE000},
        {"\xF0\x90\x80\x80", true, 0x10000},
        {"\xF4\x8F\xBF\xBF", true, 0x10FFFF},
        {"\xC0\x80", false},         // overlong NUL
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x9F\xBF", false},     // overlong
        {"\xF0\x8F\xBF\xBF", false}, // overlong
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},             // a continuation byte alone
        {"\xE4\xB8", false},         // cut short at the end
        {"\xE4\x41\xAD", false},     // cut short by ASCII
        {"\xD6\xD0\xCE\xC4", false}, // GB2312 text
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(core::well_formed_utf8(c.bytes), c.well_formed);
        if (c.last_code_point == 0) continue;
        core::Utf8Reader reader;
        core::Utf8Reader::Step step = core::Utf8Reader::Step::ascii;
        for (const char byte : c.bytes) step = reader.take(static_cast<std::uint8_t>(byte));
        EXPECT_EQ(step, core::Utf8Reader::Step::complete);
        EXPECT_EQ(reader.code_point(), c.last_code_point);
        EXPECT_EQ(reader.length(), static_cast<int>(c.bytes.size()));
    }
}

} // namespace
