// The run-time library: numbered text files, the console, run-time errors and the end of the run.
// One Runtime serves one run of the program. The per-byte operations (End-of-file test, reading
// one byte, Write item) are inline buffer work; the system is called once per block. FileReader
// (file_reader.hpp) and FileWriter (file_writer.hpp) do the same for a loop over one file
// without looking its number up each time; the record of an open file is in open_file.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/services.hpp"
#include "runtime/errors.hpp"
#include "runtime/open_file.hpp"

namespace runtime {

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
