// The program's one straight sequence: every step in its fixed order.
#include "converter/main_sequence.hpp"

#include "converter/character_table.hpp"
#include "converter/command_line.hpp"
#include "converter/run_conversion.hpp"

namespace converter {

void main_sequence(runtime::Runtime& runtime) {
    runtime.set_location(step::command_text);
    const std::string text = form_command_text(runtime.command_tail(), runtime.lead_bytes());
    const SplitNames names = split_at_first_blank(text);
    if (names.first_blank == 0) {
        for (std::string_view line : usage_lines)
            runtime.write_console_line(runtime::bytes_of(line));
        runtime.set_location(step::usage_stop);
        runtime.stop();
    }

    runtime.set_location(step::load_table);
    CharacterTable table(runtime);
    table.load();

    runtime.set_location(step::open_input);
    runtime.open(names.input, runtime::Mode::input, runtime::record_length_absent, 1);

    runtime.set_location(step::open_output);
    runtime.open(names.output, runtime::Mode::output, runtime::record_length_absent, 2);

    runtime.set_location(step::convert);
    run_conversion(runtime, table);

    // The normal end: the sequence returns into the run, which ends it as Normal end does,
    // without unwinding to get there.
    runtime.set_location(step::normal_end);
}

int run_program(platform::Services& services) {
    runtime::Runtime runtime(services);
    runtime.set_location(step::command_text); // a start without memory shows itself there
    runtime.start_up();
    return runtime.run([&runtime] { main_sequence(runtime); });
}

} // namespace converter
