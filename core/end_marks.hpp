// Where the first end-of-file mark (0x1A) lies among a file's bytes: the scan every block of
// input goes through. The portable form is the definition; the SSE2 one gives the same, 64 bytes
// at a time, on every host alike (a C library's memchr may take one byte at a time).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

inline constexpr std::uint8_t end_mark = 0x1A;

// The index of the first 0x1A of the `count` bytes at `bytes`, or `count` when there is none.
inline std::size_t find_end_mark_portable(const std::uint8_t* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count && bytes[at] != end_mark) ++at;
    return at;
}

inline std::size_t find_end_mark(const std::uint8_t* bytes, std::size_t count) {
#if defined(__SSE2__)
    const __m128i mark = _mm_set1_epi8(static_cast<char>(end_mark));
    const auto marks_of = [&](std::size_t at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), mark);
    };
    std::size_t at = 0;
    for (; count - at >= 64; at += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(marks_of(at), marks_of(at + 16)),
                                         _mm_or_si128(marks_of(at + 32), marks_of(at + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; count - at >= 16; at += 16) {
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(marks_of(at)));
        if (found != 0) return at + static_cast<std::size_t>(__builtin_ctz(found));
    }
    return at + find_end_mark_portable(bytes + at, count - at);
#else
    return find_end_mark_portable(bytes, count);
#endif
}

} // namespace core
