// FileWriter: output statements of one item on one file number, straight into the record's
// buffer, and the room behind them for a loop that stores many bytes at once.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/services.hpp"
#include "runtime/open_file.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

// Output statements of one item (Select file for output, Write item, End of statement) on one
// file number, for a loop that makes one for nearly every byte. The first statement finds the
// file and checks it as Select file for output does. An item that fits the buffer of a disk
// file is stored at once, which is all such a statement does; any other takes the full way.
// The fill count goes back into the record with every item. While a writer is in use, its file
// is written through it alone. A loop may also store bytes into the room make_room() gives and
// hand them over with commit(): that is what statements of those bytes would do.
class FileWriter {
  public:
    FileWriter(Runtime& runtime, int file_number) : runtime_(runtime), number_(file_number) {}

    void statement(Bytes item) {
        if (file_ == nullptr) attach(FileAccess::output_file(runtime_, number_));
        if (buffers_items_ && item.size() <= std::size_t{disk_buffer_size} - fill_) {
            store_item(file_->buffer + fill_, item);
            fill_ = static_cast<std::uint16_t>(fill_ + item.size());
            file_->fill_count = fill_;
            return;
        }
        fill_ = FileAccess::statement(runtime_, *file_, item);
    }

    // Room for the next bytes of the output (none before the first statement): the free part
    // of a disk file's buffer, or for a device the room the system services keep for the next
    // writes. buffer_margin bytes follow it that may be overwritten. Where the services keep
    // room for more than a disk file's buffer holds, and its emptying is done, this moves the
    // buffer's bytes to the start of that room and gives the rest of it, up to a whole count
    // of buffers. The next call of the writer is commit(), of as many bytes as were stored.
    std::span<std::uint8_t> make_room() {
        if (file_ == nullptr) return {};
        if (buffers_items_) {
            const std::span<std::uint8_t> blocks = room_for_blocks();
            if (!blocks.empty()) {
                std::memcpy(blocks.data(), file_->buffer, fill_);
                return blocks.subspan(fill_);
            }
            return {file_->buffer + fill_, std::size_t{disk_buffer_size} - fill_};
        }
        if (fill_ != 0) return {};
        return services().write_window(file_->handle);
    }
    // The first `count` bytes of make_room()'s room join the output. For a device that is what
    // statements of them would write: a character device never gets 0x1A. In the services' room of
    // a disk file, it is what statements of them would do: each buffer filled and followed by more
    // is written out (one write of the whole buffer, which the room meets), and the last one, whole
    // or not, stays in the buffer.
    void commit(std::size_t count) {
        if (!buffers_items_) {
            assert(count <= services().write_window(file_->handle).size());
            std::uint8_t* stored = services().write_window(file_->handle).data();
            if (file_->character_device) count = drop_end_marks(stored, count);
            services().hand_over(count);
            return;
        }
        const std::span<std::uint8_t> blocks = room_for_blocks();
        if (!blocks.empty() && count != 0) {
            const std::size_t held = fill_ + count;
            assert(held <= blocks.size() && "commit() past the room");
            const std::size_t written_out = (held - 1) / disk_buffer_size * disk_buffer_size;
            services().hand_over(written_out);
            std::memcpy(file_->buffer, blocks.data() + written_out, held - written_out);
            fill_ = static_cast<std::uint16_t>(held - written_out);
            file_->fill_count = fill_;
            return;
        }
        assert(fill_ + count <= disk_buffer_size && "commit() past the buffer");
        fill_ = static_cast<std::uint16_t>(fill_ + count);
        file_->fill_count = fill_;
    }

  private:
    void attach(OpenFileRecord& file) {
        file_ = &file;
        buffers_items_ = !file.is_device();
        fill_ = file.fill_count;
    }
    // The services' room for a disk file's writes, in whole buffers, where it holds more than
    // the buffer and the file's emptying is done; otherwise none.
    std::span<std::uint8_t> room_for_blocks() const {
        if (file_->emptying_pending) return {};
        const std::span<std::uint8_t> window = services().write_window(file_->handle);
        const std::size_t blocks = window.size() / disk_buffer_size * disk_buffer_size;
        if (blocks <= fill_) return {};
        return window.first(blocks);
    }
    platform::Services& services() const { return FileAccess::services(runtime_); }

    Runtime& runtime_;
    int number_;
    OpenFileRecord* file_ = nullptr;
    bool buffers_items_ = false; // a disk file, not a device
    std::uint16_t fill_ = 0;     // the record's fill count
};

} // namespace runtime
