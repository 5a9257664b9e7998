// In-memory streams for the conversion loop that show their buffers as the numbered files' do,
// and a tally that keeps what it hears: for the tests and the fuzzers of the loop's fast path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_kernels.hpp"

namespace loop_streams {

// The bytes shown `window` at a time, with the margin the fast path reads behind them.
class WindowInput {
  public:
    WindowInput(std::string_view bytes, std::size_t window)
        : bytes_(bytes), end_(bytes.size()), window_(window) {
        bytes_.append(core::conversion_margin, '\xB0');
    }
    bool end_of_file() const { return at_ == end_; }
    std::uint8_t read_byte() { return static_cast<std::uint8_t>(bytes_[at_++]); }
    std::span<const std::uint8_t> ahead() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()) + at_,
                std::min(window_, end_ - at_)};
    }
    void skip(std::size_t count) { at_ += count; }

  private:
    std::string bytes_;
    std::size_t end_;
    std::size_t window_;
    std::size_t at_ = 0;
};

// An output with `room` bytes of room, and the margin the fast path stores behind it; what the
// room holds is written out before each statement and each new room.
class RoomOutput {
  public:
    explicit RoomOutput(std::size_t room) : room_(room + core::conversion_margin), size_(room) {}
    std::span<std::uint8_t> room() {
        write_out();
        return {room_.data(), size_};
    }
    void commit(std::size_t count) { filled_ += count; }
    void statement(const std::uint8_t* item, std::size_t count) {
        write_out();
        written_.append(reinterpret_cast<const char*>(item), count);
    }
    void marker(std::uint8_t lead, std::uint8_t trail) {
        char text[8];
        (void)std::snprintf(text, sizeof text, "(%02X%02X)", lead, trail); // always fits
        statement(reinterpret_cast<const std::uint8_t*>(text), 6);
    }
    const std::string& written() {
        write_out();
        return written_;
    }

  private:
    void write_out() {
        written_.append(reinterpret_cast<const char*>(room_.data()), filled_);
        filled_ = 0;
    }
    std::vector<std::uint8_t> room_;
    std::size_t size_;
    std::size_t filled_ = 0;
    std::string written_;
};

struct TurnNote {
    bool dropped = false; // else a marker
    std::uint64_t at = 0; // the lead byte's position in the input
    bool operator==(const TurnNote&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TurnNote& note) {
    return out << (note.dropped ? "dropped at " : "marker at ") << note.at;
}

struct NotingTally {
    std::vector<TurnNote> notes;
    void marker(std::uint64_t at) { notes.push_back({false, at}); }
    void dropped(std::uint64_t at) { notes.push_back({true, at}); }
};

} // namespace loop_streams
