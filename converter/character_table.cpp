#include "converter/character_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "converter/line_marks.hpp"
#include "runtime/runtime.hpp"

namespace converter {

namespace {

constexpr int table_file = 1;
constexpr std::size_t table_bytes = std::size_t{cell_count} * cell_width;

// Twelve lines of three bytes and CR LF: where their CRs lie among 64 bytes.
constexpr int short_lines = 12;
constexpr std::size_t short_lines_bytes = short_lines * (cell_width + 2);
constexpr std::uint64_t short_lines_mask = (std::uint64_t{1} << short_lines_bytes) - 1;
constexpr std::uint64_t short_lines_returns = [] {
    std::uint64_t returns = 0;
    for (int line = 0; line < short_lines; ++line)
        returns |= std::uint64_t{1} << (line * (cell_width + 2) + cell_width);
    return returns;
}();

// The three bytes of each of twelve such lines into twelve cells, two lines to a load. Each
// store but the last runs two bytes into the next pair's cells, which that pair overwrites.
void copy_short_lines(const std::uint8_t* lines, std::uint8_t* cells) {
    constexpr std::size_t line_bytes = cell_width + 2;
    if constexpr (std::endian::native != std::endian::little) {
        for (int line = 0; line < short_lines; ++line)
            std::memcpy(cells + static_cast<std::size_t>(line) * cell_width,
                        lines + static_cast<std::size_t>(line) * line_bytes, cell_width);
        return;
    }
    for (int pair = 0; pair < short_lines / 2; ++pair) {
        std::uint64_t two;
        std::memcpy(&two, lines + static_cast<std::size_t>(pair) * 2 * line_bytes, sizeof two);
        const std::uint64_t both = (two & 0xFFFFFF) | (two >> (8 * line_bytes) << (8 * cell_width));
        std::uint8_t* const to = cells + static_cast<std::size_t>(pair) * 2 * cell_width;
        std::memcpy(to, &both, pair + 1 < short_lines / 2 ? sizeof both : 2 * cell_width);
    }
}

// The lines that lie whole in `ahead`, from its start, 64 bytes at a time, as long as they are
// plain: no zero byte and no LF in them, each ended by a CR with a byte behind it (an LF, which
// is consumed with it, or the first byte of the next line). Gives the count of bytes they take;
// `lines` goes up by one for each. `ahead` must be followed by 64 readable bytes.
std::size_t read_plain_lines(runtime::Bytes ahead, std::uint8_t* cells, int& lines) {
    const std::uint8_t* const start = ahead.data();
    const std::uint8_t* const end = start + ahead.size();
    const std::uint8_t* at = start;
    int count = lines; // kept apart from the stores into the cells
    while (count < cell_count && end - at >= 2) {
        const auto length = std::min<std::size_t>(static_cast<std::size_t>(end - at), 64);
        const LineMarks marks = line_marks(at);
        // Most lines of the table are one character of three bytes and CR LF: twelve of them in
        // a row are their bytes, five apart.
        if (length >= short_lines_bytes && count <= cell_count - short_lines &&
            (marks.returns & short_lines_mask) == short_lines_returns &&
            (marks.feeds & short_lines_mask) == (short_lines_returns << 1) &&
            (marks.zeros & short_lines_mask) == 0) {
            copy_short_lines(at, cells + static_cast<std::size_t>(count) * cell_width);
            count += short_lines;
            at += short_lines_bytes;
            continue;
        }
        // The CRs with the byte behind them in these 64 bytes, and what their lines take.
        const std::uint64_t inside =
            length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
        std::uint64_t returns = marks.returns & (inside >> 1);
        if (returns == 0) break;
        const auto last = static_cast<unsigned>(63 - std::countl_zero(returns));
        const unsigned taken = last + 1 + static_cast<unsigned>(marks.feeds >> (last + 1) & 1);
        const std::uint64_t lines_part =
            taken == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << taken) - 1;
        if (((marks.zeros | (marks.feeds & ~(marks.returns << 1))) & lines_part) != 0) break;
        unsigned from = 0; // the start of the next line
        for (; returns != 0 && count < cell_count; returns &= returns - 1) {
            const auto end_of_line = static_cast<unsigned>(std::countr_zero(returns));
            // The line's first three bytes, then blanks.
            const unsigned kept_bytes = std::min(end_of_line - from, 3u);
            const std::uint32_t word = std::uint32_t{at[from]} | std::uint32_t{at[from + 1]} << 8 |
                                       std::uint32_t{at[from + 2]} << 16;
            const std::uint32_t kept = (1u << (8 * kept_bytes)) - 1;
            const std::uint32_t cell = (word & kept) | (0x202020u & ~kept);
            const std::uint8_t bytes[cell_width] = {static_cast<std::uint8_t>(cell),
                                                    static_cast<std::uint8_t>(cell >> 8),
                                                    static_cast<std::uint8_t>(cell >> 16)};
            std::memcpy(cells + static_cast<std::size_t>(count) * cell_width, bytes, cell_width);
            ++count;
            from = end_of_line + 1 + static_cast<unsigned>(marks.feeds >> (end_of_line + 1) & 1);
        }
        at += from;
    }
    lines = count;
    return static_cast<std::size_t>(at - start);
}

} // namespace

CharacterTable::CharacterTable(runtime::Runtime& runtime)
    : runtime_(runtime), cells_(static_cast<std::uint8_t*>(runtime.allocate(table_bytes))) {
    if (cells_ == nullptr) runtime::raise_error(runtime::error::out_of_memory);
    std::memset(cells_, 0, table_bytes);
}

CharacterTable::~CharacterTable() {
    runtime_.release(cells_);
}

// Line by line, as reading each with Read line into cell would: the plain lines of each block
// of the file at once; any other line, and every line across the end of a block, by Read line
// into cell itself. Lines past the last cell are left unread.
void CharacterTable::load() {
    runtime_.open("AllChar.txt", runtime::Mode::input, runtime::record_length_absent, table_file);
    line_count_ = 0;
    while (line_count_ < cell_count) {
        std::size_t taken = 0;
        {
            // A reader of its own for each stretch: the line read by number in between moves
            // the file on behind its back.
            runtime::FileReader reader(runtime_, table_file);
            if (reader.end_of_file()) break;
            taken = read_plain_lines(reader.ahead(), cells_, line_count_);
            if (taken != 0) reader.skip(taken);
        }
        if (taken != 0) continue;
        runtime_.read_line_into_cell(
            table_file, cells_ + static_cast<std::size_t>(line_count_) * cell_width, cell_width);
        ++line_count_;
    }
    runtime_.close({table_file});
}

} // namespace converter
