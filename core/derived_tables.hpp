// The tables the fast path derives from the character table's cells: each gives, for a pair of
// the code square (or for any turn), the bytes it writes and their count in one 32-bit entry.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/exact_turn.hpp"

namespace core {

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

} // namespace core
