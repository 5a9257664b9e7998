// What a run shows on stderr: messages, the progress line on a terminal, the summary line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "tree/file_conversion.hpp"
#include "tree/options.hpp"

namespace tree {

// stderr, shared by the messages and the progress line.
class Console {
  public:
    explicit Console(bool progress) : progress_(progress) {}
    // The lock covers both the clearing and the printing, so that no progress line can be drawn
    // between the two.
    void message(const std::string& text) {
        const std::lock_guard lock(mutex_);
        clear_line();
        // A message that cannot be shown has nowhere else to go.
        (void)std::fprintf(stderr, "%s: %s\n", program_name.data(), text.c_str());
    }
    void progress_line(const std::string& text, bool last) {
        // The text is written over the old line from its first column; the erase after it removes
        // the tail of a longer line before it.
        const std::lock_guard lock(mutex_);
        (void)std::fprintf(stderr, "\r%s\033[K%s", text.c_str(), last ? "\n" : "");
        // A last line ends in a newline and stays on the screen, so later messages go below it and
        // must not clear it.
        shown_ = !last;
        (void)std::fflush(stderr);
    }
    // Takes no lock itself: the caller holds mutex_, as message and finish do. Locking here again
    // would deadlock, since the mutex is not recursive.
    void clear_line() {
        if (!shown_) return;
        (void)std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    bool shows_progress() const { return progress_; }
    void finish() {
        const std::lock_guard lock(mutex_);
        clear_line();
    }

  private:
    std::mutex mutex_;
    bool progress_;
    // True while an unfinished progress line stands on the terminal; guarded by mutex_.
    bool shown_ = false;
};

std::string megabytes(std::uint64_t bytes);

// Atomic because the drawing thread reads the counters while the run goes on. Each is exact by
// itself, but together they are no snapshot of one moment.
struct Tally {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> skipped{0}; // left alone: UTF-8, binary, another encoding
    std::atomic<std::uint64_t> bytes{0};
    // Indexed by Status and ending at Status::failed: a value that comes after it in the enum has
    // no slot here.
    std::array<std::atomic<std::size_t>, static_cast<std::size_t>(Status::failed) + 1> by_status{};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
};

// 2310 as "2,310".
std::string grouped(std::uint64_t number);

// One line of counts per status and the bytes, e.g. "2,310 converted (12 with errors), 480
// UTF-8, 169 binary, 56 other encoding, 0 failed; 12.3 MB read, 14.0 MB written".
std::string summary_line(const Tally& tally, bool dry_run);

// Gives "4.2s", "1m05s" or "1h02m", by size.
std::string duration(double seconds);

// One line: files done of the total, bytes, rate and time left.
class ProgressLine {
  public:
    ProgressLine(Console& console, const Tally& tally, std::size_t files, std::uint64_t bytes)
        : console_(console), tally_(tally), files_(files), bytes_(bytes),
          start_(std::chrono::steady_clock::now()) {
        if (console_.shows_progress())
            thread_ = std::jthread([this](const std::stop_token& stop) {
                // The mutex guards nothing shared; it is here because the timed wait needs a lock.
                std::mutex mutex;
                std::unique_lock lock(mutex);
                std::condition_variable_any tick;
                for (;;) {
                    // The predicate is always false, so the wait ends after 200 ms or at once on a
                    // stop request; finish need not sit out a tick.
                    tick.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
                    if (stop.stop_requested()) break;
                    draw(false);
                }
            });
    }
    void finish(bool interrupted_run) {
        if (!console_.shows_progress()) return;
        // The thread is stopped and joined before the last drawing, or a late tick could put an
        // unfinished line below the final one.
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        if (interrupted_run)
            console_.finish();
        else
            draw(true);
    }

  private:
    void draw(bool last) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Held to the total: were more bytes counted than the total given, bytes_ - bytes below
        // would wrap round to a huge number.
        const std::uint64_t bytes = std::min(tally_.bytes.load(), bytes_);
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        std::string text = std::to_string(tally_.done.load()) + "/" + std::to_string(files_) +
                           " files, " + megabytes(bytes) + " of " + megabytes(bytes_) + ", " +
                           megabytes(static_cast<std::uint64_t>(rate)) + "/s";
        if (last) {
            text += ", " + duration(seconds);
            if (tally_.skipped.load() != 0)
                text += ", " + std::to_string(tally_.skipped.load()) + " left alone";
            if (tally_.failed.load() != 0)
                text += ", " + std::to_string(tally_.failed.load()) + " failed";
        } else if (rate > 0) {
            // 30 MB of 120 MB after 10 seconds is a rate of 3 MB/s, so the 90 MB to go show as
            // "30.0s left". A rate of 0 never gets here, as it would be divided by.
            text += ", " + duration(static_cast<double>(bytes_ - bytes) / rate) + " left";
        }
        console_.progress_line(text, last);
    }

    Console& console_;
    const Tally& tally_;
    std::size_t files_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point start_;
    // Declared last, so it is destroyed first: its destructor stops and joins the thread while the
    // members that draw reads still exist.
    std::jthread thread_;
};

} // namespace tree
