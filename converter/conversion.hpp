// The conversion loop: bytes below 0x80 pass through, bytes from 0x80 up are taken in pairs.
// Written against any input with end_of_file()/read_byte() and any output with
// statement()/marker(), so the same loop runs on the numbered files and in memory. An input and
// an output that also show their buffers (ahead()/skip() and room()/commit(), as the numbered
// files' reader and writer do) get a fast path that converts whole blocks of turns straight
// from the one buffer into the other; the byte-by-byte loop takes every turn the fast path
// leaves.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "converter/character_table.hpp"
#include "runtime/runtime.hpp"

namespace converter {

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

inline constexpr char hex_digit(int value) { return "0123456789ABCDEF"[value & 0xF]; }

// One turn of the loop, through the per-byte operations. A turn starts with nothing pending. A
// byte below 0x80 is copied; a byte from 0x80 up is the pending lead byte, and the next step's
// byte is its trail byte: a byte below 0x80 there is copied and the lead byte dropped, a pair
// in the code range is replaced by its cell, any other pair by its marker. The end of the input
// drops a pending lead byte. Gives the count of bytes the turn took, 0 at the end of the input.
template <class Input, class Output>
std::size_t exact_turn(Input& input, Output& output, const std::uint8_t* cells) {
    if (input.end_of_file()) return 0;
    const std::uint8_t lead = input.read_byte();
    if (lead < 0x80) {
        output.statement(&lead, 1);
        return 1;
    }
    if (input.end_of_file()) return 0;
    const std::uint8_t trail = input.read_byte();
    if (trail < 0x80) {
        output.statement(&trail, 1);
    } else if (in_code_range(lead) && in_code_range(trail)) {
        const std::uint8_t* cell = cells + cell_index(lead, trail) * cell_width;
        output.statement(cell, stripped_length(cell));
    } else {
        output.marker(lead, trail);
    }
    return 2;
}

// --- the fast path ---

// What a turn that starts with the bytes b0 b1 writes, for every turn the fast path takes: b0
// and b1 when both are below 0x80 (two copied bytes in one turn, which takes both); b0 itself
// when only b0 is below 0x80 (the turn takes b0 alone); nothing when b0 is from 0x80 up and b1
// below (the lead byte is dropped, and b1 starts the next turn); the stripped cell when b0 and
// b1 are both in the code range (the turn takes both). Derived from the cells once per
// conversion. An entry is the written bytes followed by their count, four bytes in memory
// order, so that it can be stored whole. The entries of the other pairs (a bad pair's marker)
// are never read and never set.
class TurnTable {
  public:
    explicit TurnTable(const std::uint8_t* cells) {
        for (int b1 = 0; b1 < 0x100; ++b1) {
            for (int b0 = 0; b0 < 0x80; ++b0) {
                const std::uint8_t copied[4] = {static_cast<std::uint8_t>(b0),
                                                static_cast<std::uint8_t>(b1 < 0x80 ? b1 : 0), 0,
                                                static_cast<std::uint8_t>(b1 < 0x80 ? 2 : 1)};
                entries_[key(b0, b1)] = std::bit_cast<std::uint32_t>(copied);
            }
            if (b1 < 0x80) std::fill_n(&entries_[key(0x80, b1)], 0x80, std::uint32_t{0});
        }
        for (int lead = first_code_byte; lead <= last_code_byte; ++lead) {
            for (int trail = first_code_byte; trail <= last_code_byte; ++trail) {
                const std::uint8_t* cell = cells + cell_index(lead, trail) * cell_width;
                const std::uint8_t written[4] = {cell[0], cell[1], cell[2],
                                                 static_cast<std::uint8_t>(stripped_length(cell))};
                entries_[key(lead, trail)] = std::bit_cast<std::uint32_t>(written);
            }
        }
    }
    // The table, or nothing when there is no memory for it (then the loop goes byte by byte).
    static std::unique_ptr<const TurnTable> derive(const std::uint8_t* cells) {
        return std::unique_ptr<const TurnTable>(new (std::nothrow) TurnTable(cells));
    }

    // The entry of the turn that starts at `bytes` (two bytes are read).
    std::uint32_t entry(const std::uint8_t* bytes) const { return entries_[key(bytes)]; }
    static constexpr std::size_t length(std::uint32_t entry) {
        return std::endian::native == std::endian::little ? entry >> 24 : entry & 0xFF;
    }

  private:
    // The first byte in the low half, so that the entries of a lead byte before one and the
    // same second byte lie together.
    static constexpr std::size_t key(int b0, int b1) {
        return static_cast<std::size_t>(b0) | static_cast<std::size_t>(b1) << 8;
    }
    static std::size_t key(const std::uint8_t* bytes) { return key(bytes[0], bytes[1]); }
    std::uint32_t entries_[0x10000];
};

// The fast path takes the input in blocks of up to 64 bytes, one bit per byte.
inline constexpr std::size_t block_size = 64;
static_assert(runtime::buffer_margin >= block_size + 1,
              "a block's 64 bytes and the trail byte after them are read from behind ahead()");
static_assert(runtime::buffer_margin >= 2, "a marker is stored as eight bytes");
inline constexpr std::size_t most_written_by_block = block_size / 2 * cell_width;

// The bytes of a block (64 are read): which are high (0x80 up), and which of those are outside
// the code range.
struct BlockBytes {
    std::uint64_t high = 0;
    std::uint64_t outside = 0;
};

inline BlockBytes block_bytes_portable(const std::uint8_t* bytes) {
    BlockBytes block;
    for (std::size_t i = 0; i < block_size; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (bytes[i] >= 0x80) block.high |= bit;
        if (bytes[i] >= 0x80 && !in_code_range(bytes[i])) block.outside |= bit;
    }
    return block;
}

inline BlockBytes block_bytes(const std::uint8_t* bytes) {
#if defined(__SSE2__)
    // Taken as signed bytes, the high bytes are the negative ones: 0xA1 is -95, 0xFF is -1.
    BlockBytes block;
    for (std::size_t part = 0; part < block_size / 16; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(-95)),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8(-1)));
        const std::size_t shift = 16 * part;
        block.high |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << shift;
        block.outside |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(outside))}
                         << shift;
    }
    return block;
#else
    return block_bytes_portable(bytes);
#endif
}

// The first, third, fifth ... byte of every run of set bits: among the high bytes of a block
// that starts with nothing pending, the lead bytes (pairing goes by position alone).
inline constexpr std::uint64_t lead_bytes(std::uint64_t high) {
    constexpr std::uint64_t even = 0x5555555555555555;
    const std::uint64_t run_starts = high & ~(high << 1);
    // Adding its start bit to a run clears the run (the carry stops at the byte behind it), so
    // this leaves the runs that start at an odd position.
    const std::uint64_t odd_runs = (high + (run_starts & even)) & high;
    return (high & ~odd_runs & even) | (odd_runs & ~even);
}

// The marker of a bad pair, "(" and the two bytes in hexadecimal and ")", as a statement writes
// it; stored as eight bytes, of which the last two are overwritten or never written out.
inline void store_marker(std::uint8_t* to, std::uint8_t lead, std::uint8_t trail) {
    const std::uint8_t text[8] = {'(',
                                  static_cast<std::uint8_t>(hex_digit(lead >> 4)),
                                  static_cast<std::uint8_t>(hex_digit(lead)),
                                  static_cast<std::uint8_t>(hex_digit(trail >> 4)),
                                  static_cast<std::uint8_t>(hex_digit(trail)),
                                  ')'};
    std::memcpy(to, text, sizeof text);
}
inline constexpr std::size_t marker_length = 6;

// What convert_buffered() did: the bytes it took from the input and those it stored.
struct Converted {
    std::size_t taken = 0;
    std::size_t stored = 0;
};

// Converts whole turns straight from `ahead` into `room` while there are two bytes ahead and
// room for what the next turn writes, a block at a time. A turn starts at every lead byte and
// at the first, third, fifth ... byte of every run of bytes below 0x80, and takes one byte or
// two. A turn that would take its second byte from behind the block waits for the next block.
// `ahead` must be followed by block_size + 1 readable bytes and `room` by two writable ones. (Kept
// out of line: it has its registers to itself, whatever loop calls it.)
[[gnu::noinline]] inline Converted convert_buffered(std::span<const std::uint8_t> ahead,
                                                    std::span<std::uint8_t> room,
                                                    const TurnTable& turns) {
    if (ahead.size() < 2 || room.size() < cell_width) return {};
    const std::uint8_t* in = ahead.data();
    std::size_t left = ahead.size();
    std::uint8_t* const out = room.data();
    std::size_t filled = 0;

    while (left >= 2) {
        const std::size_t length = std::min(left, block_size);
        const std::uint64_t inside =
            length == block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
        const BlockBytes bytes = block_bytes(in);
        const std::uint64_t high = bytes.high & inside;
        if (high == 0 && filled + block_size <= room.size()) { // copied bytes only
            std::memcpy(out + filled, in, block_size);
            filled += length;
            in += length;
            left -= length;
            continue;
        }
        const std::uint64_t leads = lead_bytes(high);
        const std::uint64_t copied = lead_bytes(~high & inside); // one or two bytes each
        const std::uint64_t waiting = (leads | copied) & (std::uint64_t{1} << (length - 1));
        const std::uint64_t paired = leads & ~waiting & (high >> 1); // trail byte from 0x80 up
        const std::uint64_t bad_pairs = paired & (bytes.outside | bytes.outside >> 1);
        std::uint64_t turn_starts = (leads | copied) & ~waiting;
        std::size_t taken = waiting != 0 ? length - 1 : length;
        const auto write_turn = [&](unsigned at) {
            const std::uint32_t entry = turns.entry(in + at);
            std::memcpy(out + filled, &entry, sizeof entry); // the bytes past the count are
            filled += TurnTable::length(entry);              // overwritten or never written out
        };
        if (bad_pairs != 0) { // markers among the turns
            for (; turn_starts != 0; turn_starts &= turn_starts - 1) {
                const auto at = static_cast<unsigned>(std::countr_zero(turn_starts));
                if (room.size() - filled < marker_length) { // the exact path writes out
                    taken = at;
                    break;
                }
                if ((bad_pairs >> at & 1) != 0) {
                    store_marker(out + filled, in[at], in[at + 1]);
                    filled += marker_length;
                } else {
                    write_turn(at);
                }
            }
        } else {
            if (room.size() - filled >= most_written_by_block) { // no need to look at the room
                for (; turn_starts != 0; turn_starts &= turn_starts - 1)
                    write_turn(static_cast<unsigned>(std::countr_zero(turn_starts)));
            }
            for (; turn_starts != 0; turn_starts &= turn_starts - 1) {
                const auto at = static_cast<unsigned>(std::countr_zero(turn_starts));
                if (room.size() - filled < cell_width) { // the exact path writes out
                    taken = at;
                    break;
                }
                write_turn(at);
            }
        }
        in += taken;
        left -= taken;
        if (turn_starts != 0) break;
    }
    return {ahead.size() - left, filled};
}

template <class Input, class Output>
concept BufferedStreams = requires(Input& input, Output& output, std::size_t count) {
    { input.ahead() } -> std::convertible_to<std::span<const std::uint8_t>>;
    input.skip(count);
    { output.room() } -> std::convertible_to<std::span<std::uint8_t>>;
    output.commit(count);
};

// The loop: where the input and the output show their buffers, the fast path as far as it
// goes and then one exact turn (at the end of the input buffer, where the next turn needs a
// refill, or at the end of the room, where it needs a write-out); elsewhere exact turns only.
template <class Input, class Output>
void convert_stream(Input& input, Output& output, const std::uint8_t* cells) {
    if constexpr (BufferedStreams<Input, Output>) {
        if (const auto turns = TurnTable::derive(cells)) {
            do {
                const Converted done = convert_buffered(input.ahead(), output.room(), *turns);
                if (done.taken != 0) input.skip(done.taken); // none before the first turn
                if (done.stored != 0) output.commit(done.stored);
            } while (exact_turn(input, output, cells) != 0);
            return;
        }
    }
    while (exact_turn(input, output, cells) != 0) {
    }
}

// The numbered files of the run: input file number 1, output file number 2.
struct InputFile {
    runtime::FileReader reader;
    InputFile(runtime::Runtime& runtime, int number) : reader(runtime, number) {}
    bool end_of_file() { return reader.end_of_file(); }
    std::uint8_t read_byte() { return reader.read_byte(); }
    std::span<const std::uint8_t> ahead() const { return reader.ahead(); }
    void skip(std::size_t count) { reader.skip(count); }
};

struct OutputFile {
    runtime::FileWriter writer;
    OutputFile(runtime::Runtime& runtime, int number) : writer(runtime, number) {}
    void statement(const std::uint8_t* bytes, std::size_t count) {
        writer.statement({bytes, count});
    }
    // The four items "(", the lead byte's two digits, the trail byte's two digits and ")" give
    // the file the same six bytes as one item of six.
    void marker(std::uint8_t lead, std::uint8_t trail) {
        std::uint8_t text[8];
        store_marker(text, lead, trail);
        writer.statement({text, marker_length});
    }
    std::span<std::uint8_t> room() { return writer.room(); }
    void commit(std::size_t count) { writer.commit(count); }
};

// The loop is flattened into this one function, so that the reader's and the writer's fields
// stay in registers from byte to byte.
[[gnu::flatten]] inline void run_conversion(runtime::Runtime& runtime,
                                            const CharacterTable& table) {
    InputFile input{runtime, 1};
    OutputFile output{runtime, 2};
    convert_stream(input, output, table.cell(0));
}

} // namespace converter
