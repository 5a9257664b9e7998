// The console reports, the three ends of a run, and termination.
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view module_name = "KRELVAN ";
constexpr std::string_view prompt = "Press any key to return to system";

void append_hex4(std::string& text, std::uint16_t value) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(value >> shift) & 0xF]);
}

} // namespace

void Runtime::start_up() {
    stdout_is_console_ = services_.stdout_is_console();
    stdin_is_console_ = services_.stdin_is_console();
    services_.ignore_keyboard_interrupts();
}

void Runtime::write_console_line(Bytes text) {
    std::string line(text.begin(), text.end());
    line.append(line_end);
    services_.write_console(bytes_of(line));
}

// An empty line, then "<message> in module KRELVAN  at address SSSS:OOOO".
void Runtime::report(std::string_view message) {
    std::string text{line_end};
    text.append(message);
    text.append(" in ");
    text.append("module ");
    text.append(module_name);
    text.append(" at address ");
    append_hex4(text, location_.segment);
    text.push_back(':');
    append_hex4(text, location_.offset);
    text.append(line_end);
    services_.write_console(bytes_of(text));
}

void Runtime::stop() {
    services_.write_console(bytes_of(line_end));
    outcome_ = Outcome::stop;
    report("STOP");
    throw RunEnds{};
}

void Runtime::normal_end() { throw RunEnds{}; }

void Runtime::handle_error(const RunTimeError& error) {
    outcome_ = Outcome::error;
    selected_ = nullptr; // the statement in progress is abandoned
    exit_status_ = 255;
    report(message_of(error.number));
}

int Runtime::run(const std::function<void()>& main_sequence) {
    try {
        main_sequence();
    } catch (const RunTimeError& error) {
        handle_error(error);
    } catch (const RunEnds&) {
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
    }
    if (outcome_ != Outcome::none && stdout_is_console_ && stdin_is_console_) show_prompt();
    services_.restore_break_checking();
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
