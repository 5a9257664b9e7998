// The conversion loop: bytes below 0x80 pass through, bytes from 0x80 up are taken in pairs.
// Written against any input with end_of_file()/read_byte() and any output with
// statement()/marker(), so the same loop runs on the numbered files and in memory. An input and
// an output that also show their buffers (ahead()/skip() and room()/commit(), as the numbered
// files' reader and writer do) get a fast path that converts whole blocks of turns straight
// from the one buffer into the other; the byte-by-byte loop takes every turn the fast path
// leaves. The parts: exact_turn.hpp (one turn, the rules), derived_tables.hpp (the lookup
// tables), block_kernels.hpp (one block's turns), block_dispatch.hpp (the fast path over a
// buffer). They need nothing of the run-time; run_conversion.hpp runs the loop on the numbered
// files.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/block_dispatch.hpp"
#include "core/derived_tables.hpp"
#include "core/exact_turn.hpp"

namespace core {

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
// there is memory for it. The tally hears of every marker and dropped lead byte, by position
// among the input's bytes.
template <class Input, class Output, Tally T = NoTally>
void convert_stream(Input& input, Output& output, const std::uint8_t* cells, TablesAfter after = {},
                    T&& tally = T{}) {
    if constexpr (BufferedStreams<Input, Output>) {
        const CellPairs cell_pairs(cells);
        DerivedTable<PairTable> pairs;
        DerivedTable<TurnTable> turns;
        bool pairs_tried = false;
        bool turns_tried = false;
        std::size_t taken = 0; // by the fast path
        std::uint64_t at = 0;  // by the loop
        std::size_t turn = 0;
        do {
            if (!pairs_tried && taken >= after.pairs) {
                pairs = PairTable::derive(cells);
                pairs_tried = true;
            }
            if (!turns_tried && taken >= after.turns) {
                turns = TurnTable::derive(cells);
                turns_tried = true;
            }
            const auto fast_tally = tally_from(tally, at);
            const Converted done = pairs ? convert_buffered(input.ahead(), output.room(), *pairs,
                                                            turns.get(), fast_tally)
                                         : convert_buffered(input.ahead(), output.room(),
                                                            cell_pairs, turns.get(), fast_tally);
            if (done.taken != 0) input.skip(done.taken); // none before the first turn
            if (done.stored != 0) output.commit(done.stored);
            taken += done.taken;
            at += done.taken;
            turn = exact_turn(input, output, cells, tally_from(tally, at));
            at += turn;
        } while (turn != 0);
        return;
    }
    for (std::uint64_t at = 0;;) {
        const std::size_t turn = exact_turn(input, output, cells, tally_from(tally, at));
        if (turn == 0) return;
        at += turn;
    }
}

} // namespace core
