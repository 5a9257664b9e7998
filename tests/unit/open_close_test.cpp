// Open and Close over the scriptable services: the order of the checks, the errors of every
// refused call, the named devices, and what the table of open files holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"
#include "tests/unit/test_support.hpp"

namespace {

using test_support::error_of;

using platform::Call;
using platform::Fault;
using platform::NamedDevice;
using platform::ScriptedServices;
using runtime::ErrorNumber;
using runtime::Mode;
namespace error = runtime::error;

// The value error_of gives for a call that went through, so one column of a table can hold both
// expected successes and expected errors.
constexpr ErrorNumber ok = 0;
// Stands for an Open without a record length. It has to stay apart from 0 and the negative
// lengths, which the argument table expects to be refused.
constexpr int absent = runtime::record_length_absent;
// The scripted services count allocated memory in bytes, so the tests multiply this by the number
// of files that should be open: two open files must account for exactly 2 * record_size.
constexpr std::size_t record_size = sizeof(runtime::OpenFileRecord);

// The names are spelled in the qualified form, upper case with drive and directory, because the
// scripted file system is keyed by it and logs it. A test that opens "a.txt" expects to meet this
// string.
const std::string a_txt = "C:\\WORK\\A.TXT";
const std::string b_txt = "C:\\WORK\\B.TXT";
// The fixture leaves this file out on purpose: an open of "new.txt" for output has to go through
// the creation.
const std::string missing = "C:\\WORK\\NEW.TXT";
// What "con" without a colon is qualified to. A world needs the name both among its files and
// among its character devices before it behaves as a device on the disk path.
const std::string console_name = "C:\\WORK\\CON";
const std::string aux_name = "C:\\WORK\\AUX";

// The record of an open file number, or nullptr.
const runtime::OpenFileRecord* record(const runtime::Runtime& files, int number) {
    return files.find(number);
}

// The record of a file number that must be open; the test fails where it is not.
const runtime::OpenFileRecord& opened(const runtime::Runtime& files, int number) {
    // Fatal GoogleTest assertions return from the function without a value and so cannot stand in
    // one that returns a reference. The exception ends the test body instead, before a null record
    // is used.
    const runtime::OpenFileRecord* found = files.find(number);
    if (found == nullptr)
        throw std::logic_error("file number " + std::to_string(number) + " is not open");
    return *found;
}

// Two files on C:\WORK, a character device, and a runtime over them.
class FileTable : public ::testing::Test {
  protected:
    // Members are constructed before this body runs, so the runtime already exists when the files
    // are put in. That works because names are looked up when a file is opened.
    FileTable() {
        services.files[a_txt] = "abc";
        services.files[b_txt] = "old content";
        services.files[console_name] = "";
        services.character_devices.insert(console_name);
        services.files[aux_name] = "";
        services.character_devices.insert(aux_name);
    }

    // The order of the arguments differs from Runtime::open: here the number comes before the
    // record length, so that the length can be left out.
    ErrorNumber open(std::string_view name, Mode mode, int number, int record_length = absent) {
        return static_cast<ErrorNumber>(
            error_of([&] { runtime.open(name, mode, record_length, number); }));
    }
    // The list is handed on as it is, so an empty one keeps its meaning of closing every open
    // file.
    ErrorNumber close(std::initializer_list<int> numbers) {
        return static_cast<ErrorNumber>(error_of([&] { runtime.close(numbers); }));
    }

    // The logged calls that begin with `prefix`, in order.
    std::vector<std::string> calls(std::string_view prefix) const {
        // The comparison is by prefix and minds case: "open" gathers the events "open read", "open
        // write" and "open device" alike, while "open write" leaves out the other two. Refused
        // calls are logged too, so an event does not prove success.
        std::vector<std::string> found;
        for (const std::string& event : services.events)
            if (event.starts_with(prefix)) found.push_back(event);
        return found;
    }

    // Nothing is left behind but the records of `open_numbers`.
    void expect_open_exactly(std::initializer_list<int> open_numbers) {
        // Goes through the whole range of valid numbers, not just the listed ones, so that a
        // record left under an unexpected number is found as well.
        for (int number = 1; number <= 255; ++number) {
            const bool expected =
                std::find(open_numbers.begin(), open_numbers.end(), number) != open_numbers.end();
            EXPECT_EQ(record(runtime, number) != nullptr, expected) << "file number " << number;
        }
        // The handles and the memory are counted apart from the table: a failed open could leave
        // no record and still keep a handle or its allocation. For {1, 2, 3, 4} there must be four
        // handles and 4 * record_size bytes.
        EXPECT_EQ(services.open_handles(), static_cast<int>(open_numbers.size()));
        EXPECT_EQ(services.allocated, open_numbers.size() * record_size);
    }

    // Must be declared before the runtime: members are constructed in this order and destroyed in
    // the reverse one, so the services exist for as long as the runtime that is built over them.
    ScriptedServices services;
    runtime::Runtime runtime{services};
};

// Two empty fixtures give the tests the suite names Open and Close, while both share the set-up
// and the helpers of FileTable.
class Open : public FileTable {};
class Close : public FileTable {};

// --- the arguments, in the order in which Open checks them ---

struct ArgumentCase {
    std::string_view name;
    int number;
    int record_length;
    ErrorNumber error;
};

// Rows with two mistakes fix the order of the checks, since the error tells which one was met
// first. "*" with 256 is a bad file number, but "*" with 0 is a bad file name, so the upper limit
// is tested before the name and the zero after it. "pipe:" with 0 fails for its number, although
// with a valid number it is refused as a removed feature. A record length has to be positive where
// one is given: 0 and -2 are refused, 128 passes.
const ArgumentCase argument_cases[] = {
    {"a.txt", 1, absent, ok},
    {"a.txt", 255, absent, ok},
    {"a.txt", 0, absent, error::bad_file_number},
    {"a.txt", 256, absent, error::bad_file_number},
    {"a.txt", 1000, absent, error::bad_file_number},
    {"a.txt", -1, absent, error::bad_file_number},
    {"", 1, absent, error::bad_file_number},
    {"", 0, absent, error::bad_file_number},
    {"*", 256, absent, error::bad_file_number}, // the number above 255 comes first
    {"*", 0, absent, error::bad_file_name},     // the name is qualified before 0 is refused
    {"b:x", 0, absent, error::device_unavailable},
    {"kybd:", 0, absent, error::bad_file_number},
    {"pipe:", 0, absent, error::bad_file_number},
    {"a.txt", 1, 0, error::illegal_function_call},
    {"a.txt", 1, -2, error::illegal_function_call},
    {"a.txt", 1, -32768, error::illegal_function_call},
    {"a.txt", 1, 128, ok},
};

TEST_F(Open, ChecksItsArguments) {
    for (const ArgumentCase& c : argument_cases) {
        // The rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.number) + " len " +
                     std::to_string(c.record_length));
        EXPECT_EQ(open(c.name, Mode::input, c.number, c.record_length), c.error);
        // All rows run on the runtime of the fixture. A file left open here would make the next
        // row with number 1 fail with file_already_open instead of its own error.
        if (c.error == ok) {
            EXPECT_EQ(opened(runtime, c.number).qualified_name(), a_txt);
            runtime.close({c.number});
        }
        // Holds for both outcomes: a refused open has left nothing, and an accepted one has been
        // closed just above.
        expect_open_exactly({});
    }
}

// --- the already-open checks ---

struct AlreadyOpenCase {
    const char* what;
    std::string_view first;
    Mode first_mode;
    std::string_view second;
    Mode second_mode;
    // The first file is opened as number 1 in each row. A 1 here therefore tests the clash of
    // numbers, a 2 the clash of files.
    int second_number;
    ErrorNumber error;
};

// Two numbers may share a file when both read it; as soon as one of them is for output, the second
// open is refused, whichever came first. What counts is the file and not the spelling: from
// C:\WORK, "..\work\a.txt" comes to C:\WORK\A.TXT again. A number in use is refused even when the
// second name is a different file or a device.
const AlreadyOpenCase already_open_cases[] = {
    {"same number", "a.txt", Mode::input, "b.txt", Mode::input, 1, error::file_already_open},
    {"same number, device", "a.txt", Mode::input, "lpt1:", Mode::output, 1,
     error::file_already_open},
    {"input then output", "a.txt", Mode::input, "a.txt", Mode::output, 2, error::file_already_open},
    {"output then input", "a.txt", Mode::output, "a.txt", Mode::input, 2, error::file_already_open},
    {"output twice", "a.txt", Mode::output, "a.txt", Mode::output, 2, error::file_already_open},
    {"input twice", "a.txt", Mode::input, "a.txt", Mode::input, 2, ok},
    {"differing in case", "a.txt", Mode::input, "A.Txt", Mode::output, 2, error::file_already_open},
    {"with drive and full path", "a.txt", Mode::input, "C:\\WORK\\A.TXT", Mode::output, 2,
     error::file_already_open},
    {"from the root", "a.txt", Mode::input, "\\work\\a.txt", Mode::output, 2,
     error::file_already_open},
    {"through another directory", "a.txt", Mode::input, "..\\work\\a.txt", Mode::output, 2,
     error::file_already_open},
    {"through a second name", "a.txt", Mode::input, "other.txt", Mode::output, 2,
     error::file_already_open},
    {"second name first", "other.txt", Mode::output, "a.txt", Mode::input, 2,
     error::file_already_open},
    {"second name, input twice", "a.txt", Mode::input, "other.txt", Mode::input, 2, ok},
    {"another file", "a.txt", Mode::input, "b.txt", Mode::output, 2, ok},
    {"a file that is created", "new.txt", Mode::output, "new.txt", Mode::output, 2,
     error::file_already_open},
};

TEST_F(Open, RefusesAFileThatIsAlreadyOpen) {
    for (const AlreadyOpenCase& c : already_open_cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own world and runtime, because rows that open for output create files
        // or mark them for emptying, which would carry over into the next row.
        ScriptedServices world;
        world.files[a_txt] = "abc";
        world.files[b_txt] = "old content";
        // Makes OTHER.TXT a second name of A.TXT. The two qualified names differ as text, so these
        // rows would go through if the check compared nothing but names.
        world.links["C:\\WORK\\OTHER.TXT"] = a_txt;
        runtime::Runtime files(world);
        // Called without error_of: should the first open fail, its exception ends the test, as the
        // rest of the row would mean nothing.
        files.open(c.first, c.first_mode, absent, 1);
        EXPECT_EQ(error_of([&] { files.open(c.second, c.second_mode, absent, c.second_number); }),
                  c.error);
        ASSERT_NE(record(files, 1), nullptr);
        EXPECT_EQ(opened(files, 1).mode, c.first_mode);
        // With number 1 the record found belongs to the first file, whatever became of the second
        // open, and it has already been checked above.
        if (c.second_number != 1) {
            EXPECT_EQ(record(files, c.second_number) != nullptr, c.error == ok);
        }
        // A refused second open must return whatever handle it obtained on the way, leaving the
        // one of the first file.
        EXPECT_EQ(world.open_handles(), c.error == ok ? 2 : 1);
        EXPECT_EQ(world.allocated, (c.error == ok ? 2 : 1) * record_size);
    }
}

// --- refusals of the system ---

struct FaultCase {
    Fault fault;
    // The extended code that comes with the fault. Open for input looks at it for access_denied
    // alone: a sharing violation beside access_denied gives permission_denied, while the same code
    // beside Fault::other changes nothing.
    std::uint8_t extended;
    ErrorNumber error;
};

// For input, a fault without a meaning of its own ends as file_not_found. An access refusal splits
// by its extended code: sharing and lock violations are permission_denied, the other codes here
// path_file_access_error.
const FaultCase input_open_cases[] = {
    {Fault::path_not_found, 0, error::path_not_found},
    {Fault::too_many_open_files, 0, error::too_many_files},
    {Fault::access_denied, platform::sharing_violation, error::permission_denied},
    {Fault::access_denied, platform::lock_violation, error::permission_denied},
    {Fault::access_denied, 0, error::path_file_access_error},
    {Fault::access_denied, platform::no_directory_entry, error::path_file_access_error},
    {Fault::file_not_found, 0, error::file_not_found},
    {Fault::other, 0, error::file_not_found},
    {Fault::other, platform::sharing_violation, error::file_not_found},
};

TEST_F(Open, ForInputClassifiesTheRefusal) {
    for (const FaultCase& c : input_open_cases) {
        // Packs both values into one number for the failure message. The extended code is a byte
        // and stays below 1000, so the parts can be told apart: fault 3 with code 32 reads 3032.
        SCOPED_TRACE(static_cast<int>(c.fault) * 1000 + c.extended);
        ScriptedServices world;
        world.files[a_txt] = "abc";
        // Arranges the refusal of a coming call. The file does exist in this world, so the error
        // can come from nothing but the arranged fault.
        world.fail(Call::open_read, c.fault, c.extended);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("a.txt", Mode::input, absent, 1); }), c.error);
        EXPECT_EQ(record(files, 1), nullptr);
        EXPECT_EQ(world.open_handles(), 0);
        EXPECT_EQ(world.allocated, 0u);
    }
}

TEST_F(Open, ForInputOfAMissingFileIsFileNotFound) {
    EXPECT_EQ(open("nothere.txt", Mode::input, 1), error::file_not_found);
    // A single attempt is logged, and no creation follows it: opening for input must not bring a
    // missing file into being, as opening for output does.
    EXPECT_EQ(calls("open"), std::vector<std::string>{"open read C:\\WORK\\NOTHERE.TXT"});
    EXPECT_FALSE(services.exists("C:\\WORK\\NOTHERE.TXT"));
    expect_open_exactly({});
}

// An open for output does not empty the file at once; it sets emptying_pending and leaves the
// emptying to the first writing out or to the close. Until then the old content can still be read
// from the file system.
TEST_F(Open, ForOutputKeepsAnExistingFileUntilItIsWrittenOrClosed) {
    ASSERT_EQ(open("b.txt", Mode::output, 2), ok);
    EXPECT_EQ(calls("open"), std::vector<std::string>{"open write " + b_txt});
    EXPECT_TRUE(calls("create").empty());
    EXPECT_EQ(services.content(b_txt), "old content");
    EXPECT_TRUE(opened(runtime, 2).emptying_pending);
    EXPECT_EQ(opened(runtime, 2).capacity, runtime::disk_buffer_size);
    // Nothing was written in between, so the close itself has to carry out the pending emptying.
    // Without that step the file would keep "old content".
    ASSERT_EQ(close({2}), ok);
    EXPECT_TRUE(services.exists(b_txt));
    EXPECT_EQ(services.content(b_txt), "");
}

TEST_F(Open, ForOutputCreatesAMissingFileAndWritesThroughTheHandleOfTheCreation) {
    ASSERT_EQ(open("new.txt", Mode::output, 2), ok);
    // The order matters. The open is tried first, and the creation follows when there is no such
    // file; its handle is then locked without a second open, which would show up in this log. The
    // record is allocated last, so a lack of memory is noticed when the file already exists.
    EXPECT_EQ(calls(""), (std::vector<std::string>{"open write " + missing, "create " + missing,
                                                   "lock write " + missing,
                                                   "allocate " + std::to_string(record_size)}));
    EXPECT_TRUE(services.exists(missing));
    expect_open_exactly({2});
}

// Another program makes the name between the open and the creation: the open is tried again
// (and opens what is there then); a name that keeps changing is taken for a file in use.
TEST_F(Open, ForOutputTriesAgainWhenTheNameIsTakenMeanwhile) {
    // Three creations are the limit. With one or two refusals a later attempt gets through and
    // leaves one open handle; with three the open gives up with file_already_open.
    for (int refusals = 1; refusals <= 3; ++refusals) {
        SCOPED_TRACE(refusals);
        ScriptedServices world;
        // Refuses the first, second and third creation as far as the loop goes. The file itself
        // never appears in this world, so every new open misses it again and leads back to the
        // creation.
        for (int nth = 1; nth <= refusals; ++nth)
            world.fail(Call::create, Fault::file_exists, 0, nth);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("new.txt", Mode::output, absent, 2); }),
                  refusals < 3 ? ok : error::file_already_open);
        EXPECT_EQ(world.open_handles(), refusals < 3 ? 1 : 0);
    }
}

// Two programs over one file system: one writer at a time, and no writer beside a reader.
TEST(Sharing, ASecondOpenAgainstAnOpenOutputOrInputIsPermissionDenied) {
    const struct {
        Mode first;
        Mode second;
        ErrorNumber error;
    } cases[] = {
        {Mode::output, Mode::output, error::permission_denied},
        {Mode::output, Mode::input, error::permission_denied},
        {Mode::input, Mode::output, error::permission_denied},
        {Mode::input, Mode::input, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
        ScriptedServices world;
        world.files[b_txt] = "old content";
        runtime::Runtime one(world);
        runtime::Runtime other(world);
        ASSERT_EQ(error_of([&] { one.open("b.txt", c.first, absent, 1); }), ok);
        EXPECT_EQ(error_of([&] { other.open("b.txt", c.second, absent, 1); }), c.error);
        // A refused open for output must not have emptied the file, and neither has the first
        // open, whose emptying is still pending.
        EXPECT_EQ(world.content(b_txt), "old content");
        EXPECT_EQ(record(other, 1) != nullptr, c.error == ok);
        EXPECT_EQ(world.open_handles(), c.error == ok ? 2 : 1);
        // Once the first has closed its file, the second gets it.
        one.close({});
        EXPECT_EQ(error_of([&] {
                      // Needed for the row in which both read: there the second runtime already
                      // holds number 1, and a new open under it would fail with file_already_open.
                      // In the other rows it closes nothing.
                      other.close({});
                      other.open("b.txt", c.second, absent, 1);
                  }),
                  ok);
    }
}

// There is no row for file_not_found, because that answer leads to the creation and is not a
// refusal. Fault::other ends as too_many_files here, where an open for input makes it
// file_not_found.
const FaultCase output_open_cases[] = {
    {Fault::path_not_found, 0, error::path_not_found},
    {Fault::too_many_open_files, 0, error::too_many_files},
    {Fault::access_denied, platform::sharing_violation, error::permission_denied},
    {Fault::access_denied, platform::lock_violation, error::permission_denied},
    {Fault::access_denied, 0, error::path_file_access_error},
    {Fault::access_denied, platform::no_directory_entry, error::path_file_access_error},
    {Fault::other, 0, error::too_many_files},
};

TEST_F(Open, ForOutputClassifiesTheRefusalAndKeepsTheOldContent) {
    for (const FaultCase& c : output_open_cases) {
        SCOPED_TRACE(static_cast<int>(c.fault) * 1000 + c.extended);
        ScriptedServices world;
        world.files[b_txt] = "old content";
        world.fail(Call::open_write, c.fault, c.extended);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("b.txt", Mode::output, absent, 2); }), c.error);
        // The open failed before a record existed, so there is no pending emptying that could
        // still reach the file.
        EXPECT_EQ(world.content(b_txt), "old content");
        // An existing file that cannot be opened must not be taken for a missing one: falling
        // through to the creation would put the old content at risk.
        EXPECT_TRUE(std::none_of(world.events.begin(), world.events.end(),
                                 [](const std::string& e) { return e.starts_with("create"); }));
        EXPECT_EQ(record(files, 2), nullptr);
        EXPECT_EQ(world.open_handles(), 0);
        EXPECT_EQ(world.allocated, 0u);
    }
}

// A failed creation reads access_denied the other way round from a failed open. Without an
// extended code, or with no_directory_entry, it means too_many_files; with another code, a sharing
// violation included, it is path_file_access_error. The remaining faults all give too_many_files,
// even path_not_found, which has its own error when the open meets it.
const FaultCase create_cases[] = {
    {Fault::access_denied, platform::no_directory_entry, error::too_many_files},
    {Fault::access_denied, 0, error::too_many_files},
    {Fault::access_denied, platform::sharing_violation, error::path_file_access_error},
    {Fault::access_denied, 0x05, error::path_file_access_error},
    {Fault::path_not_found, 0, error::too_many_files},
    {Fault::too_many_open_files, 0, error::too_many_files},
    {Fault::file_not_found, 0, error::too_many_files},
    {Fault::other, platform::sharing_violation, error::too_many_files},
};

TEST_F(Open, ForOutputClassifiesAFailedCreation) {
    for (const FaultCase& c : create_cases) {
        SCOPED_TRACE(static_cast<int>(c.fault) * 1000 + c.extended);
        ScriptedServices world;
        // The world holds no files, so the open for writing finds nothing and the creation is
        // reached, where the fault waits.
        world.fail(Call::create, c.fault, c.extended);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("new.txt", Mode::output, absent, 2); }), c.error);
        EXPECT_FALSE(world.exists(missing));
        EXPECT_EQ(record(files, 2), nullptr);
        EXPECT_EQ(world.open_handles(), 0);
        EXPECT_EQ(world.allocated, 0u);
    }
}

// The lock comes after the creation and before the allocation. When it is refused, the handle has
// to be given back and no record has been made yet, but the new file is not deleted.
TEST_F(Open, ForOutputKeepsACreatedFileWhenItsLockIsRefused) {
    ScriptedServices world;
    world.fail(Call::lock, Fault::access_denied, platform::sharing_violation);
    runtime::Runtime files(world);
    EXPECT_EQ(error_of([&] { files.open("new.txt", Mode::output, absent, 2); }),
              error::permission_denied);
    EXPECT_TRUE(world.exists(missing));
    EXPECT_EQ(world.content(missing), "");
    EXPECT_EQ(record(files, 2), nullptr);
    EXPECT_EQ(world.open_handles(), 0);
    EXPECT_EQ(world.allocated, 0u);
}

// --- device failures during an open ---

const FaultCase device_failure_cases[] = {
    {Fault::locked, 0, error::permission_denied},
    {Fault::write_protected, 0, error::permission_denied},
    {Fault::no_such_unit, 0, error::device_unavailable},
    {Fault::out_of_paper, 0, error::out_of_paper},
    {Fault::write_fault, 0, error::device_fault},
    {Fault::drive_not_ready, 0, error::disk_not_ready},
    {Fault::device_not_ready, 0, error::device_timeout},
    {Fault::unknown_medium, 0, error::disk_media_error},
    {Fault::device_failure, 0, error::device_io_error},
    {Fault::out_of_memory, 0, error::out_of_memory}, // the system had none for the call
};

// One place at which an open can be struck: the call to fail and an open that is sure to reach it.
struct FailingCall {
    const char* what;
    Call call;
    // Which call of that kind is to fail, counted from 1.
    int nth;
    std::string_view name;
    Mode mode;
};

// The two lock rows show that a file is locked for input as well as for output. "new.txt" stands
// in the creation row because an existing file would never get that far.
const FailingCall failing_calls[] = {
    {"open for input", Call::open_read, 1, "a.txt", Mode::input},
    {"open for output", Call::open_write, 1, "a.txt", Mode::output},
    {"creation", Call::create, 1, "new.txt", Mode::output},
    {"lock for input", Call::lock, 1, "a.txt", Mode::input},
    {"lock for output", Call::lock, 1, "a.txt", Mode::output},
    {"keyboard", Call::open_device, 1, "kybd:", Mode::input},
    {"printer", Call::open_device, 1, "lpt1:", Mode::output},
};

// Crosses 7 places with 10 failures, 70 opens in all. Unlike the ordinary refusals, which each
// call classifies in its own way, a device failure has the same error wherever it strikes.
TEST_F(Open, EndsAtADeviceFailureWithItsError) {
    for (const FailingCall& place : failing_calls) {
        for (const FaultCase& c : device_failure_cases) {
            SCOPED_TRACE(std::string(place.what) + " " + std::to_string(static_cast<int>(c.fault)));
            ScriptedServices world;
            world.files[a_txt] = "abc";
            world.fail(place.call, c.fault, c.extended, place.nth);
            runtime::Runtime files(world);
            EXPECT_EQ(error_of([&] { files.open(place.name, place.mode, absent, 3); }), c.error);
            // Matters most when the lock for output fails: the file is already open for writing
            // then, and giving up must not empty it.
            EXPECT_EQ(world.content(a_txt), "abc");
            EXPECT_EQ(record(files, 3), nullptr);
            EXPECT_EQ(world.open_handles(), 0);
            EXPECT_EQ(world.allocated, 0u);
        }
    }
}

// --- the record and the character-device check ---

TEST_F(Open, WithoutMemoryForTheRecordIsOutOfMemory) {
    // Covers an existing disk file in either mode, a created one, a character device and two named
    // devices. In each the handle is obtained before the record, so the failure path has to close
    // it again.
    const struct {
        std::string_view name;
        Mode mode;
    } cases[] = {{"a.txt", Mode::input}, {"b.txt", Mode::output}, {"new.txt", Mode::output},
                 {"con", Mode::output},  {"kybd:", Mode::input},  {"lpt2:", Mode::output}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ScriptedServices world;
        world.files[b_txt] = "old content";
        world.files[a_txt] = "abc";
        world.files[console_name] = "";
        world.character_devices.insert(console_name);
        // Strikes the first allocation alone, so the second open further down, with the same name
        // and number, can succeed.
        world.fail(Call::allocate, Fault::other);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open(c.name, c.mode, absent, 4); }), error::out_of_memory);
        EXPECT_EQ(record(files, 4), nullptr);
        EXPECT_EQ(world.open_handles(), 0);
        EXPECT_EQ(world.allocated, 0u);
        // The open for output of b.txt had already reached its file. Without a record there is no
        // pending emptying, so the content survives.
        EXPECT_EQ(world.content(b_txt), "old content");
        // the open gets through once memory can be had again
        EXPECT_EQ(error_of([&] { files.open(c.name, c.mode, absent, 4); }), ok);
    }
    // a file created for output stays, empty
    ScriptedServices world;
    world.fail(Call::allocate, Fault::other);
    runtime::Runtime files(world);
    EXPECT_EQ(error_of([&] { files.open("new.txt", Mode::output, absent, 4); }),
              error::out_of_memory);
    // The creation precedes the allocation, and the failure does not undo it. The next open for
    // output would find the file and go the way of an existing one.
    EXPECT_TRUE(world.exists(missing));
}

TEST_F(Open, OfACharacterDeviceSwitchesItToRaw) {
    ASSERT_EQ(open("con", Mode::output, 1), ok);
    // A character device goes through the disk open and is recognised afterwards; the switch to
    // raw is an extra call made once for each successful open.
    EXPECT_EQ(calls("set raw").size(), 1u);
    const runtime::OpenFileRecord& output = opened(runtime, 1);
    // No named device is recorded, as "con" without its colon is a disk name. That it is a device
    // shows in character_device instead.
    EXPECT_EQ(output.device, std::nullopt);
    EXPECT_TRUE(output.character_device);
    // A character device gets room for a single byte in place of disk_buffer_size. Nor is there
    // any old content to drop, so emptying_pending stays false even though the mode is output.
    EXPECT_EQ(output.capacity, 1);
    EXPECT_FALSE(output.emptying_pending);

    // CON goes the disk path, so its qualified name counts as open
    EXPECT_EQ(open("C:\\WORK\\CON", Mode::input, 2), error::file_already_open);
    // Still one switch: the refusal came before the device was touched. It also left number 2 free
    // for the next open.
    EXPECT_EQ(calls("set raw").size(), 1u);
    ASSERT_EQ(open("aux", Mode::input, 2), ok);
    EXPECT_EQ(calls("set raw").size(), 2u);
    EXPECT_TRUE(opened(runtime, 2).character_device);
    EXPECT_EQ(opened(runtime, 2).capacity, 1);

    // a disk file is not switched and keeps its 512 bytes
    ASSERT_EQ(open("a.txt", Mode::input, 3), ok);
    ASSERT_EQ(open("b.txt", Mode::output, 4), ok);
    EXPECT_EQ(calls("set raw").size(), 2u);
    for (int number : {3, 4}) {
        EXPECT_FALSE(opened(runtime, number).character_device);
        EXPECT_EQ(opened(runtime, number).capacity, runtime::disk_buffer_size);
    }
    // Of the two disk files, the one for output is marked for emptying; a file being read must not
    // lose its content at the close.
    EXPECT_FALSE(opened(runtime, 3).emptying_pending);
    EXPECT_TRUE(opened(runtime, 4).emptying_pending);
    expect_open_exactly({1, 2, 3, 4});
}

// The switch happens when the device is already open, so its failure must return the handle in
// both modes. Fault::other is a device error here, although the opens of disk files read it
// differently.
TEST_F(Open, OfACharacterDeviceThatCannotBeSwitchedIsADeviceError) {
    for (const Mode mode : {Mode::input, Mode::output}) {
        ScriptedServices world;
        world.files[console_name] = "";
        world.character_devices.insert(console_name);
        world.fail(Call::set_raw, Fault::other);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("con", mode, absent, 1); }), error::device_io_error);
        EXPECT_EQ(record(files, 1), nullptr);
        EXPECT_EQ(world.open_handles(), 0);
        EXPECT_EQ(world.allocated, 0u);
    }
}

// --- named devices ---

struct DeviceCase {
    std::string_view name;
    Mode mode;
    ErrorNumber error;
    // Left out in the refused rows. The test leaves such a row before it looks at the device, so
    // the empty optional is not dereferenced.
    std::optional<NamedDevice> device = std::nullopt;
};

// The keyboard can be read but not written, the screen, the console and the printers the reverse,
// and the serial ports take both modes. Pipes are refused in either mode with feature_removed, not
// bad_file_mode. Case does not matter, and text after the colon leaves the choice of device alone:
// "com1:9600,n,8,1" is com1.
const DeviceCase device_cases[] = {
    {"kybd:", Mode::input, ok, NamedDevice::keyboard},
    {"KYBD:", Mode::output, error::bad_file_mode},
    {"scrn:", Mode::input, error::bad_file_mode},
    {"SCRN:", Mode::output, ok, NamedDevice::screen},
    {"CONS:", Mode::input, error::bad_file_mode},
    {"Cons:", Mode::output, ok, NamedDevice::console},
    {"COM1:", Mode::input, ok, NamedDevice::com1},
    {"com1:9600,n,8,1", Mode::output, ok, NamedDevice::com1},
    {"COM2:1200", Mode::input, ok, NamedDevice::com2},
    {"com2:", Mode::output, ok, NamedDevice::com2},
    {"LPT1:", Mode::input, error::bad_file_mode},
    {"lpt1:", Mode::output, ok, NamedDevice::lpt1},
    {"LPT2:", Mode::input, error::bad_file_mode},
    {"LPT2:", Mode::output, ok, NamedDevice::lpt2},
    {"lpt3:", Mode::input, error::bad_file_mode},
    {"LPT3:", Mode::output, ok, NamedDevice::lpt3},
    {"PIPE:", Mode::input, error::feature_removed},
    {"pipe:cmd", Mode::output, error::feature_removed},
};

TEST_F(Open, OfANamedDeviceFollowsItsModes) {
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mode == Mode::input ? " input" : " output"));
        ScriptedServices world;
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open(c.name, c.mode, absent, 5); }), c.error);
        std::vector<std::string> opens;
        for (const std::string& e : world.events)
            if (e.starts_with("open")) opens.push_back(e);
        if (c.error != ok) {
            // The mode is checked before the system is asked, so a refused row must show no open
            // at all rather than one that was closed again.
            EXPECT_TRUE(opens.empty());
            EXPECT_EQ(record(files, 5), nullptr);
            EXPECT_EQ(world.allocated, 0u);
            continue;
        }
        // The log names a device by its enumerator's number. Comparing the whole list also shows
        // that no disk open was tried beside it.
        EXPECT_EQ(opens, std::vector<std::string>{"open device " +
                                                  std::to_string(static_cast<int>(*c.device))});
        ASSERT_NE(record(files, 5), nullptr);
        EXPECT_EQ(opened(files, 5).device, c.device);
        EXPECT_EQ(opened(files, 5).mode, c.mode);
        EXPECT_EQ(opened(files, 5).qualified_name(), "");
        EXPECT_EQ(world.open_handles(), 1);
    }
}

// The colon is what makes a device name. Without it "kybd" is an ordinary file in the current
// directory, and a missing one is file_not_found like any other. "com:" has the colon but is no
// known device, and it fails as a bad name before anything is opened.
TEST_F(Open, TakesDeviceWordsWithoutTheirColonAsDiskNames) {
    const struct {
        std::string_view name;
        ErrorNumber error;
        std::string_view opened;
    } cases[] = {
        {"KYBD", ok, "open read C:\\WORK\\KYBD"},
        {"kybd", ok, "open read C:\\WORK\\KYBD"},
        {"pipe", error::file_not_found, "open read C:\\WORK\\PIPE"},
        {"lpt1.txt", error::file_not_found, "open read C:\\WORK\\LPT1.TXT"},
        {"kybdx", error::file_not_found, "open read C:\\WORK\\KYBDX"},
        {"kybd.", ok, "open read C:\\WORK\\KYBD."},
        {"com:", error::bad_file_name, ""},
    };
    services.files["C:\\WORK\\KYBD"] = "x";
    // The trailing dot is kept in the qualified name, so "kybd." is looked up as a file of its own
    // beside "KYBD".
    services.files["C:\\WORK\\KYBD."] = "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // The rows share the services of the fixture, and the events of earlier rows would
        // otherwise be counted with this one.
        services.events.clear();
        EXPECT_EQ(open(c.name, Mode::input, 1), c.error);
        const std::vector<std::string> opens = calls("open");
        if (c.opened.empty())
            EXPECT_TRUE(opens.empty());
        else
            EXPECT_EQ(opens, std::vector<std::string>{std::string(c.opened)});
        if (c.error != ok) continue;
        EXPECT_EQ(opened(runtime, 1).device, std::nullopt);
        EXPECT_EQ(opened(runtime, 1).read_position, 0);
        // Reading the byte put into the file proves that the disk file was opened and not the
        // keyboard. The position has to be checked before this, while it is still 0.
        EXPECT_EQ(runtime.read_byte(1), 'x');
        runtime.close({1});
    }
}

// A named device does not sort its refusals: even access_denied with a sharing violation,
// permission_denied for a disk file, is device_unavailable here. The device failures, such as
// out_of_paper, do keep their own errors, as the keyboard and printer rows of failing_calls show.
TEST_F(Open, OfANamedDeviceThatFailsIsDeviceUnavailable) {
    for (const Fault fault : {Fault::other, Fault::access_denied, Fault::file_not_found}) {
        ScriptedServices world;
        world.fail(Call::open_device, fault, platform::sharing_violation);
        runtime::Runtime files(world);
        EXPECT_EQ(error_of([&] { files.open("com1:", Mode::input, absent, 1); }),
                  error::device_unavailable);
        EXPECT_EQ(record(files, 1), nullptr);
        EXPECT_EQ(world.allocated, 0u);
    }
}

// --- a failed open leaves everything else as it was ---

struct FailedOpenCase {
    const char* what;
    // Runs after a.txt and b.txt have been opened, so that a fault can be aimed at the third open.
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*arrange)(ScriptedServices&);
    std::string_view name;
    Mode mode;
    int number;
    ErrorNumber error;
};

const FailedOpenCase failed_open_cases[] = {
    {"bad name", [](ScriptedServices&) {}, "a|b", Mode::input, 3, error::bad_file_name},
    {"number in use", [](ScriptedServices&) {}, "c.txt", Mode::input, 2, error::file_already_open},
    {"file in use", [](ScriptedServices&) {}, "a.txt", Mode::output, 3, error::file_already_open},
    {"missing", [](ScriptedServices&) {}, "c.txt", Mode::input, 3, error::file_not_found},
    {"refused", [](ScriptedServices& s) { s.fail(Call::open_write, Fault::access_denied, 0, 2); },
     "c.txt", Mode::output, 3, error::path_file_access_error},
    {"no memory", [](ScriptedServices& s) { s.fail(Call::allocate, Fault::other, 0, 3); }, "c.txt",
     Mode::output, 3, error::out_of_memory},
    {"raw switch", [](ScriptedServices& s) { s.fail(Call::set_raw, Fault::other); }, "con",
     Mode::output, 3, error::device_io_error},
    {"device mode", [](ScriptedServices&) {}, "lpt1:", Mode::input, 3, error::bad_file_mode},
    {"pipe", [](ScriptedServices&) {}, "pipe:", Mode::output, 3, error::feature_removed},
};

TEST_F(Open, FailingLeavesTheOtherFilesOpen) {
    for (const FailedOpenCase& c : failed_open_cases) {
        SCOPED_TRACE(c.what);
        ScriptedServices world;
        world.files[a_txt] = "abc";
        world.files[b_txt] = "old content";
        world.files[console_name] = "";
        world.character_devices.insert(console_name);
        runtime::Runtime files(world);
        files.open("a.txt", Mode::input, absent, 1);
        files.open("b.txt", Mode::output, absent, 2);
        c.arrange(world);
        EXPECT_EQ(error_of([&] { files.open(c.name, c.mode, absent, c.number); }), c.error);
        // Checked for number 3 in every row. The row that asks for number 2 must leave the record
        // there untouched, which the name comparison below confirms.
        EXPECT_EQ(record(files, 3), nullptr);
        ASSERT_NE(record(files, 1), nullptr);
        ASSERT_NE(record(files, 2), nullptr);
        EXPECT_EQ(opened(files, 1).qualified_name(), a_txt);
        EXPECT_EQ(opened(files, 2).qualified_name(), b_txt);
        EXPECT_EQ(world.open_handles(), 2);
        EXPECT_EQ(world.allocated, 2 * record_size);
        // both still work
        EXPECT_EQ(files.read_byte(1), 'a');
        // The selected number receives the items that follow. The file for output is used after
        // the failure, to show that its buffer and its pending emptying still work.
        files.select_output(2);
        files.write_item(runtime::bytes_of("new"));
        files.end_of_statement();
        files.close_all();
        // The old content must be gone, not just overwritten: putting three bytes over "old
        // content" without emptying it first would leave "new content".
        EXPECT_EQ(world.content(b_txt), "new");
    }
}

// --- Close ---

TEST_F(Close, ClosesTheListedNumbersAndPassesOverOthers) {
    ASSERT_EQ(open("a.txt", Mode::input, 1), ok);
    ASSERT_EQ(open("b.txt", Mode::output, 2), ok);
    ASSERT_EQ(open("new.txt", Mode::output, 3), ok);
    services.events.clear();
    // The listed order decides, so 3 is closed before 1. The numbers 7 and 255 are valid but not
    // open, and 0, -1 and 300 can never be; Close passes over them all without an error, where
    // Open would refuse the last three.
    EXPECT_EQ(close({7, 3, 255, 0, -1, 300, 1}), ok);
    EXPECT_EQ(calls("close"), (std::vector<std::string>{"close " + missing, "close " + a_txt}));
    expect_open_exactly({2});
    // Closing the same numbers again is harmless: the count of logged closes stays at two.
    EXPECT_EQ(close({3, 1}), ok);
    EXPECT_EQ(calls("close").size(), 2u);
    expect_open_exactly({2});
}

TEST_F(Close, OfANumberThatIsNotOpenDoesNothing) {
    EXPECT_EQ(close({1}), ok);
    EXPECT_EQ(close({1, 2, 255}), ok);
    // No service is called at all, not even a close that is refused.
    EXPECT_TRUE(services.events.empty());
    expect_open_exactly({});
}

TEST_F(Close, WithAnEmptyListClosesEveryFileInTableOrder) {
    ASSERT_EQ(open("b.txt", Mode::output, 3), ok);
    ASSERT_EQ(open("a.txt", Mode::input, 1), ok);
    ASSERT_EQ(open("lpt1:", Mode::output, 9), ok);
    ASSERT_EQ(open("new.txt", Mode::output, 2), ok);
    services.events.clear();
    EXPECT_EQ(close({}), ok);
    // Table order is the order of opening, not of the numbers: the files were opened as 3, 1, 9, 2
    // and are closed in that order. The event of the printer carries no name, as a named device
    // has no path.
    EXPECT_EQ(calls("close"), (std::vector<std::string>{"close " + b_txt, "close " + a_txt,
                                                        "close ", "close " + missing}));
    expect_open_exactly({});
    // Closing everything empties an output file that was never written to, just as closing it by
    // number does.
    EXPECT_EQ(services.content(b_txt), "");
}

TEST_F(Close, WritesOutAnOutputFileBeforeClosingIt) {
    ASSERT_EQ(open("b.txt", Mode::output, 2), ok);
    runtime.select_output(2);
    runtime.write_item(runtime::bytes_of("hello"));
    runtime.end_of_statement();
    // The five bytes fit into the buffer, so nothing has reached the file and even the emptying is
    // still to come.
    EXPECT_EQ(services.content(b_txt), "old content");
    services.events.clear();
    ASSERT_EQ(close({2}), ok);
    // The emptying must come before the write, or it would take the new bytes with it, and both
    // need the handle that the close gives up. The 5 is the length of "hello".
    EXPECT_EQ(services.events, (std::vector<std::string>{"cut " + b_txt, "write " + b_txt + " 5",
                                                         "close " + b_txt}));
    EXPECT_EQ(services.content(b_txt), "hello");
    expect_open_exactly({});
}

struct RefusedCloseCase {
    const char* what;
    std::string_view name;
    Fault fault;
    std::uint8_t extended;
    ErrorNumber error;
};

// The kind of file decides first. For a disk file, access_denied with a sharing or lock violation
// is permission_denied, and the other ordinary refusals are path_file_access_error. A character
// device or named device gives device_io_error for them. Device failures such as drive_not_ready
// have their own errors here too.
const RefusedCloseCase refused_close_cases[] = {
    {"disk", "a.txt", Fault::other, 0, error::path_file_access_error},
    {"disk, access denied", "a.txt", Fault::access_denied, 0, error::path_file_access_error},
    {"disk, sharing", "a.txt", Fault::access_denied, platform::sharing_violation,
     error::permission_denied},
    {"disk, lock", "a.txt", Fault::access_denied, platform::lock_violation,
     error::permission_denied},
    {"disk, other code", "a.txt", Fault::access_denied, platform::no_directory_entry,
     error::path_file_access_error},
    {"character device", "con", Fault::other, 0, error::device_io_error},
    {"character device, access denied", "con", Fault::access_denied, 0, error::device_io_error},
    {"named device", "com1:", Fault::other, 0, error::device_io_error},
    {"disk not ready", "a.txt", Fault::drive_not_ready, 0, error::disk_not_ready},
    {"write-protected", "a.txt", Fault::write_protected, 0, error::permission_denied},
    {"medium", "a.txt", Fault::unknown_medium, 0, error::disk_media_error},
};

TEST_F(Close, RefusedStillGivesTheNumberBack) {
    for (const RefusedCloseCase& c : refused_close_cases) {
        SCOPED_TRACE(c.what);
        ScriptedServices world;
        world.files[a_txt] = "abc";
        world.files[b_txt] = "b";
        world.files[console_name] = "";
        world.character_devices.insert(console_name);
        runtime::Runtime files(world);
        // Opened for input, so there is nothing to write out and the close is the call that meets
        // the fault.
        files.open(c.name, Mode::input, absent, 6);
        files.open("b.txt", Mode::input, absent, 7);
        world.fail(Call::close, c.fault, c.extended);
        EXPECT_EQ(error_of([&] { files.close({6}); }), c.error);
        // The record is dropped and its memory freed even though the system refused; otherwise the
        // number would stay taken with no way to release it. File 7 must come through unharmed.
        EXPECT_EQ(record(files, 6), nullptr);
        ASSERT_NE(record(files, 7), nullptr);
        EXPECT_EQ(world.open_handles(), 1);
        EXPECT_EQ(world.allocated, record_size);
        // The number can be used again at once, and in the disk rows the same file too. Reading
        // 'a' shows a fresh record that starts at the beginning.
        EXPECT_EQ(error_of([&] { files.open("a.txt", Mode::input, absent, 6); }), ok);
        EXPECT_EQ(files.read_byte(6), 'a');
    }
}

TEST_F(Close, RefusedDuringTheEmptyListCloseDropsOnlyThatFile) {
    ASSERT_EQ(open("a.txt", Mode::input, 1), ok);
    ASSERT_EQ(open("b.txt", Mode::output, 2), ok);
    services.fail(Call::close, Fault::access_denied, platform::sharing_violation);
    // The closing stops at the first refusal and reports it. File 1 is first in the table and is
    // dropped; file 2 has not been reached and stays open, so a second call is needed to finish.
    EXPECT_EQ(close({}), error::permission_denied);
    expect_open_exactly({2});
    EXPECT_EQ(close({}), ok);
    expect_open_exactly({});
}

// Takes number 1 through four opens in turn: a disk file for input, the same file for output, the
// keyboard, and the file again. Anything the old record left behind, such as the mode, the device
// or the read position, would show in the next one.
TEST_F(Close, FreesTheNumberForAnotherFileOrMode) {
    ASSERT_EQ(open("a.txt", Mode::input, 1), ok);
    EXPECT_EQ(runtime.read_byte(1), 'a');
    ASSERT_EQ(close({1}), ok);
    ASSERT_EQ(open("a.txt", Mode::output, 1), ok);
    EXPECT_EQ(opened(runtime, 1).mode, Mode::output);
    runtime.select_output(1);
    runtime.write_item(runtime::bytes_of("xyz"));
    runtime.end_of_statement();
    ASSERT_EQ(close({1}), ok);
    ASSERT_EQ(open("kybd:", Mode::input, 1), ok);
    EXPECT_EQ(opened(runtime, 1).device, NamedDevice::keyboard);
    ASSERT_EQ(close({1}), ok);
    ASSERT_EQ(open("a.txt", Mode::input, 1), ok);
    EXPECT_EQ(runtime.read_byte(1), 'x'); // the new content, from its start
    expect_open_exactly({1});
}

} // namespace
