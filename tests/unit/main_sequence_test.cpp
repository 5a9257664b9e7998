// The whole program on the scripted system: command text, usage, table, both files, the
// conversion, and what every end of the run leaves on the console and on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "converter/main_sequence.hpp"
#include "platform/scripted_services.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using platform::Call;
using platform::Fault;
using platform::ScriptedServices;

// Typed names are met under the working directory in upper case: "a" and "A" in the command text
// both lead to C:\WORK\A. The files are set up under these full names, since those are what the
// runs open and what the events show.
const std::string table_file = "C:\\WORK\\ALLCHAR.TXT";
const std::string input_file = "C:\\WORK\\A";
const std::string output_file = "C:\\WORK\\B";

// Cells 0, 1 and 2: the codes A1 A1, A1 A2 and A1 A3.
const std::string table_content = "\xE3\x80\x80\r\n\xE3\x80\x81\r\n\xE3\x80\x82\r\n";
const std::string old_input = "old input";
// At 44 bytes it outlasts the 10 or 0 bytes that some failing runs leave, so a tail of it left
// uncut behind new output would show in the comparison.
const std::string old_output = "old output, longer than some of the new ones";

// The address tells which step failed: 0050 the table, 0060 opening the input, 0070 opening the
// output, 0080 the conversion, 0090 the final close. A case with the right message but the wrong
// step therefore still fails.
std::string report(const std::string& message, const std::string& location) {
    return "\r\n" + message + " in module KRELVAN  at address " + location + "\r\n";
}

// The blank after each kind makes the whole first word match. Other events, such as "allocate ",
// are left out, so a test that cares about them must look at the full event list.
bool is_file_event(const std::string& event) {
    for (const char* kind : {"open ", "create ", "close ", "read ", "write ", "cut "})
        if (event.starts_with(kind)) return true;
    return false;
}

// The order is kept, so comparing the result with a full list also catches an extra, missing or
// misplaced call.
std::vector<std::string> file_events(const ScriptedServices& system) {
    std::vector<std::string> events;
    for (const std::string& event : system.events)
        if (is_file_event(event)) events.push_back(event);
    return events;
}

// Gives names without contents; a set, so that two snapshots compare equal exactly when no file
// was added or removed.
std::set<std::string> names(const ScriptedServices& system) {
    std::set<std::string> result;
    for (const auto& [name, content] : system.files) result.insert(name);
    return result;
}

// The table content is 15 bytes, three cells of five: the first read of 512 delivers it all and
// the second finds the end.
const std::vector<std::string> table_loading = {
    "open read " + table_file,
    "read " + table_file + " 512",
    "read " + table_file + " 512",
    "close " + table_file,
};

// Works on a copy of the loading events, so the shared list stays as it is for the next case.
std::vector<std::string> after_loading(std::vector<std::string> more) {
    std::vector<std::string> events = table_loading;
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

TEST(MainSequence, WithoutABlankWritesTheUsageTextAndStops) {
    const std::string usage = "Convent GB2312 Text to UTF-8.\r\n"
                              "Usage: xxx infile oufile\r\n"
                              "Note: Only a single space is allowed in command line.\r\n"
                              "\r\n"
                              "\r\n"
                              "STOP in module KRELVAN  at address 1000:0030\r\n";
    // None of these holds a blank that separates two names: leading blanks are skipped, a tab does
    // not separate, and a blank behind a CR or a NUL comes too late to count. The last text needs
    // its length of 4 spelled out, or the string would stop at the NUL and lose the blank this
    // case is about.
    const std::string tails[] = {"", "   ", "a\tb", "  a\tb\t", "a\r b", std::string("a\0 b", 4)};
    for (const std::string& tail : tails) {
        SCOPED_TRACE(tail);
        ScriptedServices system;
        system.tail = tail;
        system.files[input_file] = old_input;
        system.files[output_file] = old_output;
        // The usage stop counts as a normal end, status 0, although it reports a module and
        // address as an error does; errors give 255.
        EXPECT_EQ(converter::run_program(system), 0);
        EXPECT_EQ(system.console, usage);
        EXPECT_EQ(file_events(system), std::vector<std::string>{});
        // Checked on the raw events because file_events() filters allocations out.
        for (const std::string& event : system.events)
            EXPECT_FALSE(event.starts_with("allocate ")) << event; // no table either
        EXPECT_EQ(system.content(input_file), old_input);
        EXPECT_EQ(system.content(output_file), old_output);
    }
}

using Script = std::function<void(ScriptedServices&)>;

// Which files exist before the run.
enum Present : unsigned { table = 1, input = 2, output = 4, all = 7 };

struct EarlyFailure {
    const char* name;
    const char* tail;
    // Bits of Present joined with |: input | output is 6, a run without the table file.
    unsigned present;
    Script script;
    std::string report;
    std::vector<std::string> file_events; // every open, read, write and close of the run
};

std::vector<EarlyFailure> early_failures() {
    const Script nothing = [](ScriptedServices&) {};
    const Script no_memory = [](ScriptedServices& s) { s.fail(Call::allocate, Fault::other); };
    const Script no_read = [](ScriptedServices& s) { s.fail(Call::read, Fault::other); };
    // The input is opened and closed again without a read, and nothing is asked of the system for
    // the output: these output names are refused before any open or create call.
    const std::vector<std::string> input_opened =
        after_loading({"open read " + input_file, "close " + input_file});
    const std::vector<std::string> no_file;
    const std::vector<std::string> table_opened = {"open read " + table_file};
    // The file was already open when its first read failed, so a close follows; a file that was
    // not found has only its open event.
    const std::vector<std::string> table_unreadable = {
        "open read " + table_file, "read " + table_file + " 512", "close " + table_file};
    // Only the first blank divides the names: "a  b" gives the output name " b", refused for its
    // leading blank, and "a " gives an empty one, which has a different message. The full path
    // c:\work\a qualifies to the same file as "a", so it is caught as already open too. Memory for
    // the table is taken before its file is opened, hence no file events in that case.
    return {
        {"no table file", "a b", input | output, nothing, report("File not found", "1000:0050"),
         table_opened},
        {"no memory for the table", "a b", all, no_memory, report("Out of memory", "1000:0050"),
         no_file},
        {"the table file cannot be read", "a b", all, no_read,
         report("Path/File access error", "1000:0050"), table_unreadable},
        {"no input file", "a b", table, nothing, report("File not found", "1000:0060"),
         after_loading({"open read " + input_file})},
        {"no input file, an output file", "a b", table | output, nothing,
         report("File not found", "1000:0060"), after_loading({"open read " + input_file})},
        {"an output name beginning with a blank", "a  b", all, nothing,
         report("Bad file name", "1000:0070"), input_opened},
        {"an empty output name", "a ", all, nothing, report("Bad file name or number", "1000:0070"),
         input_opened},
        {"a wildcard output name", "a *", all, nothing, report("Bad file name", "1000:0070"),
         input_opened},
        {"the input as the output", "a a", all, nothing, report("File already open", "1000:0070"),
         input_opened},
        {"the input as the output, with drive and path", "a c:\\work\\a", all, nothing,
         report("File already open", "1000:0070"), input_opened},
    };
}

TEST(MainSequence, FailuresBeforeTheConversionTouchNoLaterFile) {
    for (const EarlyFailure& c : early_failures()) {
        SCOPED_TRACE(c.name);
        ScriptedServices system;
        system.tail = c.tail;
        if (c.present & table) system.files[table_file] = table_content;
        if (c.present & input) system.files[input_file] = old_input;
        if (c.present & output) system.files[output_file] = old_output;
        // Taken after the files are set up and before the run, so a file the run creates makes the
        // later comparison fail.
        const std::set<std::string> before = names(system);
        c.script(system);

        EXPECT_EQ(converter::run_program(system), 255);
        EXPECT_EQ(system.console, c.report);
        EXPECT_EQ(file_events(system), c.file_events);
        EXPECT_EQ(names(system), before); // nothing created
        // Contents are compared only for files the case put there; for the others the comparison
        // of names already shows that they were not created.
        if (c.present & input) {
            EXPECT_EQ(system.content(input_file), old_input);
        }
        if (c.present & output) {
            EXPECT_EQ(system.content(output_file), old_output);
        }
        EXPECT_EQ(system.open_handles(), 0);
    }
}

// A few hundred bytes more than one buffer, with pairs, a bad pair and a lone lead byte.
std::string sample_input() {
    // 612 bytes, so the input crosses one 512-byte buffer. A1 A1 and A1 A3 pick cells 0 and 2, and
    // 80 80 lies outside the code range. The last A1 is followed by a dot, which is no trail byte.
    return "Hi \xA1\xA1\xA1\xA3\r\n\x80\x80\xA1" + std::string(600, '.');
}
// The pair without a cell becomes the marker (8080). The lone A1 vanishes but the dot after it is
// kept, so all 600 dots are here.
std::string sample_output() {
    return "Hi \xE3\x80\x80\xE3\x80\x82\r\n(8080)" + std::string(600, '.');
}

struct Success {
    const char* tail;
    std::string output;
    bool output_exists;
};

TEST(MainSequence, ConvertsSilentlyIntoTheSecondName) {
    // Leading blanks are skipped and a trailing one does not change the output name. In "a b c"
    // the second blank belongs to the name, giving "B C", and a CR ends the text, so the "c"
    // behind it is ignored.
    const Success cases[] = {
        {"a b", output_file, false},       {"a b", output_file, true},
        {"   A b", output_file, false},    {"a b ", output_file, false},
        {"a b c", "C:\\WORK\\B C", false}, {"a b\rc", output_file, false},
    };
    for (const Success& c : cases) {
        SCOPED_TRACE(c.tail);
        ScriptedServices system;
        system.tail = c.tail;
        system.files[table_file] = table_content;
        system.files[input_file] = sample_input();
        if (c.output_exists) system.files[c.output] = old_output;

        EXPECT_EQ(converter::run_program(system), 0);
        EXPECT_EQ(system.console, "");
        EXPECT_TRUE(test_support::same_bytes(system.content(c.output), sample_output()));
        EXPECT_EQ(system.content(input_file), sample_input());
        // Exactly these three files: a wrongly parsed name would show up as an additional one.
        EXPECT_EQ(names(system), (std::set<std::string>{table_file, input_file, c.output}));
        EXPECT_EQ(system.open_handles(), 0);

        // File number 1 serves the table, then the input; the output comes after both.
        const std::vector<std::string> events = file_events(system);
        // Gives the position of the first such event, or the number of events when there is none,
        // so a missing event on the left of a comparison below makes it fail.
        const auto at = [&](const std::string& event) {
            return std::find(events.begin(), events.end(), event) - events.begin();
        };
        // Write events carry a byte count behind the name, so the name is not at their end and
        // they need the prefix test; the blank before the name keeps a longer name from matching.
        const auto names_output = [&](const std::string& event) {
            return event.ends_with(" " + c.output) || event.starts_with("write " + c.output + " ");
        };
        const auto first_on_output =
            std::find_if(events.begin(), events.end(), names_output) - events.begin();
        EXPECT_LT(at("close " + table_file), at("open read " + input_file));
        EXPECT_LT(at("open read " + input_file), first_on_output);
        // Without this, a run that never touched the output would pass the check above, because
        // the position would then be the number of events.
        EXPECT_LT(first_on_output, static_cast<std::ptrdiff_t>(events.size()));
    }
}

struct LateFailure {
    const char* name;
    std::function<void(ScriptedServices&)> script;
    std::size_t input_length;
    std::string report;
    std::size_t output_length;    // the output holds the first bytes of the input, this many
    bool old_output_kept = false; // no byte was converted: the old output stays instead
};

// Reads: the table file takes the first two (one block, then its end), the input the third
// on (blocks of 512 bytes, then its end).
TEST(MainSequence, FailuresDuringAndAfterTheConversionKeepWhatWasWritten) {
    // The length of the input decides where a failure falls. 1100 bytes fill the 512-byte buffer
    // twice, so the second write is refused with 512 kept. 100 bytes never fill it, so the first
    // write comes at the close and the address is 0090. With 600 bytes, reads 3 and 4 deliver 512
    // and 88 and read 5 fails; ending the run still writes the 88, so all 600 are kept. A write
    // that fails with nothing accepted leaves an empty file, as the old content is already cut.
    const LateFailure cases[] = {
        {"a refused write during the conversion",
         [](ScriptedServices& s) { s.fail(Call::write, Fault::other, 0, 2); }, 1100,
         report("Path/File access error", "1000:0080"), 512},
        {"a write fault during the conversion",
         [](ScriptedServices& s) { s.fail(Call::write, Fault::write_fault); }, 600,
         report("Device fault", "1000:0080"), 0},
        {"the disk fills during the conversion", [](ScriptedServices& s) { s.short_write(100); },
         600, report("Disk full", "1000:0080"), 100},
        {"the input cannot be read",
         [](ScriptedServices& s) { s.fail(Call::read, Fault::other, 0, 3); }, 600,
         report("Path/File access error", "1000:0080"), 0, true},
        {"the read that would find the end of the input fails",
         [](ScriptedServices& s) { s.fail(Call::read, Fault::device_failure, 0, 5); }, 600,
         report("Device I/O error", "1000:0080"), 600},
        {"the disk fills at the final close", [](ScriptedServices& s) { s.short_write(10); }, 100,
         report("Disk full", "1000:0090"), 10},
        {"a refused write at the final close",
         [](ScriptedServices& s) { s.fail(Call::write, Fault::other); }, 100,
         report("Path/File access error", "1000:0090"), 0},
    };
    for (const LateFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // Letters only, which the conversion passes through unchanged, so the expected output is
        // simply a prefix of the input. The period of 26 does not divide 512, so a repeated or
        // skipped block would show.
        std::string input;
        for (std::size_t i = 0; i < c.input_length; ++i)
            input.push_back(static_cast<char>('a' + i % 26));
        ScriptedServices system;
        system.tail = "a b";
        system.files[table_file] = table_content;
        system.files[input_file] = input;
        system.files[output_file] = old_output;
        c.script(system);

        EXPECT_EQ(converter::run_program(system), 255);
        EXPECT_EQ(system.console, c.report);
        // The old output survives only where the first read of the input fails, before anything
        // has been written out.
        EXPECT_TRUE(test_support::same_bytes(system.content(output_file),
                                             c.old_output_kept ? old_output
                                                               : input.substr(0, c.output_length)));
        EXPECT_EQ(system.open_handles(), 0);
    }
}

} // namespace
