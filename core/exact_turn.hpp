// One turn of the conversion, exactly as the per-byte operations make it: the rules every
// faster path is held to, and the text of a bad pair's marker.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/table_lines.hpp"

namespace core {

inline constexpr bool in_code_range(int value) {
    return value >= first_code_byte && value <= last_code_byte;
}

inline constexpr int cell_index(int lead, int trail) {
    return (lead - first_code_byte) * row_length + (trail - first_code_byte);
}

// A cell without its trailing blanks; a tab or zero byte at the end stays.
inline constexpr std::size_t stripped_length(const std::uint8_t* cell) {
    std::size_t length = cell_width;
    while (length > 0 && cell[length - 1] == ' ') --length;
    return length;
}

inline constexpr char hex_digit(int value) {
    return "0123456789ABCDEF"[value & 0xF];
}

// Told of each turn that writes a marker or drops a lead byte, with the position of its lead
// byte among the bytes the loop was given, in the order of the turns: how a caller that reports
// them counts them, from the loop itself. NoTally, the loop that counts nothing, is the same code
// as a loop without a tally.
template <class T>
concept Tally = requires(T& tally, std::uint64_t at) {
    tally.marker(at);
    tally.dropped(at);
};

struct NoTally {
    void marker(std::uint64_t /*at*/) {}
    void dropped(std::uint64_t /*at*/) {}
};

template <class T>
inline constexpr bool counts_turns = !std::is_same_v<std::remove_cvref_t<T>, NoTally>;

// A tally told positions from `at` on: the loop's parts count from where they start.
template <Tally T> struct TallyFrom {
    T& tally;
    std::uint64_t at;
    void marker(std::uint64_t offset) { tally.marker(at + offset); }
    void dropped(std::uint64_t offset) { tally.dropped(at + offset); }
};

template <Tally T> auto tally_from(T& tally, std::uint64_t at) {
    if constexpr (counts_turns<T>)
        return TallyFrom<T>{tally, at};
    else
        return NoTally{};
}

// One turn of the loop, through the per-byte operations. A turn starts with nothing pending. A
// byte below 0x80 is copied; a byte from 0x80 up is the pending lead byte, and the next step's
// byte is its trail byte: a byte below 0x80 there is copied and the lead byte dropped, a pair
// in the code range is replaced by its cell, any other pair by its marker. The end of the input
// drops a pending lead byte. Gives the count of bytes the turn took, 0 at the end of the input.
// The tally hears of a marker or a dropped lead byte at position 0, the turn's first byte.
template <class Input, class Output, Tally T>
std::size_t exact_turn(Input& input, Output& output, const std::uint8_t* cells, T&& tally) {
    if (input.end_of_file()) return 0;
    const std::uint8_t lead = input.read_byte();
    if (lead < 0x80) {
        output.statement(&lead, 1);
        return 1;
    }
    if (input.end_of_file()) {
        tally.dropped(0);
        return 0;
    }
    const std::uint8_t trail = input.read_byte();
    if (trail < 0x80) {
        tally.dropped(0);
        output.statement(&trail, 1);
    } else if (in_code_range(lead) && in_code_range(trail)) {
        const std::uint8_t* cell = cells + cell_index(lead, trail) * cell_width;
        output.statement(cell, stripped_length(cell));
    } else {
        tally.marker(0);
        output.marker(lead, trail);
    }
    return 2;
}

inline constexpr std::size_t marker_length = 6;

// The marker of a bad pair, "(" and the two bytes in hexadecimal and ")", as a statement writes
// it, in the first six bytes of eight in memory order.
inline std::uint64_t marker_word(std::uint8_t lead, std::uint8_t trail) {
    const std::uint8_t text[8] = {'(',
                                  static_cast<std::uint8_t>(hex_digit(lead >> 4)),
                                  static_cast<std::uint8_t>(hex_digit(lead)),
                                  static_cast<std::uint8_t>(hex_digit(trail >> 4)),
                                  static_cast<std::uint8_t>(hex_digit(trail)),
                                  ')'};
    return std::bit_cast<std::uint64_t>(text);
}

// The marker stored as eight bytes, of which the last two are overwritten or never written out.
inline void store_marker(std::uint8_t* to, std::uint8_t lead, std::uint8_t trail) {
    const std::uint64_t word = marker_word(lead, trail);
    std::memcpy(to, &word, sizeof word);
}

} // namespace core
