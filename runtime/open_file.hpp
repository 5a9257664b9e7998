// The record of an open file number: its mode, its handle, what it reaches, its qualified name
// and its one buffer, with the counts that say what of the buffer is read or filled; and the
// buffer work on items that the Runtime, the reader and the writer share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "core/end_marks.hpp"
#include "platform/services.hpp"

namespace runtime {

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Mode : std::uint8_t { input = 1, output = 2 };

inline constexpr std::uint16_t disk_buffer_size = 512;
// Bytes behind a record's buffer that a loop working on FileReader::ahead() or
// FileWriter::make_room() may read or overwrite: never part of the file, never written out.
inline constexpr std::size_t buffer_margin = 72;
inline constexpr std::size_t max_qualified_name = 129;
inline constexpr int record_length_absent = -1;
inline constexpr int longest_line = 32766;

struct OpenFileRecord {
    OpenFileRecord* next = nullptr;
    std::uint8_t number = 0;
    Mode mode = Mode::input;
    platform::Handle handle = -1;
    std::optional<platform::NamedDevice> device; // opened by its "WORD:" name; none: by file name
    bool character_device = false;               // a file name that reached a character device
    bool console_output = false;
    bool not_at_end = true;
    bool emptying_pending = false;
    std::uint16_t capacity = disk_buffer_size;
    std::uint16_t valid_count = 0;
    std::uint16_t read_position = 0;
    std::uint16_t fill_count = 0;
    platform::FileIdentity identity;
    std::uint8_t qualified_length = 0;
    char qualified[max_qualified_name + 1] = {};
    std::uint8_t buffer[disk_buffer_size + buffer_margin] = {};

    std::string_view qualified_name() const { return {qualified, qualified_length}; }
    // A device, by its name or behind a file name, rather than a disk file: its input ends at
    // its end alone, its output goes a byte at a time and never gets 0x1A.
    bool is_device() const { return character_device || device.has_value(); }
};

// Removes every 0x1A from the `count` bytes at `bytes`; gives the count left.
inline std::size_t drop_end_marks(std::uint8_t* bytes, std::size_t count) {
    if (core::find_end_mark(bytes, count) == count) return count;
    return static_cast<std::size_t>(std::remove(bytes, bytes + count, 0x1A) - bytes);
}

// Items are mostly 1 to 3 bytes (a copied byte, a table cell) or 6 (a bad-pair marker):
// those are copied in place, without a call.
inline void store_item(std::uint8_t* to, Bytes item) {
    const std::uint8_t* from = item.data();
    const std::size_t count = item.size();
    if (count - 1 < 3) { // 1 to 3: the first, middle and last bytes cover them all
        to[0] = from[0];
        to[count / 2] = from[count / 2];
        to[count - 1] = from[count - 1];
    } else if (count >= 4 && count <= 8) { // two 4-byte copies, which may overlap
        std::memcpy(to, from, 4);
        std::memcpy(to + count - 4, from + count - 4, 4);
    } else if (count != 0) {
        std::memcpy(to, from, count);
    }
}

static_assert(platform::window_margin >= buffer_margin,
              "the services' room is followed by as many bytes as a buffer's");

} // namespace runtime
