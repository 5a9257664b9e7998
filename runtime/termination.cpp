// The console reports, the three ends of a run, and termination. None of them takes free
// memory when it runs: console text is put together in fixed storage, and the memory that
// unwinding needs was set aside at start-up.
#include <algorithm>

#include "runtime/runtime.hpp"

namespace runtime {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view module_name = "KRELVAN ";
constexpr std::string_view prompt = "Press any key to return to system";

// Console text put together in fixed storage, cut at its capacity: every report fits.
class ConsoleText {
  public:
    static constexpr std::size_t capacity = 256;

    bool fits(std::size_t count) const { return count <= capacity - length_; }
    void append(Bytes bytes) {
        const std::size_t count = std::min(bytes.size(), capacity - length_);
        std::memcpy(bytes_ + length_, bytes.data(), count);
        length_ += count;
    }
    void append(std::string_view text) { append(bytes_of(text)); }
    void append_hex4(std::uint16_t value) {
        constexpr std::string_view digits = "0123456789ABCDEF";
        for (int shift = 12; shift >= 0; shift -= 4) {
            const char digit = digits[(value >> shift) & 0xF];
            append(std::string_view(&digit, 1));
        }
    }
    Bytes bytes() const { return {bytes_, length_}; }

  private:
    std::uint8_t bytes_[capacity];
    std::size_t length_ = 0;
};

} // namespace

void Runtime::start_up() {
    stdout_is_console_ = services_.stdout_is_console();
    stdin_is_console_ = services_.stdin_is_console();
    services_.ignore_keyboard_interrupts();
    unwinding_ready_ = set_aside_for_unwinding();
}

// One console write for the line and its line end; a text too long to join with it in fixed
// storage goes out first, on its own.
void Runtime::write_console_line(Bytes text) {
    ConsoleText line;
    if (!line.fits(text.size() + line_end.size())) {
        services_.write_console(text);
        services_.write_console(bytes_of(line_end));
        return;
    }
    line.append(text);
    line.append(line_end);
    services_.write_console(line.bytes());
}

// An empty line, then "<message> in module KRELVAN  at address SSSS:OOOO".
void Runtime::report(std::string_view message) {
    ConsoleText text;
    text.append(line_end);
    text.append(message);
    text.append(" in ");
    text.append("module ");
    text.append(module_name);
    text.append(" at address ");
    text.append_hex4(location_.segment);
    text.append(":");
    text.append_hex4(location_.offset);
    text.append(line_end);
    services_.write_console(text.bytes());
}

void Runtime::stop() {
    services_.write_console(bytes_of(line_end));
    outcome_ = Outcome::stop;
    report("STOP");
    unwind(RunEnds{});
}

void Runtime::normal_end() {
    unwind(RunEnds{});
}

void Runtime::handle_error(const RunTimeError& error) {
    outcome_ = Outcome::error;
    selected_ = nullptr; // the statement in progress is abandoned
    exit_status_ = 255;
    report(message_of(error.number));
}

int Runtime::run_sequence(void (*call)(const void*), const void* sequence) {
    previous_new_handler_ = std::set_new_handler(raise_out_of_memory);
    if (unwinding_ready_) {
        try {
            call(sequence);
        } catch (const RunTimeError& error) {
            handle_error(error);
        } catch (const RunEnds&) {
        }
        set_aside_for_unwinding(); // the thrown object's memory is free again
    } else {
        // Not even the memory to unwind with could be had: the run ends before its first step.
        handle_error(RunTimeError{error::out_of_memory});
    }
    terminate();
    return exit_status_;
}

void Runtime::terminate() {
    // A failing close has already dropped its file, so this ends.
    while (true) {
        try {
            close_all();
            break;
        } catch (const RunTimeError& error) {
            handle_error(error);
        }
        set_aside_for_unwinding();
    }
    if (outcome_ != Outcome::none && stdout_is_console_ && stdin_is_console_) show_prompt();
    services_.restore_break_checking();
    std::set_new_handler(previous_new_handler_);
}

void Runtime::show_prompt() {
    services_.write_console(bytes_of(line_end));
    services_.write_console(bytes_of(prompt));
    services_.pause();
    services_.discard_keyboard_input();
    services_.wait_for_key();
    services_.discard_keyboard_input();
    services_.write_console(bytes_of(line_end));
}

} // namespace runtime
