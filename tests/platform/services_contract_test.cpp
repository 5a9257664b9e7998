// The window rules of platform/services.hpp (R1 to R4 for reading, W1 to W4 for writing), the
// same cases over every implementation of the services: SystemHost (POSIX), Win32Host (the
// Windows build, under wine) and ScriptedHost; another implementation joins the list
// `Implementations` below with one line, and a host that makes it and puts and gets files.
// (W5, a held write the host refuses afterwards, needs a disk that fills behind the program's
// back: unit HeldOutput.* script it, e2e test_full_disk.py does it on a real tmpfs.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/scripted_services.hpp"
#include "platform/services.hpp"
#ifndef _WIN32
#include "platform/local_drive.hpp"
#include "platform/posix_services.hpp"
#else
#include <windows.h>

#include "platform/win32_services.hpp"
#endif

namespace {

using platform::Access;
using platform::Handle;
using platform::Services;
using Bytes = std::vector<std::uint8_t>;

Bytes patterned(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    unsigned state = seed;
    for (std::uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

Bytes bytes_of(std::span<const std::uint8_t> span) {
    return {span.begin(), span.end()};
}

} // namespace

// The hosts, in a namespace of their own: each test's name ends in its host's, as in
// "ServicesContract.AWholeBufferReadTheWindowHoldsIsMetFromIt<contract::SystemHost>".
namespace contract {

// Real files in a scratch folder made the current directory, given back at the end (a failed
// case may leave a file open, which Windows keeps from going: that is let be).
class ScratchFolder {
  public:
    ScratchFolder() {
        std::random_device seed;
        do {
            scratch_ =
                std::filesystem::temp_directory_path() / ("contract" + std::to_string(seed()));
        } while (!std::filesystem::create_directory(scratch_));
        before_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(before_);
        std::error_code kept;
        std::filesystem::remove_all(scratch_, kept);
    }
    std::string put(const std::string& name, const Bytes& bytes) {
        std::ofstream(scratch_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return here_ + name;
    }
    Bytes get(const std::string& name) {
        std::ifstream in(scratch_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  protected:
    std::filesystem::path scratch_;
    std::filesystem::path before_;
    std::string here_; // the folder's qualified name, as the run-time library forms it
};

#ifndef _WIN32
// The services of this process, over POSIX.
class SystemHost : public ScratchFolder {
  public:
    SystemHost() {
        here_ = "C:\\" + services_->current_directory(platform::host_drive).value + "\\";
    }
    Services& services() { return *services_; }

  private:
    // Services of the test's own, whose drive asks for the current directory it has set.
    std::unique_ptr<Services> services_ = platform::new_posix_services();
};
#endif

// The scriptable services with windows on disk files, as tests of the runtime use them.
class ScriptedHost {
  public:
    ScriptedHost() {
        world_.window_size = 8192;
        world_.file_windows = true;
    }
    Services& services() { return world_; }
    std::string put(const std::string& name, const Bytes& bytes) {
        world_.files["C:\\WORK\\" + name] = std::string(bytes.begin(), bytes.end());
        return "C:\\WORK\\" + name;
    }
    Bytes get(const std::string& name) {
        const std::string content = world_.content("C:\\WORK\\" + name);
        return {content.begin(), content.end()};
    }

  private:
    platform::ScriptedServices world_;
};

// Whether another open may read a file while the services write it. Windows lets none (the
// share of the output's open), so there the file's size alone shows what reached it, and its
// bytes are compared once it is closed.
template <class Host> constexpr bool readable_while_written = true;

#ifdef _WIN32
// The Win32 services, their names formed from the current directory they report.
class Win32Host : public ScratchFolder {
  public:
    Win32Host() {
        const std::uint8_t drive = services_->current_drive();
        here_ = std::string{static_cast<char>('A' + drive - 1), ':', '\\'} +
                services_->current_directory(drive).value + "\\";
    }
    Services& services() { return *services_; }
    // Asked of the file itself: an open for its attributes alone passes any share.
    std::uint64_t size(const std::string& name) {
        const HANDLE file = ::CreateFileW((scratch_ / name).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size{};
        if (file != INVALID_HANDLE_VALUE) {
            ::GetFileSizeEx(file, &size);
            ::CloseHandle(file);
        }
        return static_cast<std::uint64_t>(size.QuadPart);
    }

  private:
    std::unique_ptr<Services> services_ = platform::make_win32_services();
};
template <> constexpr bool readable_while_written<Win32Host> = false;
#endif

} // namespace contract

namespace {

#ifdef _WIN32
using Implementations = ::testing::Types<contract::Win32Host, contract::ScriptedHost>;
#else
using Implementations = ::testing::Types<contract::SystemHost, contract::ScriptedHost>;
#endif

template <class Host> class ServicesContract : public ::testing::Test {
  protected:
    Handle open(const std::string& name, const Bytes& content, Access access) {
        const auto opened = services().open(host_.put(name, content), access);
        EXPECT_TRUE(opened.ok()) << name;
        return opened.value;
    }
    Services& services() { return host_.services(); }
    Host host_;
};
TYPED_TEST_SUITE(ServicesContract, Implementations);

constexpr std::size_t block = 512;

// R1, R2: the window holds the next bytes of the file, and a read of a whole buffer that it
// holds is met from it in full, in place; other handles show no window.
TYPED_TEST(ServicesContract, AWholeBufferReadTheWindowHoldsIsMetFromIt) {
    Services& services = this->services();
    const Bytes file = patterned(200'003, 1);
    const Handle input = this->open("IN.TXT", file, Access::read);
    const Handle other = this->open("OTHER.TXT", patterned(5000, 2), Access::read);
    Bytes got;
    std::size_t met_from_window = 0;
    std::uint8_t piece[block];
    while (true) {
        const auto window = services.read_window(input);
        ASSERT_EQ(bytes_of(window), slice(file, got.size(), window.size()));
        ASSERT_TRUE(services.read_window(other).empty());
        const auto result = services.read(input, piece);
        ASSERT_TRUE(result.ok());
        if (result.value == 0) break;
        if (window.size() >= block) {
            ASSERT_EQ(result.value, block);
            ASSERT_EQ(services.read_window(input).data(), window.data() + block);
            ++met_from_window;
        }
        got.insert(got.end(), piece, piece + result.value);
    }
    EXPECT_EQ(got, file);
    EXPECT_GT(met_from_window, 100u) << "the services never showed a window";
    EXPECT_TRUE(services.close(other).ok());
    EXPECT_TRUE(services.close(input).ok());
    EXPECT_TRUE(services.read_window(input).empty());
}

// R3, R4: taking bytes is reading them, and the bytes delivered last stay just before the
// window, through writes, console output and the calls on other handles, until the next read.
TYPED_TEST(ServicesContract, TakenAndDeliveredBytesStayBehindTheWindowUntilTheNextRead) {
    Services& services = this->services();
    const Bytes file = patterned(100'000, 3);
    const Handle input = this->open("IN.TXT", file, Access::read);
    const Handle output = this->open("OUT.TXT", {}, Access::write);
    const Bytes text = patterned(3 * 65536 + 7, 4);
    std::size_t position = 0;
    std::size_t checked = 0;
    std::uint8_t piece[block];
    while (position < file.size()) {
        const auto result = services.read(input, piece);
        ASSERT_TRUE(result.ok());
        ASSERT_NE(result.value, 0u);
        position += result.value;
        std::size_t back = result.value;
        auto window = services.read_window(input);
        if (window.size() >= 3 * block) {
            services.take(2 * block); // as two reads of a whole buffer
            position += 2 * block;
            back = block;
        }
        const auto behind = services.read_window_behind(input, back);
        ASSERT_EQ(bytes_of(behind), slice(file, position - back, behind.size()));
        const Bytes seen = bytes_of(behind);

        // Output of every kind between this read and the next.
        ASSERT_TRUE(services.write(output, {text.data(), 1 + position % 3000}).ok());
        if (const auto room = services.write_window(output); !room.empty()) {
            std::memset(room.data(), 'x', room.size());
            services.hand_over(room.size() / 2);
        }
        ASSERT_TRUE(services.write(output, text).ok());
        services.write_console({});
        const Handle other = this->open("OTHER.TXT", patterned(700, 5), Access::read);
        EXPECT_TRUE(services.close(other).ok());

        const auto after = services.read_window_behind(input, back);
        ASSERT_EQ(after.data(), behind.data());
        ASSERT_EQ(bytes_of(after), seen);
        ++checked;
    }
    EXPECT_GT(checked, 50u);
    EXPECT_TRUE(services.close(output).ok());
    EXPECT_TRUE(services.close(input).ok());
}

// W1 to W4: writes the room holds are met from it in place; handing bytes over is writing
// them, the bytes stored past them are no part of the file; held bytes reach the host at the
// next write the room cannot meet and at the close.
TYPED_TEST(ServicesContract, TheRoomTakesWritesAndHandedOverBytesAndTheyReachTheHost) {
    Services& services = this->services();
    const Handle output = this->open("OUT.TXT", {}, Access::write);
    const Handle input = this->open("IN.TXT", patterned(3000, 6), Access::read);
    const Bytes text = patterned(2'000'000, 7);
    Bytes written;
    std::size_t from = 0;
    std::size_t met_from_room = 0;
    std::size_t handed_over = 0;
    std::size_t round = 0;
    while (from + 300'000 < text.size()) {
        ++round;
        ASSERT_TRUE(services.write_window(input).empty());
        auto room = services.write_window(output);
        if (round % 8 != 7 && round % 2 == 0 && room.size() >= block) { // W2
            const auto result = services.write(output, {text.data() + from, block});
            ASSERT_TRUE(result.ok());
            ASSERT_EQ(result.value, block);
            ASSERT_EQ(services.write_window(output).data(), room.data() + block);
            written.insert(written.end(), text.data() + from, text.data() + from + block);
            from += block;
            ++met_from_room;
        } else if (round % 8 != 7 && room.size() > 10) { // W3
            const std::size_t count = std::min(room.size() / 2, 100 + round % 700);
            std::memcpy(room.data(), text.data() + from, count);
            std::memset(room.data() + count, 'x', room.size() - count + platform::window_margin);
            services.hand_over(count);
            ASSERT_EQ(services.write_window(output).data(), room.data() + count);
            written.insert(written.end(), text.data() + from, text.data() + from + count);
            from += count;
            ++handed_over;
        } else {
            // More than the room holds: the system is called, and what was held before has
            // reached the host when it returns (W4).
            const std::size_t count = room.size() + 1 + round % 5000;
            const auto result = services.write(output, {text.data() + from, count});
            ASSERT_TRUE(result.ok());
            ASSERT_EQ(result.value, count);
            if constexpr (contract::readable_while_written<TypeParam>) {
                const Bytes on_host = this->host_.get("OUT.TXT");
                ASSERT_GE(on_host.size(), written.size());
                ASSERT_EQ(slice(on_host, 0, written.size()), written);
            } else {
                ASSERT_GE(this->host_.size("OUT.TXT"), written.size());
            }
            written.insert(written.end(), text.data() + from, text.data() + from + count);
            from += count;
        }
    }
    EXPECT_GT(met_from_room, 5u) << "no write was met from the room";
    EXPECT_GT(handed_over, 5u) << "no room was shown";
    EXPECT_TRUE(services.close(input).ok());
    EXPECT_TRUE(services.close(output).ok());
    EXPECT_TRUE(services.write_window(output).empty());
    EXPECT_EQ(this->host_.get("OUT.TXT"), written);
}

} // namespace
