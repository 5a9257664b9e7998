// Where the lines of the character table end among 64 of its bytes, one bit per byte: what the
// table's loader scans for. The portable form is the definition; the SSE2 one gives the same.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

inline constexpr std::uint8_t carriage_return = 0x0D;
inline constexpr std::uint8_t line_feed = 0x0A;
inline constexpr std::size_t line_marks_block = 64;

// The CR, LF and zero bytes among 64 bytes, one bit per byte.
struct LineMarks {
    std::uint64_t returns = 0;
    std::uint64_t feeds = 0;
    std::uint64_t zeros = 0;
};

inline LineMarks line_marks_portable(const std::uint8_t* bytes) {
    LineMarks marks;
    for (std::size_t i = 0; i < line_marks_block; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (bytes[i] == carriage_return) marks.returns |= bit;
        if (bytes[i] == line_feed) marks.feeds |= bit;
        if (bytes[i] == 0x00) marks.zeros |= bit;
    }
    return marks;
}

inline LineMarks line_marks(const std::uint8_t* bytes) {
#if defined(__SSE2__)
    LineMarks marks;
    for (std::size_t part = 0; part < line_marks_block / 16; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        const auto mask = [&v](char byte) {
            return std::uint64_t{static_cast<std::uint16_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(byte))))};
        };
        marks.returns |= mask(carriage_return) << (16 * part);
        marks.feeds |= mask(line_feed) << (16 * part);
        marks.zeros |= mask(0x00) << (16 * part);
    }
    return marks;
#else
    return line_marks_portable(bytes);
#endif
}

} // namespace core
