// The run-time library: numbered text files, the console, run-time errors and the end of the run.
// One Runtime serves one run of the program. The per-byte operations (End-of-file test, reading
// one byte, Write item) are inline buffer work; the system is called once per block.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "runtime/errors.hpp"

namespace runtime {

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Mode : std::uint8_t { input = 1, output = 2 };

enum class DeviceKind : std::uint8_t { disk, keyboard, screen, console, com1, com2, lpt1, lpt2, lpt3 };

inline constexpr std::uint16_t disk_buffer_size = 512;
inline constexpr std::size_t max_qualified_name = 129;
inline constexpr int record_length_absent = -1;
inline constexpr int longest_line = 32766;

struct OpenFileRecord {
    OpenFileRecord* next = nullptr;
    std::uint8_t number = 0;
    Mode mode = Mode::input;
    platform::Handle handle = -1;
    DeviceKind kind = DeviceKind::disk;
    bool character_device = false;
    bool console_output = false;
    bool not_at_end = true;
    bool emptying_pending = false;
    std::uint8_t line_width = 255; // no limit: output never wraps
    std::uint16_t capacity = disk_buffer_size;
    std::uint16_t valid_count = 0;
    std::uint16_t read_position = 0;
    std::uint16_t fill_count = 0;
    platform::FileIdentity identity;
    std::uint8_t qualified_length = 0;
    char qualified[max_qualified_name + 1] = {};
    std::uint8_t buffer[disk_buffer_size];

    std::string_view qualified_name() const { return {qualified, qualified_length}; }
};

// Where in the main sequence an error or the stop was raised, shown as SSSS:OOOO.
struct ErrorLocation {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

enum class Outcome : std::uint8_t { none, stop, error };

class Runtime {
  public:
    explicit Runtime(platform::Services& services) : services_(services) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // --- start and end of the run ---
    void start_up();
    // Runs the main sequence and everything that ends it; returns the exit status.
    int run(const std::function<void()>& main_sequence);
    void set_location(ErrorLocation location) { location_ = location; }
    [[noreturn]] void stop();
    [[noreturn]] void normal_end();

    // --- console ---
    void write_console_line(Bytes text);
    std::string command_tail() { return services_.command_tail(); }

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
    OpenFileRecord* find(int file_number);
    OpenFileRecord& input_record(int file_number, ErrorNumber on_output);

    // Byte reader: the next byte, or -1 at the end of the input.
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

    void open_disk(OpenFileRecord& record, Mode mode);
    void open_named_device(OpenFileRecord& record, Mode mode);
    void link(OpenFileRecord* record);
    void unlink(OpenFileRecord* record);

    void report(std::string_view message);
    void handle_error(const RunTimeError& error);
    void terminate();
    void show_prompt();

    platform::Services& services_;
    OpenFileRecord* open_files_ = nullptr;
    OpenFileRecord* selected_ = nullptr;
    bool stdout_is_console_ = false;
    bool stdin_is_console_ = false;
    Outcome outcome_ = Outcome::none;
    int exit_status_ = 0;
    ErrorLocation location_;
};

// What ends the main sequence without an error: the stop and the normal end.
struct RunEnds {};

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

inline int Runtime::take_byte(OpenFileRecord& record) {
    if (!record.not_at_end) return -1;
    if (record.read_position == record.valid_count && !refill(record)) return -1;
    const std::uint8_t byte = record.buffer[record.read_position++];
    if (byte == 0x1A && !record.character_device) {
        --record.read_position;
        record.not_at_end = false;
        return -1;
    }
    return byte;
}

inline bool Runtime::end_of_file(int file_number) {
    OpenFileRecord& record = input_record(file_number, error::bad_file_mode);
    if (record.kind == DeviceKind::keyboard) raise_error(error::illegal_function_call);
    if (take_byte(record) < 0) return true;
    --record.read_position; // put it back
    return false;
}

inline std::uint8_t Runtime::read_byte(int file_number) {
    OpenFileRecord& record = input_record(file_number, error::input_past_end);
    const int byte = take_byte(record);
    if (byte < 0) raise_error(error::input_past_end);
    return static_cast<std::uint8_t>(byte);
}

inline void Runtime::write_item(Bytes item) {
    OpenFileRecord* record = selected_;
    if (record != nullptr && record->kind == DeviceKind::disk && !record->character_device &&
        item.size() <= std::size_t{disk_buffer_size} - record->fill_count) {
        if (!item.empty()) std::memcpy(record->buffer + record->fill_count, item.data(), item.size());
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
    OpenFileRecord* record = file_number > 0 && file_number <= 255 ? find(file_number) : nullptr;
    if (record == nullptr) raise_error(error::bad_file_number);
    if (record->mode == Mode::input) raise_error(error::bad_file_mode);
    selected_ = record;
}

inline void Runtime::end_of_statement() {
    OpenFileRecord* record = selected_;
    selected_ = nullptr;
    if (record == nullptr || record->fill_count == 0) return;
    if (record->character_device || record->kind != DeviceKind::disk) write_out(*record, false);
}

} // namespace runtime
