// Forming the command text from the command tail and splitting it at its first blank, against
// a model written here from the rules alone; then the whole program over the scriptable
// services with the fuzz data as its command tail and no AllChar.txt: a text without a blank
// writes the usage text and stops with status 0 and no file touched; a text with a blank looks
// for the table file first, fails with 53 "File not found" and touches nothing else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "converter/command_line.hpp"
#include "converter/main_sequence.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/scripted_services.hpp"

namespace {

using fuzz::expect;

struct Names {
    int first_blank = 0;
    std::string input;
    std::string output;
};

// Bytes as they enter the command text: a-z upper-cased, every other byte as it is.
constexpr std::array<unsigned char, 256> entered = [] {
    std::array<unsigned char, 256> map{};
    for (std::size_t c = 0; c < 256; ++c) map[c] = static_cast<unsigned char>(c);
    for (std::size_t c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>('A' + (c - 'a'));
    return map;
}();

std::string model_text(std::string_view tail) {
    // The text ends at the first CR or zero byte; the blanks in front of it are skipped.
    std::size_t end = 0;
    while (end < tail.size() && tail[end] != '\r' && tail[end] != '\0') ++end;
    std::size_t begin = 0;
    while (begin < end && tail[begin] == ' ') ++begin;
    std::string text;
    for (std::size_t i = begin; i < end; ++i)
        text.push_back(static_cast<char>(entered[static_cast<unsigned char>(tail[i])]));
    return text;
}

Names model_split(const std::string& text) {
    Names names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ' ') continue;
        names.first_blank = static_cast<int>(i + 1);
        names.input.assign(text, 0, i);
        names.output.assign(text, i + 1);
        break;
    }
    return names;
}

void check_program(const std::string& tail, bool usage) {
    platform::ScriptedServices services;
    services.tail = tail;
    const int status = converter::run_program(services);
    if (usage) {
        expect(status == 0, "the usage stop did not end with status 0");
        std::string lines;
        for (const std::string_view line : converter::usage_lines) (lines += line) += "\r\n";
        expect(services.console.starts_with(lines), "the usage text is not written first",
               services.console);
        expect(services.console.find("STOP") != std::string::npos, "no stop report",
               services.console);
        for (const std::string& event : services.events)
            expect(!event.starts_with("open") && !event.starts_with("create"),
                   "a file was touched before the usage stop", event);
        return;
    }
    expect(status == 255, "a missing AllChar.txt did not end with status 255", services.console);
    expect(services.console.find("File not found") != std::string::npos,
           "a missing AllChar.txt was not reported as \"File not found\"", services.console);
    for (const std::string& event : services.events) {
        if (event.starts_with("open") || event.starts_with("create"))
            expect(event == "open read C:\\WORK\\ALLCHAR.TXT",
                   "a file other than the table file was touched", event);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string tail(reinterpret_cast<const char*>(bytes), size);
    const std::string text = converter::form_command_text(tail);
    const std::string expected_text = model_text(tail);
    expect(text == expected_text, "the command text differs from the model's",
           "tail: " + fuzz::hex(tail) + "\n" + fuzz::expected_got(expected_text, text));

    const converter::SplitNames names = converter::split_at_first_blank(text);
    const Names expected = model_split(text);
    const std::string shown = "text: " + fuzz::hex(text);
    expect(names.first_blank == expected.first_blank, "a different first-blank position", shown);
    expect(names.input == expected.input, "a different input name",
           shown + "\n" + fuzz::expected_got(expected.input, names.input));
    expect(names.output == expected.output, "a different output name",
           shown + "\n" + fuzz::expected_got(expected.output, names.output));

    check_program(tail, expected.first_blank == 0);
    return 0;
}
