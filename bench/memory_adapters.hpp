// In-memory input and output for the conversion loop, so that the loop itself (table lookup,
// markers, writing into the output buffer) can be timed without the numbered files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/conversion.hpp"
#include "runtime/runtime.hpp"

namespace bench {

// Reads a byte string as a disk file reads: the end is the last byte or the first 0x1A. The
// string is taken in pieces of 64 KiB, as a file is read in blocks: the end mark is looked for
// in each piece when the reads reach it, so that the piece is in the cache when it is
// converted. The conversion's fast path sees the current piece, less the string's last
// runtime::buffer_margin bytes (which must stay readable behind what it sees).
class MemoryInput {
  public:
    static constexpr std::size_t piece = 64 * 1024;

    explicit MemoryInput(std::span<const std::uint8_t> bytes)
        : position_(bytes.data()), limit_(bytes.data()), end_(bytes.data() + bytes.size()),
          last_seen_(end_ - std::min(bytes.size(), runtime::buffer_margin)) {}
    bool end_of_file() { return position_ == limit_ && !next_piece(); }
    std::uint8_t read_byte() { return *position_++; }
    std::span<const std::uint8_t> ahead() const {
        const std::uint8_t* const seen = std::min(limit_, last_seen_);
        return {position_, position_ < seen ? static_cast<std::size_t>(seen - position_) : 0};
    }
    void skip(std::size_t count) { position_ += count; }

  private:
    // Moves the limit to the end of the next piece or to the end mark in it; false when there
    // is nothing more to read.
    bool next_piece() {
        if (at_mark_ || limit_ == end_) return false;
        const std::size_t length = std::min(piece, static_cast<std::size_t>(end_ - limit_));
        const void* mark = std::memchr(limit_, 0x1A, length);
        at_mark_ = mark != nullptr;
        limit_ = at_mark_ ? static_cast<const std::uint8_t*>(mark) : limit_ + length;
        return position_ != limit_;
    }

    const std::uint8_t* position_;
    const std::uint8_t* limit_; // the end of the piece, or the end mark
    const std::uint8_t* end_;
    const std::uint8_t* last_seen_;
    bool at_mark_ = false;
};

// Gathers the output in a buffer of `capacity` bytes that is written out when a further byte
// needs room: 512 bytes as a disk file's buffer in the run-time library, or the 256 KiB of the
// system services' gathered output, which the program's loop writes into where it has it.
// Each write-out goes to `kept` when one is given; the count of bytes written out is kept
// either way.
template <std::size_t capacity = 512> class MemoryOutput {
  public:
    explicit MemoryOutput(std::vector<std::uint8_t>* kept = nullptr) : kept_(kept) {}

    void statement(const std::uint8_t* bytes, std::size_t count) {
        if (count <= capacity - fill_) {
            std::memcpy(buffer_ + fill_, bytes, count);
            fill_ += count;
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fill_ == capacity) write_out();
            buffer_[fill_++] = bytes[i];
        }
    }
    // As a disk file's writer: the free part of the buffer, with room to overwrite behind it.
    std::span<std::uint8_t> room() { return {buffer_ + fill_, capacity - fill_}; }
    void commit(std::size_t count) { fill_ += count; }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        const std::uint8_t text[6] = {'(',
                                      static_cast<std::uint8_t>(core::hex_digit(lead >> 4)),
                                      static_cast<std::uint8_t>(core::hex_digit(lead)),
                                      static_cast<std::uint8_t>(core::hex_digit(trail >> 4)),
                                      static_cast<std::uint8_t>(core::hex_digit(trail)),
                                      ')'};
        statement(text, sizeof text);
    }
    // What the close writes out.
    void finish() {
        if (fill_ != 0) write_out();
    }
    std::uint64_t written() const { return written_; }

  private:
    void write_out() {
        if (kept_ != nullptr) kept_->insert(kept_->end(), buffer_, buffer_ + fill_);
        written_ += fill_;
        fill_ = 0;
    }

    std::uint8_t buffer_[capacity + runtime::buffer_margin];
    std::size_t fill_ = 0;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t>* kept_;
};

} // namespace bench
