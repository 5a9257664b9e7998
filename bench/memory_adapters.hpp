// In-memory input and output for the conversion loop, so that the loop itself (table lookup,
// markers, writing into the output buffer) can be timed without the numbered files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "converter/conversion.hpp"

namespace bench {

// Reads a byte string as a disk file reads: the end is the last byte or the first 0x1A.
struct MemoryInput {
    const std::uint8_t* position;
    const std::uint8_t* end;

    explicit MemoryInput(std::span<const std::uint8_t> bytes)
        : position(bytes.data()), end(bytes.data() + bytes.size()) {}
    bool end_of_file() const { return position == end || *position == 0x1A; }
    std::uint8_t read_byte() { return *position++; }
};

// Gathers the output in a 512-byte buffer that is written out when a further byte needs room,
// as a disk file's buffer is. Each write-out goes to `kept` when one is given; the count of
// bytes written out is kept either way.
class MemoryOutput {
  public:
    static constexpr std::size_t capacity = 512;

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
    void marker(std::uint8_t lead, std::uint8_t trail) {
        const std::uint8_t text[6] = {'(',
                                      static_cast<std::uint8_t>(converter::hex_digit(lead >> 4)),
                                      static_cast<std::uint8_t>(converter::hex_digit(lead)),
                                      static_cast<std::uint8_t>(converter::hex_digit(trail >> 4)),
                                      static_cast<std::uint8_t>(converter::hex_digit(trail)),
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

    std::uint8_t buffer_[capacity];
    std::size_t fill_ = 0;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t>* kept_;
};

} // namespace bench
