// The block kernels of the fast path: the bytes of a block of up to 64 found one bit per byte,
// its turns worked out from those bits, and the kernels that make the turns of one block
// straight from the input into the room, each for its kind of block. Each kernel gives the
// bytes it took and why it stopped.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/derived_tables.hpp"
#include "core/exact_turn.hpp"

namespace core {

// The fast path takes the input in blocks of up to 64 bytes, one bit per byte.
inline constexpr std::size_t block_size = 64;
// Copied bytes are copied 16 at a time.
inline constexpr std::size_t copy_width = 16;
// What the fast path asks of the buffers it is shown: this many readable bytes behind the
// input (a block's 64 bytes and the byte after them are read), and this many writable ones
// behind the room (a block of copied bytes is stored as 64 bytes, other copied bytes 16 at a
// time). Whoever shows it buffers checks that theirs have it.
inline constexpr std::size_t conversion_margin = block_size + 1;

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

// Copies `count` bytes, at least one, 16 at a time: up to 15 bytes behind `to + count` are
// overwritten, and as many behind `from + count` are read.
inline void copy_run(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    std::memcpy(to, from, copy_width);
    for (std::size_t done = copy_width; done < count; done += copy_width)
        std::memcpy(to + done, from + done, copy_width);
}

// The vector copy_ascii_run() reads and stores at a time (a word where there is no SSE2).
#if defined(__SSE2__)
inline constexpr std::size_t ascii_run_width = 16;
#else
inline constexpr std::size_t ascii_run_width = 8;
#endif

// The bytes below 0x80 at `in`, at most `most` of them, copied to `out` 64 bytes at a time while
// they last, then a vector at a time: gives how many, up to the first byte from 0x80 up or to
// where fewer than ascii_run_width of the `most` bytes are left. Each vector read is stored whole,
// so bytes behind the run (within `most`) may be overwritten; they are the next turns' room anyway.
inline std::size_t copy_ascii_run(const std::uint8_t* in, std::uint8_t* out, std::size_t most) {
    std::size_t done = 0;
#if defined(__SSE2__)
    const auto load = [in](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    };
    const auto store = [out](std::size_t at, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
    };
    for (; done + 64 <= most; done += 64) {
        const __m128i a = load(done), b = load(done + 16), c = load(done + 32), d = load(done + 48);
        store(done, a);
        store(done + 16, b);
        store(done + 32, c);
        store(done + 48, d);
        const std::uint64_t high =
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(a))} |
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(b))} << 16 |
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(c))} << 32 |
            std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(d))} << 48;
        if (high != 0) return done + static_cast<std::size_t>(std::countr_zero(high));
    }
    for (; done + 16 <= most; done += 16) {
        const __m128i v = load(done);
        store(done, v);
        const int high = _mm_movemask_epi8(v);
        if (high != 0)
            return done + static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(high)));
    }
#else
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    for (; done + 8 <= most; done += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + done, sizeof word);
        std::memcpy(out + done, &word, sizeof word);
        if ((word & high_bits) != 0) {
            // The bytes in memory order are the word's from its low end on a little-endian host.
            if constexpr (std::endian::native == std::endian::little)
                return done + static_cast<std::size_t>(std::countr_zero(word & high_bits)) / 8;
            for (std::size_t i = 0;; ++i)
                if (in[done + i] >= 0x80) return done + i;
        }
    }
#endif
    return done;
}

// Where a kernel stopped, the exits of the fast path. `done`: every turn the block can make is
// made (a lead byte at its end waits for the next block). `starved`: not one turn could be
// made, since the only one left is a lead byte at the end of the bytes ahead, whose trail byte
// the exact path reads. `too_big`: the next turn's bytes do not fit the room, which the exact
// path writes out.
enum class BlockStop : std::uint8_t { done, starved, too_big };

struct BlockDone {
    std::size_t taken = 0; // the bytes taken from the input
    BlockStop stop = BlockStop::done;
};

// A block that made its turns without running out of room.
inline BlockDone took(std::size_t taken) {
    return {taken, taken == 0 ? BlockStop::starved : BlockStop::done};
}

// A block of copied bytes only: as many as there is room for (64 are stored).
inline BlockDone copy_block(const std::uint8_t* in, std::uint8_t* out, std::size_t& filled,
                            std::size_t room, std::size_t length) {
    const std::size_t count = std::min(length, room - filled);
    std::memcpy(out + filled, in, block_size);
    filled += count;
    return {count, count == length ? BlockStop::done : BlockStop::too_big};
}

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
// `out` + `filled`, with room for anything the block writes; never too_big. The copied
// bytes before each lead byte are stored 16 at a time whatever their count (and 16 more at a
// time where `long_gaps`): each goes to the address of its position in the block plus `to`,
// which starts at the room and moves with every cell by its length less 2.
template <bool long_gaps, class Pairs>
BlockDone convert_regular_block(const std::uint8_t* in, std::uint8_t* out, std::size_t& filled,
                                const BlockTurns& turns, PassedPairs<Pairs> pairs) {
    // An address as a number: where a cell is shorter than its pair, `to` lies before the room.
    std::uintptr_t to = reinterpret_cast<std::uintptr_t>(out) + filled;
    const auto at_to = [&to](std::size_t position) {
        return reinterpret_cast<std::uint8_t*>(to + position); // NOLINT(performance-no-int-to-ptr)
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
    return took(turns.taken);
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
// to write out (too_big).
inline BlockDone convert_short_run_block(const std::uint8_t* in, std::uint8_t* out,
                                         std::size_t& filled, std::size_t room,
                                         const BlockBytes& bytes, const BlockTurns& turns,
                                         const TurnTable& table) {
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
        return took(taken);
    }
    for (; rest != 0; rest &= rest - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(rest));
        if (room - filled < cell_width) return {at, BlockStop::too_big};
        const std::uint32_t entry = table.entry(in + at);
        std::memcpy(out + filled, &entry, sizeof entry);
        filled += PairTable::length(entry);
    }
    return took(taken);
}

// The same for a block that may hold anything, where the turns stop at the end of the room:
// copied bytes fill it, and a cell or a marker that does not fit is left to the exact path,
// which writes out.
template <class Pairs>
[[gnu::noinline]] BlockDone convert_any_block(const std::uint8_t* in, std::uint8_t* out,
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
            return {from + fits, BlockStop::too_big};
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
        if (written > room - filled) return {at, BlockStop::too_big};
        std::memcpy(out + filled, &word, sizeof word);
        filled += written;
        from = at + 2 - (dropped & 1);
    }
    // The copied bytes after the last lead byte.
    const std::size_t tail = std::min(turns.taken - from, room - filled);
    if (tail != 0) copy_run(out + filled, in + from, tail);
    filled += tail;
    if (from + tail != turns.taken) return {from + tail, BlockStop::too_big};
    return took(from + tail);
}

} // namespace core
