#include "core/table_lines.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/line_marks.hpp"

namespace core {

namespace {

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
// `lines` goes up by one for each. `ahead` must be followed by table_lines_margin readable bytes.
std::size_t read_plain_lines(std::span<const std::uint8_t> ahead, std::uint8_t* cells, int& lines) {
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

// The plain lines at a line's start a block at a time; any other line byte by byte, as far as
// the piece goes.
std::size_t TableLines::read(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* const end = bytes.data() + bytes.size();
    const std::uint8_t* at = bytes.data();
    if (after_return_ && at != end) {
        if (*at == line_feed) ++at;
        after_return_ = false;
    }
    while (at != end && count_ < cell_count) {
        if (!in_line_) {
            at += read_plain_lines({at, end}, cells_, count_);
            if (at == end || count_ == cell_count) break;
        }
        std::uint8_t* const cell = cells_ + static_cast<std::size_t>(count_) * cell_width;
        in_line_ = true;
        for (; at != end; ++at) {
            const std::uint8_t byte = *at;
            if (byte == 0x00) {
                after_feed_ = false;
            } else if (byte == carriage_return && !after_feed_) {
                ++at;
                end_line();
                after_return_ = true;
                if (at != end) {
                    if (*at == line_feed) ++at;
                    after_return_ = false;
                }
                break;
            } else {
                if (length_ == longest_table_line) {
                    too_long_ = true;
                    return static_cast<std::size_t>(at - bytes.data());
                }
                if (length_ < cell_width) cell[length_] = byte;
                ++length_;
                after_feed_ = byte == line_feed;
            }
        }
    }
    return static_cast<std::size_t>(at - bytes.data());
}

void TableLines::finish() {
    if (in_line_ && count_ < cell_count) end_line();
}

// The line's bytes are in its cell: blanks fill the rest.
void TableLines::end_line() {
    std::uint8_t* const cell = cells_ + static_cast<std::size_t>(count_) * cell_width;
    for (std::size_t i = length_; i < cell_width; ++i) cell[i] = ' ';
    ++count_;
    length_ = 0;
    in_line_ = false;
    after_feed_ = false;
}

} // namespace core
