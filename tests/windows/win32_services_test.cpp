// The Win32 services on real files of a scratch folder: every read and write one call of the
// system, the refusals classified as the run-time library expects them, a second opener of a
// file kept out by the system's sharing rules, identities, drives and the names' code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32_services.hpp"

namespace {

using platform::Access;
using platform::Fault;
using platform::Handle;

// The span views the characters in place and owns nothing, so the text has to outlive the call it
// is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each test runs in its own scratch folder, made the current directory for its duration. put() and
// get() reach the files by plain Win32 calls, so that what a test prepares and checks does not
// rest on the services being tested.
class Win32Services : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        // GetTempPathW ends its path with a backslash, so the folder's name follows directly. The
        // process id keeps test programs that run at the same time apart.
        folder_ = std::wstring(temp) + L"gb2utf8-test-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(folder_.c_str(), nullptr);
        // The folder is the current directory, as the run-time library's names start there.
        wchar_t before[MAX_PATH + 1];
        ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH + 1, before), 0u);
        // Kept for TearDown, which has to leave the scratch folder before removing it: Windows
        // does not remove a directory that is the current one of a running process.
        before_ = before;
        ASSERT_TRUE(::SetCurrentDirectoryW(folder_.c_str()));
        services_ = platform::make_win32_services();
        const std::uint8_t drive = services_->current_drive();
        const auto directory = services_->current_directory(drive);
        ASSERT_TRUE(directory.ok());
        // Drives count from 1 for A, so drive 3 gives 'A' + 3 - 1 = 'C'. The reported directory
        // carries neither drive nor leading backslash, which is why both are put in front here.
        prefix_ = std::string{static_cast<char>('A' + drive - 1), ':', '\\'} + directory.value;
    }
    // The order matters: open handles would keep files from being deleted, and RemoveDirectoryW
    // takes only an empty folder, so handles go first, then the current directory, the entries,
    // and the folder last.
    void TearDown() override {
        // Some are closed by the test already: only that none stays open matters.
        for (Handle handle : opened_) (void)services_->close(handle);
        ::SetCurrentDirectoryW(before_.c_str());
        WIN32_FIND_DATAW entry;
        const HANDLE search = ::FindFirstFileW((folder_ + L"\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // The search gives bare names without their folder, and the current directory is
                // no longer the scratch folder by now, so the full path is built again.
                const std::wstring path = folder_ + L"\\" + entry.cFileName;
                // The loop does not descend, and RemoveDirectoryW refuses a folder with content: a
                // test that puts files into a subfolder has to delete them itself.
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    ::RemoveDirectoryW(path.c_str());
                else
                    ::DeleteFileW(path.c_str());
            } while (::FindNextFileW(search, &entry));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(folder_.c_str());
    }

    // The qualified name of `name` in the scratch folder, as the run-time library forms it: the
    // current directory as the services report it, then the name.
    std::string name(std::string_view file) const { return prefix_ + "\\" + std::string(file); }
    // Makes the file or replaces its whole content. The ASSERT lines leave only this helper, not
    // the test that called it, so the test runs on after a failure here.
    void put(std::string_view file, std::string_view content) const {
        std::wstring wide;
        ASSERT_TRUE(platform::wide_from_oem(name(file), wide));
        // Share mode 0 asks for the file alone: the call fails while any handle to the file is
        // still open, so put() belongs before the opens of a test.
        const HANDLE host = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(host, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(host, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        ::CloseHandle(host);
    }
    std::string get(std::string_view file) const {
        std::wstring wide;
        platform::wide_from_oem(name(file), wide);
        const HANDLE host = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (host == INVALID_HANDLE_VALUE) return "<none>";
        std::string content;
        char block[4096];
        DWORD got = 0;
        // At the end of a file ReadFile succeeds with a count of 0, so the count ends the loop,
        // not the return value alone.
        while (::ReadFile(host, block, sizeof block, &got, nullptr) && got != 0)
            content.append(block, got);
        ::CloseHandle(host);
        return content;
    }
    // A refusal is recorded as a failure but does not stop the test. Only handles really opened
    // are remembered for TearDown; tests that expect a refusal call the services directly instead.
    Handle open(std::string_view file, Access access) {
        const auto opened = services_->open(name(file), access);
        EXPECT_TRUE(opened.ok()) << file << ": fault " << static_cast<int>(opened.fault);
        if (opened.ok()) opened_.push_back(opened.value);
        return opened.value;
    }
    // The string is made `count` long as the buffer and then cut to what arrived, so a short read
    // shows as a shorter string and the end of the file as "".
    std::string read(Handle handle, std::size_t count) {
        std::string into(count, '\0');
        const auto got =
            services_->read(handle, {reinterpret_cast<std::uint8_t*>(into.data()), count});
        EXPECT_TRUE(got.ok());
        into.resize(got.value);
        return into;
    }

    std::wstring folder_;
    std::wstring before_;
    std::string prefix_; // the scratch folder, as qualified names begin there
    std::unique_ptr<platform::Services> services_;
    // What open() gave out, for TearDown to close. Handles that a test gets from the services
    // directly are not in here and are closed by the test.
    std::vector<Handle> opened_;
};

TEST_F(Win32Services, ReadsDeliverTheFileInOrderAndThenNothing) {
    put("IN.TXT", "abcdefghij");
    const Handle in = open("IN.TXT", Access::read);
    EXPECT_EQ(read(in, 4), "abcd");
    // Six bytes are left of the ten, so a request for 512 gives a short count and no fault. The
    // two reads after it check that the end, once reached, stays the end.
    EXPECT_EQ(read(in, 512), "efghij");
    EXPECT_EQ(read(in, 512), "");
    EXPECT_EQ(read(in, 512), "");
    const auto info = services_->device_info(in);
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info.value.character_device);
}

TEST_F(Win32Services, AWriteOfNothingCutsTheFileWhereItStands) {
    // (old content, what is written before the cut, what is written after it)
    const struct {
        // In the second case "new" moves the position to 3 and the cut leaves 3 bytes of the old
        // 16. In the third the cut falls at 0, and the 18 bytes written afterwards make the file
        // longer than it was.
        std::string_view old, before, after, result;
    } cases[] = {
        {"old content here", "", "", ""},
        {"old content here", "new", "", "new"},
        {"old", "", "longer new content", "longer new content"},
        {"", "", "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.old) + "|" + std::string(c.before));
        put("OUT.TXT", c.old);
        const auto opened = services_->open(name("OUT.TXT"), Access::write);
        ASSERT_TRUE(opened.ok());
        // With an empty `before` this call is itself a write of nothing and already cuts at 0; the
        // next one then finds nothing more to cut.
        EXPECT_EQ(services_->write(opened.value, bytes_of(c.before)).value, c.before.size());
        EXPECT_TRUE(services_->write(opened.value, {}).ok());
        EXPECT_EQ(services_->write(opened.value, bytes_of(c.after)).value, c.after.size());
        EXPECT_TRUE(services_->close(opened.value).ok());
        EXPECT_EQ(get("OUT.TXT"), c.result);
    }
}

// Reads of a file met from the read-ahead, taken through the window or read one block at a
// time, give the file's bytes in order; what a read delivered stays just before the window.
TEST_F(Win32Services, ReadsThroughTheReadAheadGiveTheFileInOrder) {
    std::string content;
    // The bytes begin 0, 221, 187 and repeat only after 2048, so neighbouring blocks of 512 differ
    // and a swapped or doubled one shows. All 256 values occur, 0x1A and line ends among them, so
    // translated text would show too. The largest product, 299,999 * 7919, is about 2.38 billion:
    // it fits 32 bits unsigned but not signed.
    for (std::uint32_t i = 0; i < 300'000; ++i)
        content.push_back(static_cast<char>((i * 7919) >> 3));
    put("BIG.TXT", content);
    const Handle in = open("BIG.TXT", Access::read);
    std::string seen;
    // The loop has no bound of its own: only an empty read ends it, so an empty window on a window
    // turn just passes on to the next read.
    for (int turn = 0;; ++turn) {
        // Stops the loop if bytes were delivered again and again, since `seen` would then outgrow
        // the file without an empty read ever coming.
        ASSERT_LE(seen.size(), content.size()) << "turn " << turn;
        // Two reads, then one turn through the window, so that each way has to go on where the
        // other stopped.
        if (turn % 3 == 2) {
            const auto window = services_->read_window(in);
            // The amount changes with the turn and is no multiple of the block: turn 2 takes up to
            // 1002 bytes after the first 1024, so later reads start at uneven positions.
            const std::size_t count =
                std::min<std::size_t>(window.size(), static_cast<std::size_t>(1000 + turn));
            seen.append(reinterpret_cast<const char*>(window.data()), count);
            // take() is told a count but no handle, so it directly follows the read_window() it
            // belongs to, after the bytes have been copied out.
            services_->take(count);
            continue;
        }
        const std::string block = read(in, 512);
        if (block.empty()) break;
        // Asks for the window begun block.size() bytes earlier. Its first bytes must be the block
        // just read; whatever follows them is still unread.
        const auto behind = services_->read_window_behind(in, block.size());
        ASSERT_GE(behind.size(), block.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(behind.data()), block.size()), block);
        seen += block;
    }
    EXPECT_EQ(seen.size(), content.size());
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings of 300,000 bytes on a
    // mismatch. The sizes are compared separately to give a readable hint.
    EXPECT_TRUE(seen == content);
}

// Bytes handed over into the room for writes, and bytes written, reach the file in order, with
// an older, longer content cut behind them.
TEST_F(Win32Services, WritesIntoTheRoomGiveTheFileInOrder) {
    // Longer than what the test writes: 1172 blocks of 512 make 600,064 bytes, so 399,936 old ones
    // would remain behind them if the cut did not happen.
    put("OUT.TXT", std::string(1'000'000, 'z'));
    const Handle out = open("OUT.TXT", Access::write);
    ASSERT_TRUE(services_->write(out, {}).ok());
    std::string expected;
    bool used_room = false;
    for (int turn = 0; expected.size() < 600'000; ++turn) {
        // The letter changes with each turn, so a block lost, doubled or put in the wrong place
        // changes the content.
        const std::string block(512, static_cast<char>('a' + turn % 26));
        const auto room = services_->write_window(out);
        // Even turns use the room when it holds a whole block, odd turns call write(). Mixing them
        // checks that bytes handed over earlier reach the file before bytes written later.
        if (turn % 2 == 0 && room.size() >= block.size()) {
            std::memcpy(room.data(), block.data(), block.size());
            // Copying into the room delivers nothing by itself; this call says how many bytes from
            // its start now count as written.
            services_->hand_over(block.size());
            used_room = true;
        } else {
            ASSERT_EQ(services_->write(out, bytes_of(block)).value, block.size());
        }
        expected += block;
    }
    // Every turn can fall back to write(), so without this check the test could pass with the room
    // never used.
    EXPECT_TRUE(used_room) << "the disk's free space vouched for no room";
    ASSERT_TRUE(services_->close(out).ok());
    // The handle is closed already, and forgetting it keeps TearDown from closing it a second
    // time. The close itself had to come before get(), which cannot open a file beside its writer.
    opened_.clear();
    const std::string written = get("OUT.TXT");
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

TEST_F(Win32Services, CreateMakesANewEmptyFileOnlyAndLeavesAnExistingOneAsItIs) {
    const auto created = services_->create(name("NEW.TXT"));
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(services_->close(created.value).ok());
    EXPECT_EQ(get("NEW.TXT"), "");
    put("OLD.TXT", "kept");
    const auto again = services_->create(name("OLD.TXT"));
    EXPECT_EQ(again.fault, Fault::file_exists);
    EXPECT_EQ(get("OLD.TXT"), "kept");
}

TEST_F(Win32Services, RefusalsCarryTheClassAndExtendedCodeOfMsDos) {
    put("IN.TXT", "x");
    ::CreateDirectoryW((folder_ + L"\\SUB").c_str(), nullptr);
    // Opening for writing never creates, so a missing file is refused for both kinds of access.
    // With NODIR the folder is what is missing, which gives 0x03 instead of 0x02, and a directory
    // opened as a file gives 0x05.
    const struct {
        std::string_view file;
        Access access;
        Fault fault;
        std::uint8_t extended;
    } cases[] = {
        {"MISSING.TXT", Access::read, Fault::file_not_found, 0x02},
        {"MISSING.TXT", Access::write, Fault::file_not_found, 0x02},
        {"NODIR\\IN.TXT", Access::read, Fault::path_not_found, 0x03},
        {"NODIR\\IN.TXT", Access::write, Fault::path_not_found, 0x03},
        {"SUB", Access::read, Fault::access_denied, 0x05},
        {"SUB", Access::write, Fault::access_denied, 0x05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto opened = services_->open(name(c.file), c.access);
        EXPECT_EQ(opened.fault, c.fault);
        EXPECT_EQ(opened.extended, c.extended);
    }
    const auto created = services_->create(name("NODIR\\NEW.TXT"));
    EXPECT_EQ(created.fault, Fault::path_not_found);
}

// What MS-DOS's default sharing gave: readers alongside readers, nobody beside a writer.
TEST_F(Win32Services, ASecondOpenerMeetsTheSharingRulesOfMsDos) {
    put("F.TXT", "content");
    const struct {
        Access first, second;
        bool refused;
    } cases[] = {
        {Access::read, Access::read, false},
        {Access::read, Access::write, true},
        {Access::write, Access::read, true},
        {Access::write, Access::write, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
        const auto first = services_->open(name("F.TXT"), c.first);
        ASSERT_TRUE(first.ok());
        // A second services object stands in for another program, so the refusal does not hang on
        // what the first object remembers about its own files.
        auto other = platform::make_win32_services();
        const auto second = other->open(name("F.TXT"), c.second);
        if (c.refused) {
            EXPECT_EQ(second.fault, Fault::access_denied);
            // The fault alone is the same as for a directory opened as a file; the extended code
            // is what tells a sharing conflict apart.
            EXPECT_EQ(second.extended, platform::sharing_violation);
        } else {
            EXPECT_TRUE(second.ok());
            (void)other->close(second.value); // cleanup: the sharing was the test
        }
        (void)services_->close(first.value); // cleanup: the sharing was the test
    }
}

// Another program that opens the file with a plain CreateFileW sharing reading and writing:
// it is kept out beside the program's output, and the program's output kept out beside it;
// only readers share with readers.
TEST_F(Win32Services, APlainOpenerSharingReadAndWriteIsRefusedBothWays) {
    put("F.TXT", "content");
    std::wstring wide;
    ASSERT_TRUE(platform::wide_from_oem(name("F.TXT"), wide));
    // This opener permits others both reading and writing, so whatever refusal follows comes from
    // what the program's own open permits or asks for.
    const auto plain_open = [&](DWORD access) {
        return ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const struct {
        Access program;
        DWORD other;
        // One expectation serves both orders, because Windows checks sharing both ways: a new open
        // must be permitted by the handles already there and must itself permit the access they
        // hold.
        bool refused;
    } cases[] = {
        {Access::read, GENERIC_READ, false},
        {Access::read, GENERIC_WRITE, true},
        {Access::read, GENERIC_READ | GENERIC_WRITE, true},
        {Access::write, GENERIC_READ, true},
        {Access::write, GENERIC_WRITE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "program " << static_cast<int>(c.program) << ", other "
                                        << std::hex << c.other);
        // The program first, then the other.
        const auto first = services_->open(name("F.TXT"), c.program);
        ASSERT_TRUE(first.ok());
        const HANDLE second = plain_open(c.other);
        EXPECT_EQ(second == INVALID_HANDLE_VALUE, c.refused);
        if (second == INVALID_HANDLE_VALUE)
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        else
            ::CloseHandle(second);
        (void)services_->close(first.value); // cleanup: the sharing was the test
        // The other first, then the program.
        const HANDLE holder = plain_open(c.other);
        // The program's handle is closed by now, so nothing stands in the way of this open; a
        // failure here would make the second half meaningless.
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const auto after = services_->open(name("F.TXT"), c.program);
        EXPECT_EQ(!after.ok(), c.refused);
        if (after.ok()) {
            (void)services_->close(after.value); // cleanup
        } else {
            EXPECT_EQ(after.fault, Fault::access_denied);
            EXPECT_EQ(after.extended, platform::sharing_violation);
        }
        ::CloseHandle(holder);
    }
    // Opening for writing alone changes nothing: the content goes only by a write, and none was
    // made here.
    EXPECT_EQ(get("F.TXT"), "content");
}

// Wine keeps byte-range locks for other lockers only: its reads pass them.
bool under_wine() {
    // ntdll is loaded in every Windows process, so its handle is looked up without loading, and
    // nothing has to be freed. Wine's own ntdll exports the function asked for.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(Win32Services, AReadOfALockedRegionIsALockViolation) {
    if (under_wine()) GTEST_SKIP() << "wine does not refuse a read of a region another holds";
    put("LOCKED.TXT", std::string(1000, 'x'));
    const Handle in = open("LOCKED.TXT", Access::read);
    std::wstring wide;
    ASSERT_TRUE(platform::wide_from_oem(name("LOCKED.TXT"), wide));
    // Both handles only read, so the sharing rules let them stand side by side and the refusal
    // below can come from the lock alone.
    const HANDLE holder =
        ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The zeroed offset starts the region at byte 0. With a length of 1000 it covers the whole
    // file, so the read of the first 512 bytes falls inside it.
    OVERLAPPED at{};
    ASSERT_TRUE(
        ::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1000, 0, &at));
    std::uint8_t block[512];
    const auto got = services_->read(in, block);
    EXPECT_EQ(got.fault, Fault::access_denied);
    EXPECT_EQ(got.extended, platform::lock_violation);
    ::UnlockFileEx(holder, 0, 1000, 0, &at);
    ::CloseHandle(holder);
}

TEST_F(Win32Services, TwoSpellingsOfOneFileShareTheirIdentity) {
    put("ONE.TXT", "1");
    put("TWO.TXT", "2");
    const auto one = services_->identity(name("ONE.TXT"));
    // Asserted first, since the comparisons below say something only against an identity that is
    // known.
    ASSERT_TRUE(one.known);
    EXPECT_EQ(services_->identity(name("one.txt")), one);
    EXPECT_EQ(services_->identity(name(".\\ONE.TXT")), one);
    EXPECT_NE(services_->identity(name("TWO.TXT")), one);
    EXPECT_FALSE(services_->identity(name("MISSING.TXT")).known);
    const Handle handle = open("ONE.TXT", Access::read);
    // Asked by handle or by name, the identity has to be the same, so an open file can be compared
    // with a name not yet opened.
    EXPECT_EQ(services_->identity(handle), one);
    EXPECT_FALSE(services_->identity(name("NUL")).known);
}

TEST_F(Win32Services, TheSystemsDeviceNamesAreCharacterDevices) {
    // name() puts the scratch folder in front of these too, so a device has to be recognised
    // behind a path, in lower case and with an extension.
    for (std::string_view device : {"NUL", "nul.txt", "CON"}) {
        SCOPED_TRACE(device);
        const Handle handle = open(device, Access::write);
        const auto info = services_->device_info(handle);
        ASSERT_TRUE(info.ok());
        EXPECT_TRUE(info.value.character_device);
        EXPECT_EQ(info.value.console_output, device == "CON");
        EXPECT_TRUE(services_->set_raw(handle).ok());
        EXPECT_EQ(services_->write(handle, bytes_of("")).value, 0u);
    }
    const Handle null = open("NUL", Access::write);
    // NUL accepts all 9 bytes and keeps none; a read from it, below, is at its end at once.
    EXPECT_EQ(services_->write(null, bytes_of("discarded")).value, 9u);
    const Handle empty = open("NUL", Access::read);
    EXPECT_EQ(read(empty, 512), "");
}

TEST_F(Win32Services, DrivesAreTheSystemsOwn) {
    const std::uint8_t current = services_->current_drive();
    ASSERT_GE(current, 1);
    ASSERT_LE(current, 26);
    EXPECT_TRUE(services_->free_space(current).ok());
    const DWORD present = ::GetLogicalDrives();
    for (std::uint8_t drive = 1; drive <= 26; ++drive) {
        // Bit 0 stands for drive A, so drive 3 is bit 2. Drives that are present are passed over:
        // whether they report free space depends on the machine, for example on a disc being
        // inserted.
        if (present & (1u << (drive - 1))) continue;
        EXPECT_EQ(services_->free_space(drive).fault, Fault::no_such_unit) << int(drive);
    }
    // Number 0 is refused and not taken to mean the current drive.
    EXPECT_EQ(services_->free_space(0).fault, Fault::no_such_unit);

    // The current directory without its drive and root, upper-cased, on both sides.
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, directory);
    // Skips the three characters of "C:\": for "C:\TEMP\X", 9 long, the 6 of "TEMP\X" remain. This
    // needs a current directory on a drive letter, not a network path.
    std::string expected = platform::oem_from_wide({directory + 3, length - 3});
    while (!expected.empty() && expected.back() == '\\') expected.pop_back();
    for (char& c : expected)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto reported = services_->current_directory(current);
    ASSERT_TRUE(reported.ok());
    EXPECT_EQ(reported.value, expected);
    EXPECT_FALSE(reported.value.starts_with("\\"));
}

TEST(CommandLine, TheTailStartsAtTheBlankAfterTheProgramsName) {
    const struct {
        // The tail starts at the first blank or tab outside quotes and keeps it, along with
        // doubled and trailing blanks. Quotes may open in the middle of the name, even after a
        // backslash, so the blank in "a b" does not end it. Without arguments the tail is empty.
        std::wstring_view line, tail;
    } cases[] = {
        {L"gb2utf8.exe in.txt out.txt", L" in.txt out.txt"},
        {L"gb2utf8  in.txt  out.txt ", L"  in.txt  out.txt "},
        {L"\"C:\\Program Files\\gb2utf8.exe\" in.txt out.txt", L" in.txt out.txt"},
        {L"C:\\\"a b\"\\gb2utf8.exe\tin out", L"\tin out"},
        {L"gb2utf8.exe", L""},
        {L"\"gb2utf8.exe\"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::tail_of_command_line(c.line), c.tail);
}

TEST(CodePage, NamesGoBetweenTheOemBytesAndUtf16Unchanged) {
    std::wstring wide;
    ASSERT_TRUE(platform::wide_from_oem("C:\\WORK\\IN.TXT", wide));
    EXPECT_EQ(wide, L"C:\\WORK\\IN.TXT");
    EXPECT_EQ(platform::oem_from_wide(wide), "C:\\WORK\\IN.TXT");
    // The names above are plain ASCII and checked on every system; the bytes below have their
    // meaning only in code page 936.
    if (::GetOEMCP() != 936) GTEST_SKIP() << "the OEM code page is " << ::GetOEMCP() << ", not 936";
    // Two bytes make one character here: D6 D0 gives U+4E2D and CE C4 gives U+6587.
    ASSERT_TRUE(platform::wide_from_oem("\xD6\xD0\xCE\xC4.TXT", wide));
    EXPECT_EQ(wide, L"\u4E2D\u6587.TXT");
    // Starts out false so that the check for true passes only if the call sets it; the later check
    // for false likewise starts from true.
    bool lossless = false;
    EXPECT_EQ(platform::oem_from_wide(L"\u4E2D\u6587", &lossless), "\xD6\xD0\xCE\xC4");
    EXPECT_TRUE(lossless);
    // U+1F600 lies beyond the 16-bit range and has no code in 936, so this text cannot come
    // through whole.
    platform::oem_from_wide(L"\u00E9\u20AC\U0001F600", &lossless);
    EXPECT_FALSE(lossless);
    // A lead byte without its trail byte is no text of the code page.
    EXPECT_FALSE(platform::wide_from_oem("AB\xD6", wide));
}

} // namespace
