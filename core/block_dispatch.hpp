// The fast path's dispatch: the input taken a block at a time, each block given to the kernel
// for its kind, as far as the bytes ahead and the room go.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/block_kernels.hpp"
#include "core/derived_tables.hpp"

namespace core {

// What convert_buffered() did: the bytes it took from the input and those it stored.
struct Converted {
    std::size_t taken = 0;
    std::size_t stored = 0;
};

// The turns of one block of `length` bytes at `in`, by the kernel for its kind (a run of bytes
// below 0x80 at the start of a block is copied before it by copy_ascii_run):
// - copied bytes only: copy_block;
// - no marker and no dropped lead byte, short runs only, with the turn table:
//   convert_short_run_block;
// - no marker and no dropped lead byte, with room for a cell: convert_regular_block, for as
//   much of the block as is sure to fit (every pair writes at most one byte more than it takes);
// - anything else: convert_any_block.
// The tally hears of the markers and dropped lead bytes of the turns made, by position in the
// block.
template <class Pairs, Tally T>
[[gnu::always_inline]] inline BlockDone
convert_block(const std::uint8_t* in, std::uint8_t* out, std::size_t& filled, std::size_t room,
              std::size_t length, const Pairs& pairs, const TurnTable* turn_table, T&& tally) {
    const BlockBytes bytes = block_bytes(in);
    const std::uint64_t inside =
        length == block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    if ((bytes.high & inside) == 0) return copy_block(in, out, filled, room, length);
    BlockTurns turns = block_turns(bytes, length);
    const bool irregular = (turns.dropped | turns.bad) != 0;
    if (!irregular && turn_table != nullptr && !has_long_runs(bytes))
        return convert_short_run_block(in, out, filled, room, bytes, turns, *turn_table);
    const std::size_t free = room - filled;
    if (irregular || free < cell_width) {
        const BlockDone done = convert_any_block<Pairs>(in, out, filled, room, turns, pairs);
        if constexpr (counts_turns<T>) {
            // The lead bytes of the turns made lie before the bytes taken.
            const std::uint64_t made =
                done.taken >= block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << done.taken) - 1;
            for (std::uint64_t rest = (turns.dropped | turns.bad) & made; rest != 0;
                 rest &= rest - 1) {
                const auto at = static_cast<unsigned>(std::countr_zero(rest));
                if ((turns.dropped >> at & 1) != 0)
                    tally.dropped(at);
                else
                    tally.marker(at);
            }
        }
        return done;
    }
    if (length + length / 2 > free &&
        length + static_cast<std::size_t>(std::popcount(turns.leads)) > free)
        turns = block_turns(bytes, std::min(length, free / cell_width * 2));
    if (has_long_runs(bytes))
        return convert_regular_block<true, Pairs>(in, out, filled, turns, pairs);
    return convert_regular_block<false, Pairs>(in, out, filled, turns, pairs);
}

// Of `left` bytes at `in`, with nothing pending: the bytes of the pairs in the code range at
// the start, up to four of them, when a byte below 0x80 follows them; else 0.
inline std::size_t isolated_pairs(const std::uint8_t* in, std::size_t left) {
    constexpr std::size_t most = 4;
    std::size_t at = 0;
    while (at / 2 < most && at + 2 < left && in_code_range(in[at]) && in_code_range(in[at + 1]))
        at += 2;
    return at != 0 && at < left && in[at] < 0x80 ? at : 0;
}

// Converts whole turns straight from `ahead` into `room` a block at a time, as long as there
// are bytes ahead and room for what the next turn writes; copied bytes that find the room too
// short fill it. `ahead` must be followed by conversion_margin readable bytes and `room`
// by as many writable ones. The tally hears of the markers and dropped lead bytes, by position
// in `ahead`. (Kept out of line: it has its registers to itself, whatever loop calls it.)
template <class Pairs, Tally T = NoTally>
[[gnu::noinline]] Converted convert_buffered(std::span<const std::uint8_t> ahead,
                                             std::span<std::uint8_t> room, const Pairs& pairs,
                                             const TurnTable* turn_table = nullptr, T tally = {}) {
    if (ahead.empty() || room.empty()) return {}; // a character device shows neither
    const std::uint8_t* in = ahead.data();
    std::size_t left = ahead.size();
    std::size_t filled = 0;
    while (left != 0) {
        // Bytes below 0x80 are turns of their own: a run of them is copied as it is, up to the
        // next byte from 0x80 up, where the next block starts.
        bool after_run = false;
        if (*in < 0x80) {
            const std::size_t run =
                copy_ascii_run(in, room.data() + filled, std::min(left, room.size() - filled));
            in += run;
            left -= run;
            filled += run;
            if (left == 0) break;
            after_run = run != 0;
        }
        // A few pairs in the code range between such runs (a word of text among markup) are
        // their turns one by one, each a cell, without the work of a block; in text of pairs
        // alone, the blocks take them.
        if (const std::size_t pairs_taken = after_run ? isolated_pairs(in, left) : 0;
            pairs_taken != 0 && room.size() - filled >= pairs_taken / 2 * cell_width) {
            const PassedPairs<Pairs> passed = pairs;
            for (std::size_t at = 0; at < pairs_taken; at += 2) {
                const std::uint32_t entry = passed.entry(in + at);
                std::memcpy(room.data() + filled, &entry, sizeof entry);
                filled += PairTable::length(entry);
            }
            in += pairs_taken;
            left -= pairs_taken;
            if (left == 0) break;
            if (*in < 0x80) continue;
        }
        const BlockDone block = convert_block(
            in, room.data(), filled, room.size(), std::min(left, block_size), pairs, turn_table,
            tally_from(tally, static_cast<std::uint64_t>(in - ahead.data())));
        in += block.taken;
        left -= block.taken;
        if (block.stop != BlockStop::done) break;
    }
    return {ahead.size() - left, filled};
}

} // namespace core
