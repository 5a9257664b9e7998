// The three ends of a run (normal end, stop, run-time error), the error report, and termination:
// closing the files, the end-of-run prompt, the exit status.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"

namespace {

using platform::Call;
using platform::Fault;
using runtime::Mode;
namespace error = runtime::error;

// World::output opens the short name OUT; the events and the stored content go by this qualified
// name.
const std::string output_name = "C:\\WORK\\OUT";
// Compared with the collected console text. The library writes it in three pieces, which the event
// lists show as separate entries.
const std::string prompt_text = "\r\nPress any key to return to system\r\n";

// The report line for a message at a location, with the empty line before it.
std::string report(std::string_view message, std::string_view location) {
    // The two blanks before "at" belong to the form. For "STOP" and "1000:0030" the result is an
    // empty line and then "STOP in module KRELVAN  at address 1000:0030".
    return "\r\n" + std::string(message) + " in module KRELVAN  at address " +
           std::string(location) + "\r\n";
}

// Passes every call on to the scripted services and logs each console write among their
// events as "console <text>", so that the order of reports, file calls and prompt shows.
class ConsoleInEvents final : public platform::Services {
  public:
    // Keeps only a reference, so the scripted services must outlive this object.
    explicit ConsoleInEvents(platform::ScriptedServices& inner) : inner_(inner) {}

    void write_console(std::span<const std::uint8_t> bytes) override {
        // Goes into the same event list that the scripted services use for their file calls; a
        // separate log would lose the order between the two. The text is logged unchanged, CR and
        // LF included.
        inner_.events.push_back("console " + std::string(bytes.begin(), bytes.end()));
        inner_.write_console(bytes);
    }
    std::string command_tail() override { return inner_.command_tail(); }
    bool stdout_is_console() override { return inner_.stdout_is_console(); }
    bool stdin_is_console() override { return inner_.stdin_is_console(); }
    void ignore_keyboard_interrupts() override { inner_.ignore_keyboard_interrupts(); }
    void restore_break_checking() override { inner_.restore_break_checking(); }
    void pause() override { inner_.pause(); }
    void discard_keyboard_input() override { inner_.discard_keyboard_input(); }
    void wait_for_key() override { inner_.wait_for_key(); }
    void* allocate(std::size_t bytes) override { return inner_.allocate(bytes); }
    void release(void* block) override { inner_.release(block); }
    std::uint8_t current_drive() override { return inner_.current_drive(); }
    platform::Result<platform::Done> free_space(std::uint8_t drive) override {
        return inner_.free_space(drive);
    }
    platform::Result<std::string> current_directory(std::uint8_t drive) override {
        return inner_.current_directory(drive);
    }
    platform::Result<platform::Handle> open(std::string_view name,
                                            platform::Access access) override {
        return inner_.open(name, access);
    }
    platform::Result<platform::Handle> create(std::string_view name) override {
        return inner_.create(name);
    }
    platform::Result<platform::Handle> open_device(platform::NamedDevice device,
                                                   platform::Access access) override {
        return inner_.open_device(device, access);
    }
    platform::Result<platform::Done> close(platform::Handle handle) override {
        return inner_.close(handle);
    }
    platform::Result<platform::Done> lock(platform::Handle handle,
                                          platform::Access access) override {
        return inner_.lock(handle, access);
    }
    // Hands the request to `read` of the inner services and not to its serve_read, so that the
    // inner object treats it like a call made to it directly. Writes are passed on in the same
    // way.
    platform::Result<std::size_t> serve_read(platform::Handle handle,
                                             std::span<std::uint8_t> into) override {
        return inner_.read(handle, into);
    }
    platform::Result<std::size_t> serve_write(platform::Handle handle,
                                              std::span<const std::uint8_t> bytes) override {
        return inner_.write(handle, bytes);
    }
    platform::Result<platform::DeviceInfo> device_info(platform::Handle handle) override {
        return inner_.device_info(handle);
    }
    platform::Result<platform::Done> set_raw(platform::Handle handle) override {
        return inner_.set_raw(handle);
    }
    platform::FileIdentity identity(std::string_view name) override {
        return inner_.identity(name);
    }
    platform::FileIdentity identity(platform::Handle handle) override {
        return inner_.identity(handle);
    }

  private:
    platform::ScriptedServices& inner_;
};

// One run's world. Console writes are logged among the events.
struct World {
    // The flags must be set before start_up, which reads them once; a later change has no effect
    // on the prompt.
    explicit World(bool stdout_console = false, bool stdin_console = false) {
        services.stdout_console = stdout_console;
        services.stdin_console = stdin_console;
        runtime.start_up();
    }

    // Opens C:\WORK\OUT (or the name given) for output and writes `text` to it in one statement.
    void output(std::string_view text, const char* name = "OUT", int number = 2) {
        // Leaves the file open. Short texts like those used here stay in the library until the
        // files are closed, so their "cut" and "write" events appear during termination. The tests
        // of closing errors depend on that.
        runtime.open(name, Mode::output, runtime::record_length_absent, number);
        runtime.select_output(number);
        runtime.write_item(runtime::bytes_of(text));
        runtime.end_of_statement();
    }

    // The events from the first one that starts with `first` on.
    std::vector<std::string> events_from(std::string_view first) const {
        // Finds the first match and copies everything from there on, so a test can leave out the
        // events of start-up and open. Without a match the result is empty and the comparison with
        // a filled list fails.
        for (std::size_t i = 0; i < services.events.size(); ++i)
            if (services.events[i].starts_with(first))
                return {services.events.begin() + static_cast<std::ptrdiff_t>(i),
                        services.events.end()};
        return {};
    }

    // The order of the three members matters: each is built on the one before it, and destruction
    // runs the other way, so no object loses the one it refers to while still in use.
    platform::ScriptedServices services;
    ConsoleInEvents console_in_events{services};
    runtime::Runtime runtime{console_in_events};
};

enum class End { normal, stop, error };

const char* name_of(End end) {
    switch (end) {
    case End::normal: return "normal end";
    case End::stop: return "stop";
    case End::error: return "error";
    }
    return "";
}

// Runs a main sequence that does nothing but set a location and end in the given way, and returns
// the exit status. The location 1000:0030 is the one each later report of the run must show. The
// cases have no break because none of the three calls comes back to the switch.
int end_the_run(World& run, End end) {
    return run.runtime.run([&run, end] {
        run.runtime.set_location({0x1000, 0x0030});
        switch (end) {
        case End::normal: run.runtime.normal_end();
        case End::stop: run.runtime.stop();
        case End::error: runtime::raise_error(error::file_not_found);
        }
    });
}

// --- the report ---

struct ReportCase {
    runtime::ErrorLocation location;
    runtime::ErrorNumber number;
    // Written out in full instead of being built with report(), so that the fixed form is checked
    // independently of that helper.
    std::string console;
};

// Both halves of the address are four hex digits in capitals with leading zeros: 0x0060 appears as
// 0060 and 0x000A as 000A. Number 200 has no message of its own and gets the general one.
const ReportCase report_cases[] = {
    {{0x1000, 0x0060}, 53, "\r\nFile not found in module KRELVAN  at address 1000:0060\r\n"},
    {{0xABCD, 0xEF09}, 61, "\r\nDisk full in module KRELVAN  at address ABCD:EF09\r\n"},
    {{0x0000, 0x0000}, 200, "\r\nUnprintable error in module KRELVAN  at address 0000:0000\r\n"},
    {{0xFFFF, 0x000A}, 5, "\r\nIllegal function call in module KRELVAN  at address FFFF:000A\r\n"},
};

TEST(Termination, ReportHasItsFixedForm) {
    for (const ReportCase& c : report_cases) {
        SCOPED_TRACE(c.console);
        World run;
        const int status = run.runtime.run([&] {
            run.runtime.set_location(c.location);
            runtime::raise_error(c.number);
        });
        EXPECT_EQ(status, 255);
        EXPECT_EQ(run.services.console, c.console);
    }
}

// Goes through all 256 numbers and not just the known ones, so a message added or lost in the
// library fails here until the table agrees.
TEST(Termination, EveryErrorNumberHasItsMessage) {
    const std::map<int, std::string_view> messages = {
        {5, "Illegal function call"},
        {7, "Out of memory"},
        {14, "Out of string space"},
        {24, "Device timeout"},
        {25, "Device fault"},
        {27, "Out of paper"},
        {52, "Bad file name or number"},
        {53, "File not found"},
        {54, "Bad file mode"},
        {55, "File already open"},
        {57, "Device I/O error"},
        {61, "Disk full"},
        {62, "Input past end of file"},
        {64, "Bad file name"},
        {67, "Too many files"},
        {68, "Device unavailable"},
        {70, "Permission denied"},
        {71, "Disk not ready"},
        {72, "Disk-media error"},
        {75, "Path/File access error"},
        {76, "Path not found"},
        {80, "Feature removed"},
    };
    for (int number = 0; number < 256; ++number) {
        SCOPED_TRACE(number);
        const auto known = messages.find(number);
        const std::string_view message =
            known == messages.end() ? std::string_view("Unprintable error") : known->second;
        // The message is checked twice: directly, and below as part of the report of a whole run.
        // The World there has no console flags set, so no prompt follows the report.
        EXPECT_EQ(runtime::message_of(static_cast<runtime::ErrorNumber>(number)), message);
        World run;
        const int status = run.runtime.run([&] {
            run.runtime.set_location({0x1000, 0x0080});
            runtime::raise_error(static_cast<runtime::ErrorNumber>(number));
        });
        EXPECT_EQ(status, 255);
        EXPECT_EQ(run.services.console, report(message, "1000:0080"));
    }
}

TEST(Termination, StopWritesAnEmptyLineAndTheStopReport) {
    World run;
    const int status = run.runtime.run([&run] {
        run.runtime.write_console_line(runtime::bytes_of("first \xB0\xA1"));
        run.runtime.write_console_line(runtime::bytes_of(""));
        run.runtime.set_location({0x1000, 0x0030});
        run.runtime.stop();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run.runtime.outcome(), runtime::Outcome::stop);
    // The three line ends after "first" are the end of that line, the empty line the program
    // wrote, and the one the stop itself writes. The report then begins with a line end of its
    // own.
    EXPECT_EQ(run.services.console, "first \xB0\xA1\r\n\r\n\r\n" + report("STOP", "1000:0030"));
}

TEST(Termination, NormalEndWritesNothing) {
    // Both flags are on, so a prompt would appear if a normal end asked for one. The empty console
    // therefore shows that the kind of end decides.
    World run(true, true);
    run.output("abc");
    EXPECT_EQ(end_the_run(run, End::normal), 0);
    EXPECT_EQ(run.services.console, "");
    // The program did not close the file; the text got there because termination did.
    EXPECT_EQ(run.services.content(output_name), "abc");
    EXPECT_EQ(run.runtime.outcome(), runtime::Outcome::none);
}

TEST(Termination, MainSequenceEndingWithoutANormalEndIsOne) {
    World run(true, true);
    // The main sequence simply returns, and the run must still go through termination, as the last
    // event shows.
    EXPECT_EQ(run.runtime.run([] {}), 0);
    EXPECT_EQ(run.services.console, "");
    EXPECT_EQ(run.services.events.back(), "restore break checking");
}

// --- the ends and the prompt ---

TEST(Termination, PromptOnlyAtTheConsoleAfterAStopOrAnError) {
    // Covers the 12 combinations of two flags and three ends. The prompt belongs to just two of
    // them: stop and error with both flags set.
    for (const bool stdout_console : {false, true}) {
        for (const bool stdin_console : {false, true}) {
            for (const End end : {End::normal, End::stop, End::error}) {
                SCOPED_TRACE(std::string(name_of(end)) + ", stdout console " +
                             std::to_string(stdout_console) + ", stdin console " +
                             std::to_string(stdin_console));
                World run(stdout_console, stdin_console);
                const int status = end_the_run(run, end);
                EXPECT_EQ(status, end == End::error ? 255 : 0);
                const bool prompt = stdout_console && stdin_console && end != End::normal;
                std::string console;
                // A stop writes a line end before its report and an error does not, so the stop
                // report has two line ends in front of it.
                if (end == End::stop) console = "\r\n" + report("STOP", "1000:0030");
                if (end == End::error) console = report("File not found", "1000:0030");
                if (prompt) console += prompt_text;
                EXPECT_EQ(run.services.console, console);
                std::vector<std::string> tail = {"restore break checking"};
                if (prompt) {
                    // Keys are discarded before the wait, so one typed earlier does not answer the
                    // prompt, and again after it. Break checking is restored last, with or without
                    // a prompt.
                    tail = {"console \r\n", "console Press any key to return to system",
                            "pause",        "discard keys",
                            "wait for key", "discard keys",
                            "console \r\n", "restore break checking"};
                }
                const std::vector<std::string>& events = run.services.events;
                // Has to stop the test on failure: with fewer events than the tail, the iterator
                // below would point before the beginning of the list.
                ASSERT_GE(events.size(), tail.size());
                EXPECT_EQ(std::vector<std::string>(events.end() -
                                                       static_cast<std::ptrdiff_t>(tail.size()),
                                                   events.end()),
                          tail);
                // The tail without a prompt is one event long, so it would not reveal a pause or a
                // wait made earlier. The whole list is searched for them.
                if (!prompt) {
                    for (const std::string& event : events) {
                        EXPECT_NE(event, "wait for key");
                        EXPECT_NE(event, "pause");
                    }
                }
            }
        }
    }
}

// The report first, then the files are written out and closed, then the prompt.
TEST(Termination, ReportThenCloseThenPrompt) {
    World run(true, true);
    const int status = run.runtime.run([&run] {
        run.output("0123456789");
        run.runtime.set_location({0x1000, 0x0080});
        runtime::raise_error(error::disk_full);
    });
    EXPECT_EQ(status, 255);
    // The report is written before the file is touched. The 10 bytes then go out and the file is
    // closed before the prompt starts, so the output is already stored while the run waits for a
    // key.
    const std::vector<std::string> expected = {
        "console " + report("Disk full", "1000:0080"),
        "cut " + output_name,
        "write " + output_name + " 10",
        "close " + output_name,
        "console \r\n",
        "console Press any key to return to system",
        "pause",
        "discard keys",
        "wait for key",
        "discard keys",
        "console \r\n",
        "restore break checking",
    };
    EXPECT_EQ(run.events_from("console "), expected);
    EXPECT_EQ(run.services.content(output_name), "0123456789");
}

TEST(Termination, StartUpIgnoresInterruptsAndFixesTheConsoleFlags) {
    World run(false, false);
    EXPECT_EQ(run.services.events, std::vector<std::string>{"ignore interrupts"});
    // Flags are read once, at start-up: a later change does not bring the prompt.
    run.services.stdout_console = true;
    run.services.stdin_console = true;
    EXPECT_EQ(end_the_run(run, End::stop), 0);
    EXPECT_EQ(run.services.console, "\r\n" + report("STOP", "1000:0030"));

    // The opposite direction: the flag was on at start-up and is turned off afterwards, and the
    // prompt still comes.
    World other(true, true);
    other.services.stdout_console = false;
    EXPECT_EQ(end_the_run(other, End::stop), 0);
    EXPECT_EQ(other.services.console, "\r\n" + report("STOP", "1000:0030") + prompt_text);
}

// --- errors while termination closes the files ---

struct CloseErrorCase {
    // One way in which closing a file can fail, with the error the library must report for it.
    const char* title;
    Call call; // Call::write with a fault of none: the write comes out short
    Fault fault;
    std::uint8_t extended;
    runtime::ErrorNumber error;
};

// A write that is accepted but comes out short is reported as disk_full, although no fault was
// signalled. The refused calls give the error that belongs to their fault.
const CloseErrorCase close_error_cases[] = {
    {"short write", Call::write, Fault::none, 0, error::disk_full},
    {"refused write", Call::write, Fault::access_denied, platform::sharing_violation,
     error::permission_denied},
    {"refused cut", Call::cut, Fault::write_protected, 0, error::permission_denied},
    {"refused close", Call::close, Fault::other, 0, error::path_file_access_error},
};

TEST(Termination, ErrorWhileClosingGivesItsOwnReportAndStatus255) {
    for (const CloseErrorCase& c : close_error_cases) {
        for (const End end : {End::normal, End::stop, End::error}) {
            SCOPED_TRACE(std::string(c.title) + " after " + name_of(end));
            World run(true, true);
            run.services.files[output_name] = "old"; // no close of a created file before
            run.output("0123456789");
            // The failure is set up after the output statement, so it strikes when termination
            // writes out and closes the file. The short write accepts 4 of the 10 bytes.
            if (c.fault == Fault::none) {
                run.services.short_write(4);
            } else {
                run.services.fail(c.call, c.fault, c.extended);
            }
            // The status is 255 after a normal end and a stop too: the error during closing
            // replaces the 0 they would have given, and the outcome changes with it.
            EXPECT_EQ(end_the_run(run, end), 255);
            EXPECT_EQ(run.runtime.outcome(), runtime::Outcome::error);
            std::string console;
            if (end == End::stop) console = "\r\n" + report("STOP", "1000:0030");
            if (end == End::error) console = report("File not found", "1000:0030");
            // The report of the closing error follows the one of the original end and shows the
            // same address, the last one set. The prompt comes once, behind both. After a normal
            // end it appears as well, because the run now ends in an error.
            console += report(runtime::message_of(c.error), "1000:0030") + prompt_text;
            EXPECT_EQ(run.services.console, console);
            // The handle is released in each case, the refused close included.
            EXPECT_EQ(run.services.open_handles(), 0);
            EXPECT_EQ(run.services.events.back(), "restore break checking");
        }
    }
}

TEST(Termination, EachFailingCloseIsReportedAndTerminationEnds) {
    World run(false, false);
    run.output("first", "OUT", 2);
    run.output("second", "OUT2", 3);
    // The second argument picks the write: the first one stores 2 bytes of "first", the second one
    // 3 bytes of "second". The contents checked below are therefore "fi" and "sec".
    run.services.short_write(2, 1);
    run.services.short_write(3, 2);
    EXPECT_EQ(end_the_run(run, End::normal), 255);
    EXPECT_EQ(run.services.console,
              report("Disk full", "1000:0030") + report("Disk full", "1000:0030"));
    EXPECT_EQ(run.services.content(output_name), "fi");
    EXPECT_EQ(run.services.content("C:\\WORK\\OUT2"), "sec");
    EXPECT_EQ(run.services.open_handles(), 0);
    // Each report comes directly after the close of its own file. The failure of the first file
    // neither keeps it open nor stops the second from being written, closed and reported, and the
    // run still reaches its last step.
    const std::vector<std::string> expected = {
        "cut " + output_name,     "write " + output_name + " 5",
        "close " + output_name,   "console " + report("Disk full", "1000:0030"),
        "cut C:\\WORK\\OUT2",     "write C:\\WORK\\OUT2 6",
        "close C:\\WORK\\OUT2",   "console " + report("Disk full", "1000:0030"),
        "restore break checking",
    };
    EXPECT_EQ(run.events_from("cut " + output_name), expected);
}

} // namespace
