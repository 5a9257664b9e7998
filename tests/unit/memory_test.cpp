// A run that finds no free memory: an allocation refused anywhere in the run is 7 "Out of
// memory", raised the one way and ended as every error is; console lines and reports are put
// together without free memory, whatever their length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/scripted_services.hpp"
#include "runtime/runtime.hpp"

namespace {

using runtime::Mode;

const std::string output_name = "C:\\WORK\\OUT";

struct World {
    World() { runtime.start_up(); }
    platform::ScriptedServices services;
    runtime::Runtime runtime{services};
};

// More than any system gives: the allocation is refused at once.
void allocate_too_much() {
    volatile std::size_t bytes = std::size_t{1} << 60;
    void* block = ::operator new(bytes);
    ::operator delete(block);
}

bool sanitized() {
    return std::getenv("GB2UTF8_SANITIZED") != nullptr;
}

void write_statement(runtime::Runtime& runtime, int number, std::string_view text) {
    runtime.select_output(number);
    runtime.write_item(runtime::bytes_of(text));
    runtime.end_of_statement();
}

TEST(Memory, RefusedAllocationIsOutOfMemoryAndTheRunEndsAsForAnyError) {
    // The sanitizers' allocator ends the process instead of refusing.
    if (sanitized()) GTEST_SKIP() << "the sanitizers' allocator never refuses";
    World run;
    bool went_on = false;
    const int status = run.runtime.run([&] {
        run.runtime.open("OUT", Mode::output, runtime::record_length_absent, 2);
        write_statement(run.runtime, 2, "kept");
        run.runtime.set_location({0x1000, 0x0080});
        allocate_too_much();
        went_on = true;
    });
    EXPECT_FALSE(went_on);
    EXPECT_EQ(status, 255);
    EXPECT_EQ(run.runtime.outcome(), runtime::Outcome::error);
    EXPECT_EQ(run.services.console,
              "\r\nOut of memory in module KRELVAN  at address 1000:0080\r\n");
    // Termination wrote out and closed the file, as after any error.
    EXPECT_EQ(run.services.content(output_name), "kept");
    EXPECT_EQ(run.services.open_handles(), 0);
}

TEST(Memory, TheRunGivesBackTheAllocationHandlerItFound) {
    const std::new_handler before = std::get_new_handler();
    World run;
    std::new_handler during = before;
    const int status = run.runtime.run([&] {
        during = std::get_new_handler();
        run.runtime.normal_end();
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(during, before);
    EXPECT_EQ(std::get_new_handler(), before);
}

// Lines of every length reach the console whole, each followed by CR LF, also those too long
// to be joined with their line end in fixed storage.
TEST(Memory, ConsoleLinesOfAnyLengthAreWrittenWhole) {
    for (const std::size_t length : {0u, 1u, 53u, 253u, 254u, 255u, 256u, 4000u}) {
        SCOPED_TRACE(length);
        World run;
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('A' + i % 26));
        run.runtime.write_console_line(runtime::bytes_of(text));
        run.runtime.write_console_line(runtime::bytes_of("next"));
        EXPECT_EQ(run.services.console, text + "\r\nnext\r\n");
    }
}

} // namespace
