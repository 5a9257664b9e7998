// Writing numbered files: output statements, the 512-byte buffer, the cut of an existing file,
// character devices and the failures of a write, over the scripted services.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;

using namespace std::string_literals;
using platform::Call;
using platform::Fault;
using runtime::Mode;
namespace error = runtime::error;

// Equals what error_of returns when nothing was raised, so a table row can hold it beside real
// error numbers.
constexpr int no_error = 0;
// The tests open a file by its short name, "OUT", but the scripted services keep contents and
// events under the qualified name. Any lookup in files, content() or the event log therefore needs
// this longer form.
const std::string output_name = "C:\\WORK\\OUT";
const std::string device_name = "C:\\WORK\\TTY";
const std::string console_name = "C:\\WORK\\CON";
// Within Writer the plain name `mark` means the member, a position in the event log; in the test
// bodies it means this string.
const std::string mark = "\x1A"; // never reaches a character device

// A text of `count` bytes that differ from their neighbours, without line ends.
std::string pattern(std::size_t count, char first = 'a') {
    std::string text;
    // The period 23 shares no factor with 512, so a lost, repeated or swapped buffer shows in a
    // comparison: byte 0 is 'a', while byte 512 is 'g', because 512 % 23 = 6. The letters run from
    // 'a' to 'w' or from 'A' to 'W', so the two kinds of pattern have no byte in common and
    // neither contains 1A.
    for (std::size_t i = 0; i < count; ++i)
        text.push_back(static_cast<char>(first + static_cast<int>(i % 23)));
    return text;
}

// One run's world: the scripted services and the run-time library over them.
struct Writer {
    // Opens `name` for output; the calls of the open itself are left out of traffic().
    void open_output(const char* name = "OUT", int number = 2) {
        runtime.open(name, Mode::output, runtime::record_length_absent, number);
        // Taken after the open, so events logged by the open lie before it. A second open_output
        // in the same test moves it forward, so the traffic of the first file has to be checked
        // before that.
        mark = services.events.size();
    }

    // One output statement: selection, the items, the statement end.
    void statement(std::initializer_list<std::string_view> items, int number = 2) {
        // The selection is made anew for every statement because the statement end drops it;
        // without it the items would go to the console. An error raised here or by an item leaves
        // at once, and the statement end is then not reached.
        runtime.select_output(number);
        for (std::string_view item : items) runtime.write_item(runtime::bytes_of(item));
        runtime.end_of_statement();
    }

    // The converter's way: one statement of one byte per byte.
    void bytes_one_by_one(std::string_view text) {
        // Each byte gets its own selection and statement end. A disk file has to keep its buffer
        // across all of them, while a character device writes its held byte at each one. When a
        // byte raises an error, the bytes after it are not sent.
        for (std::size_t i = 0; i < text.size(); ++i) statement({text.substr(i, 1)});
    }

    // The cuts, writes and closes of one file since it was opened: "cut", "write 512", "close".
    std::vector<std::string> traffic(const std::string& qualified = output_name) const {
        std::vector<std::string> seen;
        for (std::size_t i = mark; i < services.events.size(); ++i) {
            const std::string& event = services.events[i];
            // Cuts and closes are compared as whole strings, so a file whose name merely begins
            // with `qualified` is not counted.
            if (event == "cut " + qualified) seen.push_back("cut");
            if (event == "close " + qualified) seen.push_back("close");
            // The blank after the name keeps out longer names. The 7 skipped characters are "write
            // " and that blank: in "write C:\WORK\OUT 512" the name has 11 characters, so the text
            // from offset 18, "512", is kept. The number is the length asked for, also when fewer
            // bytes were accepted.
            if (event.starts_with("write " + qualified + " "))
                seen.push_back("write " + event.substr(7 + qualified.size()));
        }
        return seen;
    }

    bool is_open(int number) const { return std::as_const(runtime).find(number) != nullptr; }

    // Must stay declared before `runtime`, whose initializer uses it: members are constructed in
    // the order of declaration and destroyed in reverse, so the services exist before the runtime
    // and outlive it.
    platform::ScriptedServices services;
    runtime::Runtime runtime{services};
    std::size_t mark = 0;
};

using Traffic = std::vector<std::string>;

// --- the buffer ---

TEST(Writing, FullBufferIsWrittenOutOnlyWhenTheNextByteComes) {
    Writer w;
    w.open_output();
    const std::string text = pattern(513);
    w.bytes_one_by_one(std::string_view(text).substr(0, 512));
    // 512 bytes exactly fill the buffer, and filling it causes no traffic, not even the cut.
    EXPECT_EQ(w.traffic(), Traffic{});
    w.bytes_one_by_one(std::string_view(text).substr(512));
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 512"}));
    EXPECT_EQ(w.services.content(output_name), text.substr(0, 512));
    w.runtime.close_all();
    // traffic() counts from the open, so the list repeats the earlier events; the close adds the
    // single byte left in the buffer.
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 512", "write 1", "close"}));
    EXPECT_EQ(w.services.content(output_name), text);
}

TEST(Writing, ExactlyOneBufferIsWrittenAtTheClose) {
    Writer w;
    w.open_output();
    const std::string text = pattern(512);
    w.bytes_one_by_one(text);
    EXPECT_EQ(w.traffic(), Traffic{});
    // An empty item brings no next byte, so even a full buffer stays where it is.
    w.statement({""});
    EXPECT_EQ(w.traffic(), Traffic{});
    w.runtime.close({2});
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 512", "close"}));
    EXPECT_EQ(w.services.content(output_name), text);
}

TEST(Writing, LongLineIsNeverBroken) {
    Writer w;
    w.open_output();
    w.bytes_one_by_one(std::string(10000, 'x'));
    w.runtime.close_all();
    EXPECT_EQ(w.services.content(output_name), std::string(10000, 'x'));
    Traffic expected{"cut"};
    // 10000 bytes make 19 full buffers, 9728 bytes, and a rest of 272 that goes out at the close.
    for (int i = 0; i < 10000 / 512; ++i) expected.push_back("write 512");
    expected.push_back("write " + std::to_string(10000 % 512));
    expected.push_back("close");
    EXPECT_EQ(w.traffic(), expected);
}

TEST(Writing, EveryByteValueReachesTheFileUnchanged) {
    // The s suffix builds the string with its length, so the NUL in the middle does not end it.
    // With the 256 values added below, the text has 263 bytes, less than one buffer.
    std::string all = "\r\n\t\0\x1A\x80\xFF"s;
    for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
    // Both ways of sending must agree: a single item is copied in one piece, while one-byte items
    // pass through 263 selections and statement ends.
    for (const bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "one-byte items" : "one item");
        Writer w;
        w.open_output();
        if (one_by_one) {
            w.bytes_one_by_one(all);
        } else {
            w.statement({all});
        }
        w.runtime.close_all();
        EXPECT_EQ(w.services.content(output_name), all);
    }
}

TEST(Writing, EmptyItemsWriteNothing) {
    Writer w;
    // Old content makes an early cut visible: if an empty item counted as a write, "keep" would be
    // gone before the first real byte.
    w.services.files[output_name] = "keep";
    w.open_output();
    w.statement({"", "", ""});
    EXPECT_EQ(w.traffic(), Traffic{});
    EXPECT_EQ(w.services.content(output_name), "keep");
    w.statement({"a", "", "b"});
    w.statement({""});
    w.runtime.close_all();
    EXPECT_EQ(w.services.content(output_name), "ab");
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 2", "close"}));
}

// The item first fills the buffer up to 512, and what is left decides the rest. With 100 bytes
// held, an item of 923 uses 412 and leaves 511, which are buffered, so "z" makes them 512 for the
// close. An item of 924 leaves 512, which are written directly, so "z" is alone in the buffer.
struct DirectCase {
    std::size_t held;     // bytes already in the buffer
    std::size_t item;     // length of the next item
    Traffic during;       // what the item causes
    Traffic at_the_close; // after one more byte, at the close
};

// An item whose unhandled rest is 512 bytes or more when the buffer is full goes to the file in
// one write straight from the item, and the buffer is left empty.
const DirectCase direct_cases[] = {
    {0, 512, {}, {"cut", "write 512", "write 1", "close"}},
    {0, 513, {"cut", "write 512"}, {"write 2", "close"}},
    {0, 1024, {"cut", "write 512", "write 512"}, {"write 1", "close"}},
    {0, 1100, {"cut", "write 512", "write 588"}, {"write 1", "close"}},
    {100, 412, {}, {"cut", "write 512", "write 1", "close"}},
    {100, 923, {"cut", "write 512"}, {"write 512", "close"}},
    {100, 924, {"cut", "write 512", "write 512"}, {"write 1", "close"}},
    {100, 1000, {"cut", "write 512", "write 588"}, {"write 1", "close"}},
    {512, 1, {"cut", "write 512"}, {"write 2", "close"}},
    {512, 511, {"cut", "write 512"}, {"write 512", "close"}},
    {512, 512, {"cut", "write 512", "write 512"}, {"write 1", "close"}},
    {512, 5000, {"cut", "write 512", "write 5000"}, {"write 1", "close"}},
};

TEST(Writing, LongItemGoesStraightToTheFile) {
    for (const DirectCase& c : direct_cases) {
        SCOPED_TRACE("held " + std::to_string(c.held) + ", item " + std::to_string(c.item));
        Writer w;
        w.open_output();
        const std::string held = pattern(c.held, 'A');
        const std::string item = pattern(c.item, 'a');
        if (c.held != 0) w.statement({held});
        // Guards the starting point: the held bytes, 512 at most, must still be in the buffer, or
        // the traffic below would not belong to the item. ASSERT_EQ ends the whole test, so later
        // rows do not run after a failure here.
        ASSERT_EQ(w.traffic(), Traffic{});
        w.statement({item});
        EXPECT_EQ(w.traffic(), c.during);
        // The extra byte shows what the item left behind. After an empty buffer the last write is
        // "write 1"; after a full one, as for an item of 512 with nothing held, this byte itself
        // causes the cut and "write 512", which the row lists under at_the_close.
        w.statement({"z"});
        w.runtime.close_all();
        Traffic expected = c.during;
        expected.insert(expected.end(), c.at_the_close.begin(), c.at_the_close.end());
        EXPECT_EQ(w.traffic(), expected);
        EXPECT_EQ(w.services.content(output_name), held + item + "z");
    }
}

// --- the cut of an existing file ---

struct CutCase {
    const char* title;
    // No value means that the file does not exist before the open, which differs from an existing
    // file that is empty.
    std::optional<std::string> existing;
    std::size_t written;
    std::string before_the_close; // the content while the file is still open
    Traffic traffic;              // including the close
};

// Longer than the 600 bytes written over it, so an omitted cut would leave a tail of capital
// letters. It must be defined above cut_cases, whose rows copy it: objects in one source file are
// initialized in the order of their definitions.
const std::string old_content = pattern(2000, 'A');

const CutCase cut_cases[] = {
    {"new file, nothing written", std::nullopt, 0, "", {"cut", "close"}},
    {"existing file, nothing written", old_content, 0, old_content, {"cut", "close"}},
    {"existing file, less than a buffer",
     old_content,
     10,
     old_content,
     {"cut", "write 10", "close"}},
    {"existing file, one buffer written out",
     old_content,
     600,
     pattern(512),
     {"cut", "write 512", "write 88", "close"}},
    {"existing short file, one buffer written out",
     "old",
     600,
     pattern(512),
     {"cut", "write 512", "write 88", "close"}},
};

TEST(Writing, ExistingFileIsCutAtTheFirstWriteOutOrAtTheClose) {
    for (const CutCase& c : cut_cases) {
        SCOPED_TRACE(c.title);
        Writer w;
        if (c.existing) w.services.files[output_name] = *c.existing;
        w.open_output();
        w.bytes_one_by_one(pattern(c.written));
        // For 10 bytes the old content is still whole here, as they are only buffered. For 600
        // bytes the 513th has forced the cut and a write, so the file holds 512 bytes and the
        // other 88 wait for the close.
        EXPECT_EQ(w.services.content(output_name), c.before_the_close);
        w.runtime.close_all();
        EXPECT_TRUE(w.services.exists(output_name));
        EXPECT_EQ(w.services.content(output_name), pattern(c.written));
        EXPECT_EQ(w.traffic(), c.traffic);
    }
}

// The output file is opened, then the run fails before it converted a byte: the old content
// stays whole, as the cut comes just before the first converted bytes.
TEST(Writing, ExistingFileIsKeptWhenTheRunFailsBeforeItsFirstByte) {
    Writer w;
    w.services.files[output_name] = old_content;
    w.runtime.start_up();
    // The error for the missing input file is raised inside the action, and run() turns it into
    // the status 255 instead of letting it reach the test.
    const int status = w.runtime.run([&w] {
        w.open_output();
        EXPECT_EQ(w.services.content(output_name), old_content);
        w.runtime.open("MISSING", Mode::input, runtime::record_length_absent, 1);
    });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(w.services.content(output_name), old_content);
    // A normal close of a file with nothing written does cut it, as the rows of cut_cases show.
    // Here the failed run closes the file without a cut, and that is what saves the old content.
    EXPECT_EQ(w.traffic(), (Traffic{"close"}));
}

// --- character devices ---

TEST(Writing, CharacterDeviceHoldsOneByteAndDrops1A) {
    // Each new byte pushes out the one held before it, and 1A is dropped without taking that
    // place. After "b\x1A" the device has "a" and "b" is held; after 1A and "c" it has "ab"; the
    // statement end then sends "c".
    Writer w;
    w.services.character_devices.insert(device_name);
    w.services.files[device_name] = "";
    w.open_output("TTY");
    w.runtime.select_output(2);
    w.runtime.write_item(runtime::bytes_of("a"));
    EXPECT_EQ(w.traffic(device_name), Traffic{});
    w.runtime.write_item(runtime::bytes_of("b\x1A"));
    EXPECT_EQ(w.traffic(device_name), Traffic{"write 1"});
    w.runtime.write_item(runtime::bytes_of(mark + "c"));
    EXPECT_EQ(w.services.content(device_name), "ab");
    w.runtime.end_of_statement();
    EXPECT_EQ(w.services.content(device_name), "abc");
    EXPECT_EQ(w.traffic(device_name), (Traffic{"write 1", "write 1", "write 1"}));

    // A statement of nothing but 1A writes nothing, and a long item goes byte by byte.
    w.statement({"\x1A"});
    EXPECT_EQ(w.traffic(device_name).size(), 3u);
    w.statement({pattern(600)});
    w.runtime.close_all();
    EXPECT_EQ(w.services.content(device_name), "abc" + pattern(600));
    // The three single writes from above and 600 from the long item, which is not written directly
    // as it would be on disk. A device is never cut, so "cut" is not expected.
    Traffic expected(603, "write 1");
    expected.push_back("close");
    EXPECT_EQ(w.traffic(device_name), expected);
}

// --- selection ---

struct SelectCase {
    int number;
    int error;
};

// File 2 is open for output and 1 for input; 3 is not open. 256 and 258 show that a number is not
// reduced to its low byte: 258 would become 2 and wrongly reach the open file.
const SelectCase select_cases[] = {
    {2, no_error},
    {3, error::bad_file_number},
    {0, error::bad_file_number},
    {256, error::bad_file_number},
    {258, error::bad_file_number},
    {-1, error::bad_file_number},
    {1, error::bad_file_mode},
};

TEST(Writing, SelectionOfAFileThatCannotBeWrittenRaises) {
    for (const SelectCase& c : select_cases) {
        SCOPED_TRACE(c.number);
        Writer w;
        w.services.files["C:\\WORK\\IN"] = "input";
        w.runtime.open("IN", Mode::input, runtime::record_length_absent, 1);
        w.open_output();
        // The selection itself must raise, before any item is written, so neither file can have
        // changed.
        EXPECT_EQ(error_of([&] { w.runtime.select_output(c.number); }), c.error);
        EXPECT_EQ(w.traffic(), Traffic{});
        EXPECT_EQ(w.services.content("C:\\WORK\\IN"), "input");
    }
}

TEST(Writing, OutputWithoutSelectionGoesToTheConsole) {
    Writer w;
    w.open_output();
    // Opening a file does not select it, so this item goes to the console although number 2 is
    // open.
    w.runtime.write_item(runtime::bytes_of("hi"));
    // Every statement end drops the selection, also with nothing in the buffer.
    w.statement({""});
    w.runtime.write_item(runtime::bytes_of("!"));
    w.statement({"ab"});
    // The console output gets 1A like any other byte, unlike a file opened on a character device.
    w.runtime.write_item(runtime::bytes_of("\x1A\r\n"));
    EXPECT_EQ(w.services.console, "hi!\x1A\r\n");
    w.runtime.close_all();
    EXPECT_EQ(w.services.content(output_name), "ab");
}

// --- failures ---

TEST(Writing, ShortWriteOnDiskClosesTheFileAndKeepsTheAcceptedBytes) {
    Writer w;
    w.open_output();
    // Set before any write takes place, so it applies to the write-out that the 513th byte causes:
    // 100 of the 512 bytes are accepted and the rest is lost.
    w.services.short_write(100);
    const std::string text = pattern(600);
    w.bytes_one_by_one(std::string_view(text).substr(0, 512));
    EXPECT_EQ(error_of([&] { w.statement({std::string_view(text).substr(512, 1)}); }),
              error::disk_full);
    EXPECT_FALSE(w.is_open(2));
    EXPECT_EQ(w.services.open_handles(), 0);
    EXPECT_EQ(w.services.content(output_name), text.substr(0, 100));
    // The failed write has already closed the file, so closing everything must add neither a
    // second close nor another attempt at the lost bytes.
    w.runtime.close_all();
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 512", "close"}));
    // The number is free again.
    EXPECT_EQ(error_of([&] { w.open_output("OTHER"); }), no_error);
}

TEST(Writing, ShortDirectWriteClosesTheFile) {
    Writer w;
    w.open_output();
    const std::string held = pattern(512, 'A');
    const std::string item = pattern(600);
    w.statement({held});
    // The second argument picks the second write. The full buffer of 512 goes out whole, then the
    // direct write of 600 stops after 300, which leaves 812 bytes in the file.
    w.services.short_write(300, 2);
    EXPECT_EQ(error_of([&] { w.statement({item}); }), error::disk_full);
    EXPECT_FALSE(w.is_open(2));
    EXPECT_EQ(w.services.content(output_name), held + item.substr(0, 300));
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "write 512", "write 600", "close"}));
}

enum class Target { disk, character_device, console_device };

struct ShortCase {
    const char* title;
    Target target;
    // Bytes taken from the next write. A device writes one byte at a time, so being one byte short
    // means 0 there, but 9 for the ten bytes of the disk file.
    std::size_t accepted;
    int error;
};

// Ten bytes in one statement; a disk file writes them at the close, a device byte by byte.
const ShortCase short_cases[] = {
    {"disk, none accepted", Target::disk, 0, error::disk_full},
    {"disk, one byte short", Target::disk, 9, error::disk_full},
    {"device, one byte short", Target::character_device, 0, error::device_io_error},
    {"console, one byte short", Target::console_device, 0, no_error},
};

TEST(Writing, ShortWriteRaisesItsError) {
    for (const ShortCase& c : short_cases) {
        SCOPED_TRACE(c.title);
        Writer w;
        const std::string& name = c.target == Target::disk               ? output_name
                                  : c.target == Target::character_device ? device_name
                                                                         : console_name;
        // A console device is registered in both sets, as it is a character device that differs in
        // how it treats a short write.
        if (c.target != Target::disk) w.services.character_devices.insert(name);
        if (c.target == Target::console_device) w.services.console_devices.insert(name);
        w.services.files[name] = "";
        w.open_output(c.target == Target::disk               ? "OUT"
                      : c.target == Target::character_device ? "TTY"
                                                             : "CON");
        w.services.short_write(c.accepted);
        // Statement and close share one action because the error comes at different points: on a
        // device at the statement, so that the close below is never reached, and on disk at the
        // close. In both cases the number must be free afterwards.
        const int raised = error_of([&] {
            w.statement({"0123456789"});
            w.runtime.close({2});
        });
        EXPECT_EQ(raised, c.error);
        EXPECT_FALSE(w.is_open(2));
        EXPECT_EQ(w.services.open_handles(), 0);
        if (c.target == Target::disk) {
            EXPECT_EQ(w.services.content(name), std::string("0123456789").substr(0, c.accepted));
        }
        if (c.target == Target::console_device) {
            // The first byte counted as written; nothing was written again.
            EXPECT_EQ(w.services.content(name), "123456789");
        }
    }
}

struct RefusedCase {
    const char* title;
    Target target;
    Fault fault;
    // A second code beside the fault. On disk it separates a sharing or lock violation, which is
    // permission_denied, from a plain refusal, which is path_file_access_error; on a device the
    // sharing violation still gives device_io_error.
    std::uint8_t extended;
    int error;
};

const RefusedCase refused_cases[] = {
    {"sharing violation", Target::disk, Fault::access_denied, platform::sharing_violation,
     error::permission_denied},
    {"lock violation", Target::disk, Fault::access_denied, platform::lock_violation,
     error::permission_denied},
    {"access denied", Target::disk, Fault::access_denied, 0, error::path_file_access_error},
    {"other", Target::disk, Fault::other, 0, error::path_file_access_error},
    {"device, sharing violation", Target::character_device, Fault::access_denied,
     platform::sharing_violation, error::device_io_error},
    {"device, other", Target::character_device, Fault::other, 0, error::device_io_error},
    {"locked", Target::disk, Fault::locked, 0, error::permission_denied},
    {"write protected", Target::disk, Fault::write_protected, 0, error::permission_denied},
    {"no such unit", Target::disk, Fault::no_such_unit, 0, error::device_unavailable},
    {"out of paper", Target::disk, Fault::out_of_paper, 0, error::out_of_paper},
    {"write fault", Target::disk, Fault::write_fault, 0, error::device_fault},
    {"drive not ready", Target::disk, Fault::drive_not_ready, 0, error::disk_not_ready},
    {"device not ready", Target::disk, Fault::device_not_ready, 0, error::device_timeout},
    {"unknown medium", Target::disk, Fault::unknown_medium, 0, error::disk_media_error},
    {"device failure", Target::disk, Fault::device_failure, 0, error::device_io_error},
    {"device, write protected", Target::character_device, Fault::write_protected, 0,
     error::permission_denied},
    {"device, out of paper", Target::character_device, Fault::out_of_paper, 0, error::out_of_paper},
    {"device, write fault", Target::character_device, Fault::write_fault, 0, error::device_fault},
    {"device, not ready", Target::character_device, Fault::device_not_ready, 0,
     error::device_timeout},
    {"device, no such unit", Target::character_device, Fault::no_such_unit, 0,
     error::device_unavailable},
};

// A refused write drops its bytes and leaves the file open; the close then writes nothing more.
TEST(Writing, RefusedWriteRaisesItsErrorAndTheFileStaysOpen) {
    for (const RefusedCase& c : refused_cases) {
        SCOPED_TRACE(c.title);
        Writer w;
        const bool disk = c.target == Target::disk;
        const std::string& name = disk ? output_name : device_name;
        if (!disk) w.services.character_devices.insert(name);
        w.open_output(disk ? "OUT" : "TTY");
        // The fault strikes one write and is then used up, so the statement with "x" further down
        // succeeds.
        w.services.fail(Call::write, c.fault, c.extended);
        const std::string text = pattern(513);
        // A disk file fails at the write-out that the 513th byte causes, a device at the end of
        // the first statement.
        EXPECT_EQ(error_of([&] { w.bytes_one_by_one(text); }), c.error);
        EXPECT_TRUE(w.is_open(2));
        w.statement({"x"});
        w.runtime.close_all();
        // Nothing of the 513 bytes may remain: on disk both the refused buffer and the byte that
        // caused the write-out are dropped, so "x" is the whole content.
        EXPECT_EQ(w.services.content(name), "x");
        const Traffic expected = disk ? Traffic{"cut", "write 512", "write 1", "close"}
                                      : Traffic{"write 1", "write 1", "close"};
        EXPECT_EQ(w.traffic(name), expected);
    }
}

TEST(Writing, RefusedCutRaisesItsError) {
    Writer w;
    w.services.files[output_name] = old_content;
    w.open_output();
    w.services.fail(Call::cut, Fault::write_protected);
    const std::string text = pattern(513);
    EXPECT_EQ(error_of([&] { w.bytes_one_by_one(text); }), error::permission_denied);
    EXPECT_TRUE(w.is_open(2));
    // The refused cut is logged, but no write follows it: writing without the cut would mix new
    // bytes with the old content.
    EXPECT_EQ(w.traffic(), Traffic{"cut"});
    // Nor does the end of the run write the 512 bytes held over the old content.
    w.runtime.close_all();
    // The cut is not tried again at the close, although a close normally cuts a file that has not
    // been cut yet.
    EXPECT_EQ(w.traffic(), (Traffic{"cut", "close"}));
    EXPECT_EQ(w.services.content(output_name), old_content);
}

struct CloseFailureCase {
    const char* title;
    Call call;
    Fault fault;
    std::uint8_t extended;
    int error;
    // A refused cut ends the sequence before the write, a refused write comes after the cut, and
    // "close" is last either way.
    Traffic traffic;
};

const CloseFailureCase close_failure_cases[] = {
    {"write refused",
     Call::write,
     Fault::access_denied,
     0,
     error::path_file_access_error,
     {"cut", "write 10", "close"}},
    {"write, lock violation",
     Call::write,
     Fault::access_denied,
     platform::lock_violation,
     error::permission_denied,
     {"cut", "write 10", "close"}},
    {"write fault",
     Call::write,
     Fault::write_fault,
     0,
     error::device_fault,
     {"cut", "write 10", "close"}},
    {"cut refused", Call::cut, Fault::other, 0, error::path_file_access_error, {"cut", "close"}},
    {"cut, drive not ready",
     Call::cut,
     Fault::drive_not_ready,
     0,
     error::disk_not_ready,
     {"cut", "close"}},
};

// A write that fails while the file is being closed still closes it and frees its number.
TEST(Writing, RefusedWriteDuringTheCloseFreesTheNumber) {
    for (const CloseFailureCase& c : close_failure_cases) {
        SCOPED_TRACE(c.title);
        Writer w;
        w.open_output();
        w.statement({"0123456789"});
        // Set while the ten bytes are still in the buffer, so the fault meets the cut or the write
        // made by the close and not the statement.
        w.services.fail(c.call, c.fault, c.extended);
        EXPECT_EQ(error_of([&] { w.runtime.close({2}); }), c.error);
        EXPECT_FALSE(w.is_open(2));
        EXPECT_EQ(w.services.open_handles(), 0);
        EXPECT_EQ(w.traffic(), c.traffic);
        // Reopening under the same number proves that it is free. It comes last because
        // open_output moves the mark, after which traffic() would no longer show the failed close.
        EXPECT_EQ(error_of([&] { w.open_output("OTHER"); }), no_error);
    }
}

} // namespace
