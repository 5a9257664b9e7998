// The cells of the character table and how the lines of a table file fill them: line k into
// cell k, its first three bytes, padded with blanks. Works on bytes in memory, so that any reader
// of a table file (the run's numbered file, a plain file read into buffers) fills the cells alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

inline constexpr int cell_count = 8838; // two more than the square, as the file may hold
inline constexpr int cell_width = 3;
inline constexpr std::uint8_t first_code_byte = 0xA1;
inline constexpr std::uint8_t last_code_byte = 0xFE;
inline constexpr int row_length = 94;
inline constexpr std::size_t table_bytes = std::size_t{cell_count} * cell_width;
// A table line may hold at most this many bytes, zero bytes left out.
inline constexpr std::size_t longest_table_line = 32766;
// Bytes behind those given to TableLines::read() that it may read.
inline constexpr std::size_t table_lines_margin = 64;

// Reads the lines of a table file into the cells, from bytes given in pieces as the file is read
// (its end, at the physical end or the first 0x1A, is the source's to find: load_table below).
// Lines end at CR; an LF directly behind the CR is taken with it, an LF alone or an LF before a CR
// stays in the line. Zero bytes are left out. Lines past the last cell are left unread.
class TableLines {
  public:
    explicit TableLines(std::uint8_t* cells) : cells_(cells) {}

    // Reads the lines in `bytes`, which must be followed by table_lines_margin readable bytes; a
    // line may go on in the next piece. Gives the count of bytes taken: all of them, unless the
    // cells are full or a line is too long (then it is the count before the byte too many).
    std::size_t read(std::span<const std::uint8_t> bytes);
    // The end of the file: a last line without CR fills its cell.
    void finish();

    // Every cell is filled, and the LF that may follow the last line's CR has been looked for.
    bool full() const { return count_ == cell_count && !after_return_; }
    bool too_long() const { return too_long_; }
    // The lines read: after finish(), the count of the file's lines the cells hold.
    int line_count() const { return count_; }

  private:
    void end_line();

    std::uint8_t* cells_;
    int count_ = 0;           // the index of the cell the current line fills
    std::size_t length_ = 0;  // the current line's bytes so far, zero bytes left out
    bool in_line_ = false;    // a byte of the current line has been taken
    bool after_feed_ = false; // the line's last byte but zero bytes is an LF
    bool after_return_ = false;
    bool too_long_ = false;
};

// What loading a table file came to: the lines the cells hold, or a line too long, where the
// loading stopped.
struct TableLoad {
    int lines = 0;
    bool too_long = false;
};

// Loads a table file into the cells from a source of its bytes (end_of_file(); ahead(), the bytes
// before the end, each span followed by table_lines_margin readable bytes; skip()), as far as
// the cells go: the one loading loop of both programs. The file ends where the source ends it:
// at its physical end or its first 0x1A (find_end_mark in core/end_marks.hpp).
template <class Source> TableLoad load_table(Source& source, std::uint8_t* cells) {
    TableLines lines(cells);
    while (!lines.full() && !source.end_of_file()) {
        const std::size_t taken = lines.read(source.ahead());
        if (lines.too_long()) return {lines.line_count(), true};
        if (taken != 0) source.skip(taken);
    }
    lines.finish();
    return {lines.line_count(), false};
}

} // namespace core
