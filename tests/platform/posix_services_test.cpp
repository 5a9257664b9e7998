// The services of a real run on real files: bytes read and written through buffers that start
// small, grow, and pass from a closed handle to the next one; what an open handle tells of
// itself; and names looked up once for the calls that follow each other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/local_drive.hpp"
#include "platform/posix_services.hpp"
#include "platform/services.hpp"

namespace {

using platform::Access;
using platform::Fault;
using platform::Handle;

std::vector<std::uint8_t> patterned(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    unsigned state = seed;
    for (std::uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// A scratch directory made the current one, with the qualified names of its files.
class PosixServices : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/servicesXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        before_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_);
        const auto current = services_.current_directory(platform::host_drive);
        ASSERT_TRUE(current.ok());
        here_ = "C:\\" + current.value + "\\";
    }
    void TearDown() override {
        std::filesystem::current_path(before_);
        std::filesystem::remove_all(scratch_);
    }

    std::string put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(scratch_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return here_ + name;
    }
    std::vector<std::uint8_t> contents(const std::string& name) {
        std::ifstream in(scratch_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // In a child, whose run SIGTERM and SIGHUP end: the scratch file `name` opened for writing,
    // then `write` (which raises SIGTERM, and ends the child with a status past 2 where a step of
    // it fails), then a call of the services, which the signal ends. The child must end by
    // SIGTERM, with `expected` in the file.
    void expect_signal_to_keep(const std::string& name, const std::vector<std::uint8_t>& expected,
                               const std::function<void(Handle)>& write) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            services_.ignore_keyboard_interrupts(); // and SIGTERM and SIGHUP end the run
            const auto out = services_.open(here_ + name, Access::write);
            if (!out.ok() || !services_.write(out.value, {}).ok()) ::_exit(2);
            write(out.value);
            (void)services_.device_info(out.value); // ends the run: it never returns
            ::_exit(9);                             // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_EQ(contents(name), expected);
    }

    // Reads the whole file through the services in requests of `request` bytes; each request
    // short of the end must be met in full.
    std::vector<std::uint8_t> read_all(Handle handle, std::size_t request) {
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> piece(request);
        while (true) {
            const auto result = services_.read(handle, piece);
            EXPECT_TRUE(result.ok());
            if (!result.ok() || result.value == 0) break;
            got.insert(got.end(), piece.data(), piece.data() + result.value);
            if (result.value < request) {
                EXPECT_EQ(services_.read(handle, piece).value, 0u) << "short before the end";
                break;
            }
        }
        return got;
    }

    // Services of the test's own, whose drive asks for the current directory it has set.
    std::unique_ptr<platform::Services> owned_ = platform::new_posix_services();
    platform::Services& services_ = *owned_;
    std::filesystem::path scratch_;
    std::filesystem::path before_;
    std::string here_;
};

// Sizes about the first buffer, beyond the point where it grows and beyond the full size;
// requests of the run-time library's block, of odd sizes that leave bytes unread at every
// refill, and of more than a first buffer holds.
TEST_F(PosixServices, ReadsGiveTheFileWhateverItsSizeAndTheRequests) {
    const std::size_t sizes[] = {0, 1, 8191, 8192, 8193, 70001, 300007};
    const std::size_t requests[] = {512, 500, 1, 20000, 70000};
    for (const std::size_t size : sizes) {
        const auto bytes = patterned(size, static_cast<unsigned>(size));
        const std::string name = put("IN.TXT", bytes);
        for (const std::size_t request : requests) {
            SCOPED_TRACE(testing::Message() << size << " bytes in requests of " << request);
            const auto opened = services_.open(name, Access::read);
            ASSERT_TRUE(opened.ok());
            EXPECT_EQ(read_all(opened.value, request), bytes);
            EXPECT_TRUE(services_.close(opened.value).ok());
        }
    }

    // A request for more than the buffer holds, after the buffer was taken for small ones.
    const auto bytes = patterned(50000, 8);
    const auto opened = services_.open(put("IN.TXT", bytes), Access::read);
    ASSERT_TRUE(opened.ok());
    std::vector<std::uint8_t> got(bytes.size());
    ASSERT_EQ(services_.read(opened.value, {got.data(), 1}).value, 1u);
    ASSERT_EQ(services_.read(opened.value, {got.data() + 1, 30000}).value, 30000u);
    ASSERT_EQ(services_.read(opened.value, {got.data() + 30001, 19999}).value, 19999u);
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(services_.close(opened.value).ok());
}

// The end of a file is where the host last found it: bytes another program adds after the
// end was met come with the reads that follow.
TEST_F(PosixServices, BytesAddedAfterTheEndAreReadAfterIt) {
    const auto first = patterned(100, 10);
    const auto added = patterned(50, 11);
    const std::string name = put("GROWS.TXT", first);
    const auto opened = services_.open(name, Access::read);
    ASSERT_TRUE(opened.ok());
    std::uint8_t piece[512];
    ASSERT_EQ(services_.read(opened.value, piece).value, first.size());
    std::ofstream(scratch_ / "GROWS.TXT", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(added.data()),
               static_cast<std::streamsize>(added.size()));
    std::vector<std::uint8_t> later;
    for (int attempt = 0; attempt < 2 && later.size() < added.size(); ++attempt) {
        const auto got = services_.read(opened.value, piece);
        ASSERT_TRUE(got.ok());
        later.insert(later.end(), piece, piece + got.value);
    }
    EXPECT_EQ(later, added);
    EXPECT_TRUE(services_.close(opened.value).ok());
}

// The buffer a closed handle leaves serves the next one, which must see its own file only,
// also when the first was closed with bytes unread in it.
TEST_F(PosixServices, AHandleReadsItsOwnFileInTheBufferAClosedOneLeft) {
    const auto first = patterned(100000, 1);
    const auto second = patterned(5000, 2);
    const std::string first_name = put("FIRST.TXT", first);
    const std::string second_name = put("SECOND.TXT", second);

    const auto one = services_.open(first_name, Access::read);
    ASSERT_TRUE(one.ok());
    std::uint8_t some[512];
    ASSERT_EQ(services_.read(one.value, some).value, sizeof some);
    ASSERT_TRUE(services_.close(one.value).ok());

    for (const std::size_t request : {512u, 1u}) {
        const auto two = services_.open(second_name, Access::read);
        ASSERT_TRUE(two.ok());
        EXPECT_EQ(read_all(two.value, request), second);
        ASSERT_TRUE(services_.close(two.value).ok());
    }
}

// Output in the run-time library's blocks, through a buffer that starts small and grows; two
// outputs at once, one after a reader has left its buffer behind.
TEST_F(PosixServices, WritesReachTheFileWhateverItsSize) {
    const std::string input = put("IN.TXT", patterned(100000, 3));
    const auto reader = services_.open(input, Access::read);
    ASSERT_TRUE(reader.ok());
    read_all(reader.value, 512);
    ASSERT_TRUE(services_.close(reader.value).ok());

    const std::size_t sizes[] = {0, 700, 16384, 16385, 600001};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const auto bytes = patterned(size, static_cast<unsigned>(size) + 7);
        const auto other_bytes = patterned(size / 3, 9);
        const auto out = services_.create(here_ + "OUT.TXT");
        const auto other = services_.create(here_ + "OTHER.TXT");
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(other.ok());
        for (std::size_t at = 0; at < size; at += 512) {
            const std::size_t count = std::min<std::size_t>(512, size - at);
            EXPECT_EQ(services_.write(out.value, {bytes.data() + at, count}).value, count);
            if (at < other_bytes.size()) {
                const std::size_t part = std::min(count, other_bytes.size() - at);
                EXPECT_EQ(services_.write(other.value, {other_bytes.data() + at, part}).value,
                          part);
            }
        }
        EXPECT_TRUE(services_.close(other.value).ok());
        EXPECT_TRUE(services_.close(out.value).ok());
        EXPECT_EQ(contents("OUT.TXT"), bytes);
        EXPECT_EQ(contents("OTHER.TXT"), other_bytes);
        std::filesystem::remove(scratch_ / "OUT.TXT");
        std::filesystem::remove(scratch_ / "OTHER.TXT");
    }
}

// What an open handle tells of itself is what its name does, and what the host says of it.
TEST_F(PosixServices, AnOpenHandleTellsItsKindAndFile) {
    const std::string name = put("FILE.TXT", patterned(10, 4));
    const struct {
        std::string name;
        bool character_device;
        bool identity_known;
    } cases[] = {
        {name, false, true},
        {"C:\\DEV\\ZERO", true, false},
        {here_ + "NUL", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::FileIdentity by_name = services_.identity(c.name);
        const auto opened = services_.open(c.name, Access::read);
        ASSERT_TRUE(opened.ok());
        const auto info = services_.device_info(opened.value);
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info.value.character_device, c.character_device);
        const platform::FileIdentity by_handle = services_.identity(opened.value);
        EXPECT_EQ(by_handle.known, c.identity_known);
        if (c.identity_known) {
            EXPECT_EQ(by_handle, by_name);
        }
        EXPECT_TRUE(services_.close(opened.value).ok());
    }
}

// A new file: nothing under its name, then created and opened, with the name looked up once
// for the calls in a row. A read in between means the name is looked up again.
TEST_F(PosixServices, ANewNameIsAbsentUntilCreatedAndLookedUpAgainAfterARead) {
    const std::string name = here_ + "NEW.TXT";
    EXPECT_FALSE(services_.identity(name).known);
    EXPECT_EQ(services_.open(name, Access::write).fault, Fault::file_not_found);
    const auto created = services_.create(name);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(services_.close(created.value).ok());
    const auto opened = services_.open(name, Access::write);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(services_.close(opened.value).ok());
    EXPECT_TRUE(services_.identity(name).known);

    // Another program makes the file after the lookup; a read comes between.
    const std::string later = here_ + "LATER.TXT";
    const auto reader = services_.open(put("IN.TXT", patterned(10, 5)), Access::read);
    ASSERT_TRUE(reader.ok());
    EXPECT_FALSE(services_.identity(later).known);
    put("LATER.TXT", patterned(3, 6));
    std::uint8_t byte;
    EXPECT_EQ(services_.read(reader.value, {&byte, 1}).value, 1u);
    const auto found = services_.open(later, Access::read);
    EXPECT_TRUE(found.ok());
    if (found.ok()) {
        EXPECT_TRUE(services_.close(found.value).ok());
    }
    EXPECT_TRUE(services_.close(reader.value).ok());
}

// The old content goes at the cut, before any new byte lands; the bytes written after it are
// gathered (the file holds none of them yet) and reach it at the close.
TEST_F(PosixServices, TheCutComesFirstAndTheBytesAfterItAreGathered) {
    const std::string name = put("OUT.TXT", patterned(10000, 8));
    const auto out = services_.open(name, Access::write);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(contents("OUT.TXT").size(), 10000u) << "opening keeps the content";
    EXPECT_TRUE(services_.write(out.value, {}).ok());
    EXPECT_TRUE(contents("OUT.TXT").empty());
    EXPECT_GE(services_.write_window(out.value).size(), 512u);
    const auto bytes = patterned(512, 9);
    EXPECT_EQ(services_.write(out.value, bytes).value, 512u);
    EXPECT_TRUE(contents("OUT.TXT").empty());
    EXPECT_TRUE(services_.close(out.value).ok());
    EXPECT_EQ(contents("OUT.TXT"), bytes);
}

// SIGTERM while the run-time library converts into the write room: the run ends only at its
// next call of the services, with every byte converted meanwhile in the file. (In a child,
// which the signal ends.)
TEST_F(PosixServices, ASignalWhileBytesAreConvertedIntoTheRoomWaitsForThem) {
    put("OUT.TXT", patterned(100, 11));
    const auto bytes = patterned(3 * 512, 12);
    expect_signal_to_keep("OUT.TXT", bytes, [this, &bytes](Handle out) {
        const std::span<std::uint8_t> room = services_.write_window(out);
        if (room.size() < bytes.size()) ::_exit(3);
        std::memcpy(room.data(), bytes.data(), 512);
        (void)::raise(SIGTERM); // handled once the write-out is done
        std::memcpy(room.data() + 512, bytes.data() + 512, bytes.size() - 512);
        services_.hand_over(bytes.size());
    });
}

// SIGTERM right after writes met from the write room, before any call has settled them: the
// file holds every byte they accepted. Whether the room has just been given (the signal waits
// for the next call) or a call has settled it since (the signal ends the run at once), the
// bytes are counted from the room itself. (In a child, which the signal ends.)
TEST_F(PosixServices, ASignalRightAfterWritesIntoTheRoomKeepsTheirBytes) {
    const auto bytes = patterned(3 * 512, 13);
    for (const bool settled_before : {false, true}) {
        SCOPED_TRACE(settled_before ? "a call settled the room first" : "the room just given");
        put("OUT.TXT", patterned(100, 14));
        expect_signal_to_keep("OUT.TXT", bytes, [this, &bytes, settled_before](Handle out) {
            if (services_.write_window(out).size() < bytes.size()) ::_exit(3);
            if (settled_before && !services_.device_info(out).ok()) ::_exit(4);
            for (std::size_t at = 0; at < bytes.size(); at += 512) {
                const std::span<const std::uint8_t> block(bytes.data() + at, 512);
                if (services_.write_window(out).size() < block.size() ||
                    services_.write(out, block).value != block.size())
                    ::_exit(5); // not met from the room
            }
            (void)::raise(SIGTERM); // handled once the write-out is done
        });
    }
}

// Creation is exclusive, and the shares of two opens of one file: any number of readers, one
// writer and nobody beside it.
TEST_F(PosixServices, CreationIsExclusiveAndSharesAreTakenPerOpen) {
    const std::string name = put("FILE.TXT", patterned(10, 10));
    EXPECT_EQ(services_.create(name).fault, Fault::file_exists);
    const struct {
        Access first;
        Access second;
        bool shared;
    } cases[] = {
        {Access::read, Access::read, true},
        {Access::read, Access::write, false},
        {Access::write, Access::read, false},
        {Access::write, Access::write, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
        const auto one = services_.open(name, c.first);
        const auto other = services_.open(name, c.second);
        ASSERT_TRUE(one.ok() && other.ok());
        EXPECT_TRUE(services_.lock(one.value, c.first).ok());
        const auto second = services_.lock(other.value, c.second);
        EXPECT_EQ(second.ok(), c.shared);
        if (!c.shared) {
            EXPECT_EQ(second.fault, Fault::access_denied);
            EXPECT_EQ(second.extended, platform::sharing_violation);
        }
        EXPECT_TRUE(services_.close(other.value).ok());
        EXPECT_TRUE(services_.close(one.value).ok());
    }
    EXPECT_EQ(contents("FILE.TXT"), patterned(10, 10));
}

} // namespace
