// The run-time library: numbered text files, the console, run-time errors and the end of the run.
// One Runtime serves one run of the program. The per-byte operations (End-of-file test, reading
// one byte, Write item) are inline buffer work; the system is called once per block. FileReader
// and FileWriter do the same for a loop over one file without looking its number up each time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "runtime/end_marks.hpp"
#include "runtime/errors.hpp"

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

// Where in the main sequence an error or the stop was raised, shown as SSSS:OOOO.
struct ErrorLocation {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

enum class Outcome : std::uint8_t { none, stop, error };

// A disk file name as qualification gives it: `name`, upper case with every component in its
// 8.3 form, which the record keeps; and `as_typed`, the same path with each component as it
// was typed, which is what the system services are asked for (a long host name is reached by
// its whole name only).
struct QualifiedName {
    std::string name;
    std::string as_typed;
    bool last_cuts_character = false; // the last component's shortening cuts a UTF-8 character
};

class FileAccess;

class Runtime {
  public:
    explicit Runtime(platform::Services& services) : services_(services) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // --- start and end of the run ---
    void start_up();
    // Runs the main sequence and everything that ends it; returns the exit status. A sequence
    // that returns has come to its normal end. While it runs, an allocation that finds no free
    // memory raises 7 "Out of memory".
    template <class MainSequence> int run(const MainSequence& main_sequence) {
        return run_sequence(
            [](const void* sequence) { (*static_cast<const MainSequence*>(sequence))(); },
            std::addressof(main_sequence));
    }
    void set_location(ErrorLocation location) { location_ = location; }
    [[noreturn]] void stop();
    [[noreturn]] void normal_end();

    // --- console ---
    void write_console_line(Bytes text);
    std::string command_tail() { return services_.command_tail(); }
    platform::LeadBytes lead_bytes() { return services_.lead_bytes(); }

    // --- memory ---
    void* allocate(std::size_t bytes) { return services_.allocate(bytes); }
    void release(void* block) { services_.release(block); }

    // --- opening and closing ---
    void open(std::string_view name, Mode mode, int record_length, int file_number);
    void close(std::initializer_list<int> file_numbers);
    void close_all();
    std::string qualify(std::string_view name); // raises 64 or 68

    // --- reading ---
    bool end_of_file(int file_number);
    std::uint8_t read_byte(int file_number);
    std::string read_bytes(int count, int file_number);
    void read_line_into_cell(int file_number, std::uint8_t* cell, std::size_t width);

    // --- writing ---
    void select_output(int file_number);
    void write_item(Bytes item);
    void end_of_statement();

    // For tests: what the run has recorded.
    Outcome outcome() const { return outcome_; }
    int exit_status() const { return exit_status_; }
    const OpenFileRecord* find(int file_number) const;

  private:
    friend class FileAccess;

    OpenFileRecord* find(int file_number);
    OpenFileRecord& input_record(int file_number, ErrorNumber on_output);
    OpenFileRecord& input_file(int file_number);  // checked as the End-of-file test checks it
    OpenFileRecord& output_file(int file_number); // checked as Select file for output checks it

    // Byte reader: the next byte, or -1 at the end of the input. Peeking leaves the byte to be
    // taken again, as taking it and putting it back does.
    int peek_byte(OpenFileRecord& record);
    int take_byte(OpenFileRecord& record);
    bool refill(OpenFileRecord& record);
    [[noreturn]] void raise_read_failure(const OpenFileRecord& record,
                                         const platform::Result<std::size_t>& result);

    void write_bytes_slow(OpenFileRecord& record, Bytes item);
    void write_to_device(OpenFileRecord& record, Bytes item);
    void write_out(OpenFileRecord& record, bool closing);
    void host_write(OpenFileRecord& record, Bytes bytes, bool closing);
    void close_record(OpenFileRecord& record);
    void discard_record(OpenFileRecord& record); // closes its handle, ignoring the outcome

    QualifiedName qualify_name(std::string_view name); // raises 64 or 68
    // Whether an open disk file has that qualified name or that identity, where opening it
    // again in `mode` is refused (any pair but two inputs).
    bool is_open_against(std::string_view qualified, const platform::FileIdentity& identity,
                         Mode mode) const;
    // A missing output file whose last component's shortening cuts a character is refused
    // with 64 instead of created.
    void open_disk(OpenFileRecord& record, Mode mode, const QualifiedName& qualified);
    platform::Handle open_for_output(std::string_view name, bool last_cuts_character);
    void open_named_device(OpenFileRecord& record, Mode mode);
    void link(OpenFileRecord* record);
    void unlink(OpenFileRecord* record);

    int run_sequence(void (*call)(const void*), const void* sequence);
    void report(std::string_view message);
    void handle_error(const RunTimeError& error);
    void terminate();
    void show_prompt();

    platform::Services& services_;
    OpenFileRecord* open_files_ = nullptr;
    OpenFileRecord* selected_ = nullptr;
    bool stdout_is_console_ = false;
    bool stdin_is_console_ = false;
    bool unwinding_ready_ = false; // memory to throw in was set aside at start-up
    std::new_handler previous_new_handler_ = nullptr;
    Outcome outcome_ = Outcome::none;
    int exit_status_ = 0;
    ErrorLocation location_;
};

// What ends the main sequence without an error: the stop and the normal end.
struct RunEnds {};

// Removes every 0x1A from the `count` bytes at `bytes`; gives the count left.
inline std::size_t drop_end_marks(std::uint8_t* bytes, std::size_t count) {
    if (find_end_mark(bytes, count) == count) return count;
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

// All that FileReader and FileWriter see of the Runtime: their file found and checked as the
// calls by number check it, a refill of its buffer, a statement made the full way, and the
// services whose windows they work in.
class FileAccess {
    friend class FileReader;
    friend class FileWriter;

    static OpenFileRecord& input_file(Runtime& runtime, int number) {
        return runtime.input_file(number);
    }
    static OpenFileRecord& output_file(Runtime& runtime, int number) {
        return runtime.output_file(number);
    }
    static bool refill(Runtime& runtime, OpenFileRecord& file) { return runtime.refill(file); }
    // Select file for output, Write item, End of statement; gives the fill count after it.
    static std::uint16_t statement(Runtime& runtime, OpenFileRecord& file, Bytes item) {
        runtime.selected_ = &file;
        runtime.write_item(item);
        runtime.end_of_statement();
        return file.fill_count;
    }
    static platform::Services& services(Runtime& runtime) { return runtime.services_; }
};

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
        return bytes.first(rest + find_end_mark(bytes.data() + rest, whole));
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
        return static_cast<std::uint16_t>(from + find_end_mark(file.buffer + from, valid - from));
    }

    Runtime& runtime_;
    int number_;
    OpenFileRecord* file_ = nullptr;
    std::uint16_t position_ = 0;
    std::uint16_t valid_ = 0; // equal to position_ once the file is at its end
    std::uint16_t limit_ = 0; // position_ to valid_: the first 0x1A of a disk file, or valid_
};

static_assert(platform::window_margin >= buffer_margin,
              "the services' room is followed by as many bytes as a buffer's");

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

// --- inline per-byte path ---

inline OpenFileRecord* Runtime::find(int file_number) {
    for (OpenFileRecord* r = open_files_; r != nullptr; r = r->next)
        if (r->number == file_number) return r;
    return nullptr;
}

inline const OpenFileRecord* Runtime::find(int file_number) const {
    return const_cast<Runtime*>(this)->find(file_number);
}

inline OpenFileRecord& Runtime::input_record(int file_number, ErrorNumber on_output) {
    OpenFileRecord* record = file_number > 0 && file_number <= 255 ? find(file_number) : nullptr;
    if (record == nullptr) raise_error(error::bad_file_number);
    if (record->mode == Mode::output) raise_error(on_output);
    return *record;
}

inline int Runtime::peek_byte(OpenFileRecord& record) {
    if (!record.not_at_end) return -1;
    if (record.read_position == record.valid_count && !refill(record)) return -1;
    const std::uint8_t byte = record.buffer[record.read_position];
    if (byte == 0x1A && !record.character_device) {
        record.not_at_end = false;
        return -1;
    }
    return byte;
}

inline int Runtime::take_byte(OpenFileRecord& record) {
    const int byte = peek_byte(record);
    if (byte >= 0) ++record.read_position;
    return byte;
}

inline bool Runtime::end_of_file(int file_number) {
    return peek_byte(input_file(file_number)) < 0;
}

inline std::uint8_t Runtime::read_byte(int file_number) {
    const int byte = take_byte(input_record(file_number, error::input_past_end));
    if (byte < 0) raise_error(error::input_past_end);
    return static_cast<std::uint8_t>(byte);
}

inline void Runtime::write_item(Bytes item) {
    OpenFileRecord* record = selected_;
    if (record != nullptr && !record->is_device() &&
        item.size() <= std::size_t{disk_buffer_size} - record->fill_count) {
        store_item(record->buffer + record->fill_count, item);
        record->fill_count = static_cast<std::uint16_t>(record->fill_count + item.size());
        return;
    }
    if (record == nullptr) {
        services_.write_console(item);
        return;
    }
    write_bytes_slow(*record, item);
}

inline void Runtime::select_output(int file_number) {
    selected_ = &output_file(file_number);
}

inline void Runtime::end_of_statement() {
    OpenFileRecord* record = selected_;
    selected_ = nullptr;
    if (record == nullptr || record->fill_count == 0) return;
    if (record->is_device()) write_out(*record, false);
}

} // namespace runtime
