// FileReader: the End-of-file test and the read of one byte on one file number, straight from
// the record's buffer, and the bytes ahead of them for a loop that takes many at once.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/end_marks.hpp"
#include "platform/services.hpp"
#include "runtime/errors.hpp"
#include "runtime/open_file.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

// The End-of-file test and the read of one byte on one file number, for a loop that makes them
// for every byte. The first call finds the file and checks it as that call by number would;
// after that each call is buffer work on the reader's copies of the read position, the count of
// valid bytes and the limit: the position of the buffer's first 0x1A (a disk file ends there),
// or the count of valid bytes, found once per refill. The position goes back into the record
// with every byte taken, so the record is never behind. While a reader is in use, its file is
// read through it alone. (Nothing out of line sees the reader itself, so its fields can stay in
// registers.)
class FileReader {
  public:
    FileReader(Runtime& runtime, int file_number) : runtime_(runtime), number_(file_number) {}

    bool end_of_file() {
        if (file_ == nullptr) attach(FileAccess::input_file(runtime_, number_));
        if (position_ != limit_) return false;
        if (limit_ == valid_) { // the buffer is used up
            if (!file_->not_at_end || !FileAccess::refill(runtime_, *file_)) return true;
            position_ = file_->read_position;
            valid_ = file_->valid_count;
            limit_ = limit_of(*file_, position_, valid_);
            if (position_ != limit_) return false;
        }
        // The first 0x1A ends a disk file for good; it stays unread.
        file_->not_at_end = false;
        valid_ = limit_ = position_;
        return true;
    }
    std::uint8_t read_byte() {
        if (file_ == nullptr) return runtime_.read_byte(number_);
        if (end_of_file()) raise_error(error::input_past_end);
        const std::uint8_t byte = file_->buffer[position_++];
        file_->read_position = position_;
        return byte;
    }

    // The bytes that the next reads deliver before the end of the input (none before the first
    // call): what the buffer holds, or for a character device whose byte has been taken, what
    // the system services hold for the next reads. buffer_margin readable bytes follow them.
    // For a disk file, where the services hold whole buffers' worth behind the buffer's bytes,
    // those follow them, up to the first 0x1A: what the next refills would bring.
    Bytes ahead() const {
        if (file_ == nullptr) return {};
        check_position();
        if (reads_window()) return services().read_window(file_->handle);
        if (const Bytes blocks = blocks_ahead(); !blocks.empty()) return blocks;
        return {file_->buffer + position_, std::size_t{limit_} - position_};
    }
    // Takes the first `count` bytes of ahead(), as that many reads would.
    void skip(std::size_t count) {
        assert(count <= ahead().size() && "skip() past what ahead() shows");
        if (reads_window()) {
            // As `count` refills of one byte each, the last of them taken.
            file_->buffer[0] = services().read_window(file_->handle)[count - 1];
            services().take(count);
            file_->valid_count = 1;
            position_ = valid_ = limit_ = 1;
            file_->read_position = position_;
            return;
        }
        const std::size_t rest = std::size_t{valid_} - position_;
        if (count > rest) {
            // As many refills as the bytes past the buffer reach into, the last one kept.
            const std::size_t past = count - rest;
            const std::size_t refills = (past + disk_buffer_size - 1) / disk_buffer_size;
            const std::size_t last = (refills - 1) * disk_buffer_size;
            // Each of those refills is a read of a whole buffer, met in full from the window (R2).
            assert(services().read_window(file_->handle).size() >= refills * disk_buffer_size);
            std::memcpy(file_->buffer, services().read_window(file_->handle).data() + last,
                        disk_buffer_size);
            services().take(refills * disk_buffer_size);
            file_->valid_count = disk_buffer_size;
            position_ = static_cast<std::uint16_t>(past - last);
            valid_ = disk_buffer_size;
            limit_ = limit_of(*file_, position_, valid_);
            file_->read_position = position_;
            return;
        }
        position_ = static_cast<std::uint16_t>(position_ + count);
        file_->read_position = position_;
        check_position();
    }

  private:
    platform::Services& services() const { return FileAccess::services(runtime_); }
    // The reader's copies stay in order within the buffer, and the record's position is its.
    void check_position() const {
        assert(position_ <= limit_ && limit_ <= valid_ && valid_ <= file_->capacity);
        assert(!file_->not_at_end || file_->read_position == position_);
    }

    // The rest of a disk file's buffer and the whole buffers' worth the services hold behind
    // it, when the buffer holds no 0x1A and was filled by the last read; otherwise none.
    Bytes blocks_ahead() const {
        if (file_->is_device() || !file_->not_at_end || limit_ != valid_ ||
            file_->capacity != disk_buffer_size)
            return {};
        const std::size_t rest = std::size_t{valid_} - position_;
        const Bytes window = services().read_window_behind(file_->handle, rest);
        if (window.size() < rest + disk_buffer_size) return {};
        // The rule relied on here (R4): the bytes the last read delivered are still in place.
        assert(std::memcmp(window.data(), file_->buffer + position_, rest) == 0 &&
               "R4: the bytes behind the read window moved");
        const std::size_t whole = (window.size() - rest) / disk_buffer_size * disk_buffer_size;
        const Bytes bytes = window.first(rest + whole);
        return bytes.first(rest + core::find_end_mark(bytes.data() + rest, whole));
    }
    bool reads_window() const {
        return file_->character_device && position_ == valid_ && file_->not_at_end;
    }
    void attach(OpenFileRecord& file) {
        file_ = &file;
        position_ = file.read_position;
        valid_ = file.not_at_end ? file.valid_count : position_;
        limit_ = limit_of(file, position_, valid_);
    }
    static std::uint16_t limit_of(const OpenFileRecord& file, std::uint16_t from,
                                  std::uint16_t valid) {
        if (file.character_device || from == valid) return valid;
        return static_cast<std::uint16_t>(from +
                                          core::find_end_mark(file.buffer + from, valid - from));
    }

    Runtime& runtime_;
    int number_;
    OpenFileRecord* file_ = nullptr;
    std::uint16_t position_ = 0;
    std::uint16_t valid_ = 0; // equal to position_ once the file is at its end
    std::uint16_t limit_ = 0; // position_ to valid_: the first 0x1A of a disk file, or valid_
};

} // namespace runtime
