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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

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

inline constexpr char hex_digit(int value) {
    return "0123456789ABCDEF"[value & 0xF];
}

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

inline constexpr int square_cells = row_length * row_length; // the cells a pair can read

// What each pair of the code square writes: the stripped cell followed by its length, four
// bytes in memory order, so that an entry can be stored whole. Derived from the cells once per
// conversion. The entries are found by the two bytes of the pair read as one 16-bit number,
// lead byte first in memory: each trail byte has a row of 256 entries, of which the 94 of the
// lead bytes in the code range are used; those are 35 KB, which stay in the cache on any mix
// of characters.
// The derived tables take plain memory: without it the loop does without them, and the run's
// handling of a refused allocation (which ends the run) stays out of it.
struct FreeTable {
    void operator()(const void* table) const { std::free(const_cast<void*>(table)); }
};
template <class Table> using DerivedTable = std::unique_ptr<const Table, FreeTable>;

template <class Table> DerivedTable<Table> derive_table(const std::uint8_t* cells) {
    static_assert(std::is_trivially_destructible_v<Table>);
    void* memory = std::malloc(sizeof(Table));
    if (memory == nullptr) return nullptr;
    return DerivedTable<Table>(new (memory) Table(cells));
}

class PairTable {
  public:
    explicit PairTable(const std::uint8_t* cells) {
        for (int lead = first_code_byte; lead <= last_code_byte; ++lead) {
            const std::uint8_t* cell = cells + cell_index(lead, first_code_byte) * cell_width;
            for (std::size_t trail = 0; trail < row_length; ++trail, cell += cell_width)
                entries_[key(lead, first_code_byte) + (trail << 8)] = entry_of(cell);
        }
    }
    // The entry of a cell: its bytes and its length without trailing blanks (up to its last
    // byte that is no blank).
    static std::uint32_t entry_of(const std::uint8_t* cell) {
        const std::uint32_t bytes =
            std::uint32_t{cell[0]} | std::uint32_t{cell[1]} << 8 | std::uint32_t{cell[2]} << 16;
        const auto length = static_cast<std::uint32_t>(std::bit_width(bytes ^ 0x202020u) + 7) / 8;
        const std::uint8_t written[4] = {cell[0], cell[1], cell[2],
                                         static_cast<std::uint8_t>(length)};
        return std::bit_cast<std::uint32_t>(written);
    }
    // The table, or nothing when there is no memory for it (then the loop goes byte by byte).
    static DerivedTable<PairTable> derive(const std::uint8_t* cells) {
        return derive_table<PairTable>(cells);
    }

    // The entry of the pair at `bytes`, both in the code range.
    std::uint32_t entry(const std::uint8_t* bytes) const { return entries_[key(bytes)]; }
    // The same for a pair of any two bytes, which gives some entry of the table for two bytes
    // that are not both in the code range, so that it can be read before it is known whether
    // it is needed.
    std::uint32_t any_entry(const std::uint8_t* bytes) const {
        return entries_[std::min(key(bytes), key_count - 1)];
    }
    static constexpr std::size_t length(std::uint32_t entry) {
        return std::endian::native == std::endian::little ? entry >> 24 : entry & 0xFF;
    }

  private:
    static constexpr std::size_t key(int lead, int trail) {
        return static_cast<std::size_t>((lead - first_code_byte) | (trail - first_code_byte) << 8);
    }
    static std::size_t key(const std::uint8_t* bytes) {
        std::uint16_t both;
        std::memcpy(&both, bytes, sizeof both);
        if constexpr (std::endian::native == std::endian::big)
            both = static_cast<std::uint16_t>(both >> 8 | both << 8);
        // Either byte below the code range makes a key past the last (the subtraction wraps) or
        // one of an unused entry.
        return static_cast<std::size_t>(both) -
               (std::size_t{first_code_byte} | std::size_t{first_code_byte} << 8);
    }
    // The last key is that of FE FE: (0xFE - 0xA1) * 257.
    static constexpr std::size_t key_count = (last_code_byte - first_code_byte) * 257 + 1;
    std::uint32_t entries_[key_count] = {}; // the unused ones zero
};

// The same entries read from the cells themselves, without a table: what a conversion starts
// with, so that a short input never pays for deriving the pair table (most of its cost is the
// fresh memory it fills).
class CellPairs {
  public:
    explicit CellPairs(const std::uint8_t* cells) : cells_(cells) {}
    std::uint32_t entry(const std::uint8_t* bytes) const {
        return entry_at(static_cast<std::size_t>(cell_index(bytes[0], bytes[1])));
    }
    // Two bytes outside the code range give the entry of some cell of the square.
    std::uint32_t any_entry(const std::uint8_t* bytes) const {
        // Either byte below the code range makes the index wrap past the last cell.
        const std::size_t index = (std::size_t{bytes[0]} - first_code_byte) * row_length +
                                  (std::size_t{bytes[1]} - first_code_byte);
        return entry_at(std::min<std::size_t>(index, square_cells - 1));
    }

  private:
    // One load for the cell's bytes (the square's cells are followed by the two after it, so
    // the fourth byte read is always in the table), and for most cells no count of bits.
    std::uint32_t entry_at(std::size_t index) const {
        const std::uint8_t* const cell = cells_ + index * cell_width;
        if constexpr (std::endian::native != std::endian::little) return PairTable::entry_of(cell);
        std::uint32_t bytes;
        std::memcpy(&bytes, cell, sizeof bytes);
        bytes &= 0xFFFFFF;
        // Most cells are three bytes long, without blanks at the end.
        if ((bytes >> 16) != ' ') [[likely]]
            return bytes | std::uint32_t{3} << 24;
        // The bits up to the last byte that is no blank, and one more, so that there is one.
        const std::uint32_t marks = (bytes ^ 0x202020u) << 1 | 1;
        const auto length = static_cast<std::uint32_t>(38 - std::countl_zero(marks)) / 8;
        return bytes | length << 24;
    }

    const std::uint8_t* cells_;
};

// How the block functions take the pairs: the cells' view by value, so that the stores into
// the output cannot be taken to change where it reads; the table by reference.
template <class Pairs>
using PassedPairs = std::conditional_t<std::is_same_v<Pairs, CellPairs>, CellPairs, const Pairs&>;

// What a turn that starts with the bytes b0 b1 writes, for the turns of the fast path through
// blocks of short runs: b0 and b1 when both are below 0x80 (two copied bytes in one turn,
// which takes both); b0 itself when only b0 is below 0x80 (the turn takes b0 alone); the
// stripped cell when b0 and b1 are both in the code range (the turn takes both). An entry is
// the written bytes followed by their count, four bytes in memory order. 256 KiB, found by the
// two bytes read as one 16-bit number: one load for any turn, but more to derive than the pair
// table, so it is derived only once a conversion has gone far enough to repay it. The entries
// of the other pairs are never read and stay zero.
class TurnTable {
  public:
    explicit TurnTable(const std::uint8_t* cells) {
        for (int b1 = 0; b1 < 0x100; ++b1) {
            for (int b0 = 0; b0 < 0x80; ++b0) {
                const std::uint8_t copied[4] = {static_cast<std::uint8_t>(b0),
                                                static_cast<std::uint8_t>(b1 < 0x80 ? b1 : 0), 0,
                                                static_cast<std::uint8_t>(b1 < 0x80 ? 2 : 1)};
                std::memcpy(&entries_[key(b0, b1)], copied, sizeof copied);
            }
        }
        for (int lead = first_code_byte; lead <= last_code_byte; ++lead) {
            for (int trail = first_code_byte; trail <= last_code_byte; ++trail)
                entries_[key(lead, trail)] =
                    PairTable::entry_of(cells + cell_index(lead, trail) * cell_width);
        }
    }
    // The table, or nothing when there is no memory for it.
    static DerivedTable<TurnTable> derive(const std::uint8_t* cells) {
        return derive_table<TurnTable>(cells);
    }

    // The entry of the turn that starts at `bytes` (two bytes are read).
    std::uint32_t entry(const std::uint8_t* bytes) const {
        return entries_[key(bytes[0], bytes[1])];
    }

  private:
    static constexpr std::size_t key(int b0, int b1) {
        return static_cast<std::size_t>(b0) | static_cast<std::size_t>(b1) << 8;
    }
    std::uint32_t entries_[0x10000] = {};
};

// After how many bytes converted by the fast path a conversion derives each of its tables:
// about where the table has paid for deriving it and for the fresh memory it fills (the pair
// table is 95 KB, the turn table 256 KiB).
struct TablesAfter {
    std::size_t pairs = std::size_t{128} << 10;
    std::size_t turns = std::size_t{1} << 20;
};

// The fast path takes the input in blocks of up to 64 bytes, one bit per byte.
inline constexpr std::size_t block_size = 64;
// Copied bytes are copied 16 at a time.
inline constexpr std::size_t copy_width = 16;
static_assert(runtime::buffer_margin >= block_size + 1,
              "a block's 64 bytes and the byte after them are read from behind ahead()");
static_assert(runtime::buffer_margin >= block_size,
              "a block of copied bytes is stored as 64 bytes, other copied bytes 16 at a time");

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

// Copies `count` bytes, at least one, 16 at a time: up to 15 bytes behind `to + count` are
// overwritten, and as many behind `from + count` are read.
inline void copy_run(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    std::memcpy(to, from, copy_width);
    for (std::size_t done = copy_width; done < count; done += copy_width)
        std::memcpy(to + done, from + done, copy_width);
}

// What convert_buffered() did: the bytes it took from the input and those it stored.
struct Converted {
    std::size_t taken = 0;
    std::size_t stored = 0;
};

// The turns of a block that starts with nothing pending. Every lead byte is a turn: one before
// a byte from 0x80 up takes it as its trail byte and writes a cell or a marker, one before a
// byte below 0x80 is dropped. The bytes below 0x80 between them are copied. A lead byte that
// is the block's last byte waits for the next block (or the exact path), which takes it with
// its trail byte.
struct BlockTurns {
    std::uint64_t leads = 0;   // the lead bytes the block takes
    std::uint64_t dropped = 0; // those before a byte below 0x80
    std::uint64_t bad = 0;     // those whose pair writes a marker
    std::size_t taken = 0;     // the bytes the block takes
    std::size_t length = 0;    // the bytes of the block
};

inline BlockTurns block_turns(const BlockBytes& bytes, std::size_t length) {
    const std::uint64_t inside =
        length == block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    const std::uint64_t high = bytes.high & inside;
    const std::uint64_t last = std::uint64_t{1} << (length - 1);
    BlockTurns turns;
    turns.length = length;
    turns.leads = lead_bytes(high);
    turns.taken = (turns.leads & last) != 0 ? length - 1 : length;
    turns.leads &= ~last;
    const std::uint64_t paired = turns.leads & (high >> 1);
    turns.dropped = turns.leads & ~paired;
    turns.bad = paired & (bytes.outside | bytes.outside >> 1);
    return turns;
}

// Makes the turns of a block that holds no marker and no dropped lead byte, from `in` into
// `out` + `filled`, with room for anything the block writes; gives the bytes taken. The copied
// bytes before each lead byte are stored 16 at a time whatever their count (and 16 more at a
// time where `long_gaps`): each goes to the address of its position in the block plus `to`,
// which starts at the room and moves with every cell by its length less 2.
template <bool long_gaps, class Pairs>
std::size_t convert_regular_block(const std::uint8_t* in, std::uint8_t* out, std::size_t& filled,
                                  const BlockTurns& turns, PassedPairs<Pairs> pairs) {
    // An address as a number: where a cell is shorter than its pair, `to` lies before the room.
    std::uintptr_t to = reinterpret_cast<std::uintptr_t>(out) + filled;
    const auto at_to = [&to](std::size_t position) {
        return reinterpret_cast<std::uint8_t*>(to + position);
    };
    std::size_t from = 0; // the first copied byte before the next lead byte
    for (std::uint64_t rest = turns.leads; rest != 0; rest &= rest - 1) {
        const std::size_t at = static_cast<unsigned>(std::countr_zero(rest));
        if constexpr (long_gaps)
            copy_run(at_to(from), in + from, at - from);
        else
            std::memcpy(at_to(from), in + from, copy_width);
        const std::uint32_t entry = pairs.entry(in + at);
        std::memcpy(at_to(at), &entry, sizeof entry);
        to += PairTable::length(entry) - 2;
        from = at + 2;
    }
    if (turns.taken != from) copy_run(at_to(from), in + from, turns.taken - from);
    filled = static_cast<std::size_t>(to + turns.taken - reinterpret_cast<std::uintptr_t>(out));
    return turns.taken;
}

// Whether the block holds a run of more than 16 bytes below 0x80.
inline bool has_long_runs(const BlockBytes& bytes) {
    std::uint64_t runs = ~bytes.high; // then: the starts of 2, 4, 8, 16, 17 in a row
    runs &= runs >> 1;
    runs &= runs >> 2;
    runs &= runs >> 4;
    runs &= runs >> 8;
    runs &= runs >> 1;
    return runs != 0;
}

// The turns of a block of pairs in the code range and short runs through the turn table:
// copied bytes go two to a turn, and a turn takes two bytes or one. A copied byte at the end of
// the block that might pair with the byte behind it waits for the next block. Where the room
// may be too short for the block, the turns stop where a cell would not fit, for the exact path
// to write out (`stopped`). Gives the bytes taken.
inline std::size_t convert_short_run_block(const std::uint8_t* in, std::uint8_t* out,
                                           std::size_t& filled, std::size_t room,
                                           const BlockBytes& bytes, const BlockTurns& turns,
                                           const TurnTable& table, bool& stopped) {
    std::size_t taken = turns.taken;
    const std::uint64_t inside =
        taken == block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << taken) - 1;
    std::uint64_t copied = lead_bytes(~bytes.high & inside); // one or two bytes each
    // A lead byte behind the block's last byte below 0x80 makes it a turn of one byte; without
    // one, the byte behind it is unknown.
    if (taken != 0 && (copied >> (taken - 1) & 1) != 0 && turns.taken == turns.length) {
        copied &= ~(std::uint64_t{1} << (taken - 1));
        --taken;
    }
    std::uint64_t rest = turns.leads | copied;
    if (room - filled >= block_size / 2 * cell_width) { // room for 32 cells
        for (; rest != 0; rest &= rest - 1) {
            const std::uint32_t entry = table.entry(in + std::countr_zero(rest));
            std::memcpy(out + filled, &entry, sizeof entry);
            filled += PairTable::length(entry);
        }
        return taken;
    }
    for (; rest != 0; rest &= rest - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(rest));
        if (room - filled < cell_width) {
            stopped = true;
            return at;
        }
        const std::uint32_t entry = table.entry(in + at);
        std::memcpy(out + filled, &entry, sizeof entry);
        filled += PairTable::length(entry);
    }
    return taken;
}

// The same for a block that may hold anything, where the turns stop at the end of the room:
// copied bytes fill it, and a cell or a marker that does not fit is left to the exact path,
// which writes out.
template <class Pairs>
[[gnu::noinline]] std::size_t convert_any_block(const std::uint8_t* in, std::uint8_t* out,
                                                std::size_t& filled, std::size_t room,
                                                const BlockTurns& turns, PassedPairs<Pairs> pairs) {
    std::size_t from = 0; // the first copied byte before the next lead byte
    for (std::uint64_t rest = turns.leads; rest != 0; rest &= rest - 1) {
        const auto at = static_cast<std::size_t>(static_cast<unsigned>(std::countr_zero(rest)));
        // The copied bytes before the lead byte: 16 are stored whatever their count.
        const std::size_t gap = at - from;
        if (gap > room - filled) {
            const std::size_t fits = room - filled;
            if (fits != 0) copy_run(out + filled, in + from, fits);
            filled = room;
            return from + fits;
        }
        copy_run(out + filled, in + from, gap);
        filled += gap;
        // Without a branch on the kind of turn: a dropped lead byte writes nothing and takes
        // one byte, a marker six bytes, a cell its length.
        const std::uint8_t lead = in[at];
        const std::uint8_t trail = in[at + 1];
        const std::uint64_t dropped = std::uint64_t{0} - (turns.dropped >> at & 1);
        const std::uint64_t bad = std::uint64_t{0} - (turns.bad >> at & 1);
        const std::uint32_t entry = pairs.any_entry(in + at);
        const std::uint64_t word = (marker_word(lead, trail) & bad) | (entry & ~bad);
        const std::size_t written =
            ((marker_length & bad) | (PairTable::length(entry) & ~bad)) & ~dropped;
        if (written > room - filled) return at;
        std::memcpy(out + filled, &word, sizeof word);
        filled += written;
        from = at + 2 - (dropped & 1);
    }
    // The copied bytes after the last lead byte.
    const std::size_t tail = std::min(turns.taken - from, room - filled);
    if (tail != 0) copy_run(out + filled, in + from, tail);
    filled += tail;
    return from + tail;
}

// Converts whole turns straight from `ahead` into `room` a block at a time, as long as there
// are bytes ahead and room for what the next turn writes; copied bytes that find the room too
// short fill it. `ahead` must be followed by runtime::buffer_margin readable bytes and `room`
// by as many writable ones. (Kept out of line: it has its registers to itself, whatever loop
// calls it.)
template <class Pairs>
[[gnu::noinline]] Converted convert_buffered(std::span<const std::uint8_t> ahead,
                                             std::span<std::uint8_t> room, const Pairs& pairs,
                                             const TurnTable* turn_table = nullptr) {
    if (ahead.empty() || room.empty()) return {}; // a character device shows neither
    const std::uint8_t* in = ahead.data();
    std::size_t left = ahead.size();
    std::uint8_t* const out = room.data();
    std::size_t filled = 0;

    while (left != 0) {
        const std::size_t length = std::min(left, block_size);
        const BlockBytes bytes = block_bytes(in);
        const std::uint64_t inside =
            length == block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
        const std::size_t free = room.size() - filled;
        if ((bytes.high & inside) == 0) { // copied bytes only: as many as there is room for
            const std::size_t count = std::min(length, free);
            std::memcpy(out + filled, in, block_size);
            filled += count;
            in += count;
            left -= count;
            if (count == length) continue;
            break;
        }
        BlockTurns turns = block_turns(bytes, length);
        std::size_t taken = 0;
        bool stopped = false; // by the room
        const bool irregular = (turns.dropped | turns.bad) != 0;
        if (!irregular && turn_table != nullptr && !has_long_runs(bytes)) {
            taken = convert_short_run_block(in, out, filled, room.size(), bytes, turns, *turn_table,
                                            stopped);
            in += taken;
            left -= taken;
            if (stopped || taken == 0) break;
            continue;
        }
        // A block of pairs and copied bytes that may not fit the room is shortened to what is
        // sure to fit: every pair writes at most one byte more than it takes.
        const bool regular = !irregular && free >= cell_width;
        if (regular && length + length / 2 > free &&
            length + static_cast<std::size_t>(std::popcount(turns.leads)) > free)
            turns = block_turns(bytes, std::min(length, free / cell_width * 2));
        if (!regular) {
            taken = convert_any_block<Pairs>(in, out, filled, room.size(), turns, pairs);
            stopped = taken != turns.taken;
        } else if (has_long_runs(bytes)) {
            taken = convert_regular_block<true, Pairs>(in, out, filled, turns, pairs);
        } else {
            taken = convert_regular_block<false, Pairs>(in, out, filled, turns, pairs);
        }
        in += taken;
        left -= taken;
        if (stopped || taken == 0) break; // or a lead byte waits at the end of `ahead`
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
// The fast path reads the cells themselves until it has taken `after.pairs` bytes, the pair
// table from then on, and the turn table too once it has taken `after.turns`; each table where
// there is memory for it.
template <class Input, class Output>
void convert_stream(Input& input, Output& output, const std::uint8_t* cells,
                    TablesAfter after = {}) {
    if constexpr (BufferedStreams<Input, Output>) {
        const CellPairs cell_pairs(cells);
        DerivedTable<PairTable> pairs;
        DerivedTable<TurnTable> turns;
        bool pairs_tried = false;
        bool turns_tried = false;
        std::size_t taken = 0; // by the fast path
        do {
            if (!pairs_tried && taken >= after.pairs) {
                pairs = PairTable::derive(cells);
                pairs_tried = true;
            }
            if (!turns_tried && taken >= after.turns) {
                turns = TurnTable::derive(cells);
                turns_tried = true;
            }
            const Converted done =
                pairs ? convert_buffered(input.ahead(), output.room(), *pairs, turns.get())
                      : convert_buffered(input.ahead(), output.room(), cell_pairs, turns.get());
            if (done.taken != 0) input.skip(done.taken); // none before the first turn
            if (done.stored != 0) output.commit(done.stored);
            taken += done.taken;
        } while (exact_turn(input, output, cells) != 0);
        return;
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
    std::span<std::uint8_t> room() { return writer.make_room(); }
    void commit(std::size_t count) { writer.commit(count); }
};

// The loop is flattened into this one function, so that the reader's and the writer's fields
// stay in registers from byte to byte.
[[gnu::flatten]] inline void run_conversion(runtime::Runtime& runtime, const CharacterTable& table,
                                            TablesAfter after = {}) {
    InputFile input{runtime, 1};
    OutputFile output{runtime, 2};
    convert_stream(input, output, table.cell(0), after);
}

} // namespace converter
