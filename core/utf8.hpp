// Strict UTF-8, read one byte at a time: no overlong forms, no surrogates, nothing above
// U+10FFFF. The one reading of UTF-8 in the project: names whose shortening may cut a character,
// and the files gb2utf8-tree finds to be UTF-8 already.
#pragma once

#include <cstdint>
#include <string_view>

namespace core {

class Utf8Reader {
  public:
    enum class Step : std::uint8_t {
        ascii,    // a byte below 0x80, outside a sequence
        more,     // a lead or continuation byte; the sequence goes on
        complete, // the last byte of a sequence: code_point() and length() tell it
        invalid,  // no UTF-8 can have this byte here; the reader is not to be used further
    };

    constexpr Step take(std::uint8_t byte) {
        if (needed_ != 0) {
            if (byte < low_ || byte > high_) return Step::invalid;
            code_point_ = code_point_ << 6 | (byte & 0x3Fu);
            low_ = 0x80;
            high_ = 0xBF;
            return --needed_ == 0 ? Step::complete : Step::more;
        }
        if (byte < 0x80) return Step::ascii;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 1;
            code_point_ = byte & 0x1Fu;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 2;
            code_point_ = byte & 0x0Fu;
            if (byte == 0xE0) low_ = 0xA0;  // overlong below
            if (byte == 0xED) high_ = 0x9F; // surrogates above
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 3;
            code_point_ = byte & 0x07u;
            if (byte == 0xF0) low_ = 0x90;  // overlong below
            if (byte == 0xF4) high_ = 0x8F; // beyond U+10FFFF above
        } else {
            return Step::invalid;
        }
        length_ = needed_ + 1;
        return Step::more;
    }

    // Bytes of a sequence are still to come.
    constexpr bool in_sequence() const { return needed_ != 0; }
    // The character of the last complete sequence, and its count of bytes (2 to 4).
    constexpr std::uint32_t code_point() const { return code_point_; }
    constexpr int length() const { return length_; }

  private:
    std::uint32_t code_point_ = 0;
    int needed_ = 0;
    int length_ = 0;
    std::uint8_t low_ = 0x80; // the range of the next byte
    std::uint8_t high_ = 0xBF;
};

inline constexpr bool well_formed_utf8(std::string_view text) {
    Utf8Reader reader;
    for (const char c : text)
        if (reader.take(static_cast<std::uint8_t>(c)) == Utf8Reader::Step::invalid) return false;
    return !reader.in_sequence();
}

} // namespace core
