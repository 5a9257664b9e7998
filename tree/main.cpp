// gb2utf8-tree: converts GB2312 text files, one or whole folders of them, to UTF-8, each file
// byte for byte as gb2utf8 converts it, with the files' own names and several at a time.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/table_lines.hpp"
#include "tree/apart.hpp"
#include "tree/file_conversion.hpp"
#include "tree/signals.hpp"
#include "tree/tree_walk.hpp"
#include "tree/version.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int status_success = 0;
constexpr int status_failure = 1;
constexpr int status_usage = 2;
constexpr std::string_view program_name = "gb2utf8-tree";

// stderr, shared by the messages and the progress line.
class Console {
  public:
    explicit Console(bool progress) : progress_(progress) {}
    void message(const std::string& text) {
        const std::lock_guard lock(mutex_);
        clear_line();
        std::fprintf(stderr, "%s: %s\n", program_name.data(), text.c_str());
    }
    void progress_line(const std::string& text, bool last) {
        const std::lock_guard lock(mutex_);
        std::fprintf(stderr, "\r%s\033[K%s", text.c_str(), last ? "\n" : "");
        shown_ = !last;
        std::fflush(stderr);
    }
    void clear_line() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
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
    bool shown_ = false;
};

struct Tally {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> skipped{0};
    std::atomic<std::uint64_t> bytes{0};
};

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string duration(double seconds) {
    char text[32];
    const auto whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
    else if (whole >= 60)
        std::snprintf(text, sizeof text, "%ldm%02lds", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%.1fs", seconds);
    return text;
}

// One line: files done of the total, bytes, rate and time left.
class ProgressLine {
  public:
    ProgressLine(Console& console, const Tally& tally, std::size_t files, std::uint64_t bytes)
        : console_(console), tally_(tally), files_(files), bytes_(bytes),
          start_(std::chrono::steady_clock::now()) {
        if (console_.shows_progress())
            thread_ = std::jthread([this](std::stop_token stop) {
                std::mutex mutex;
                std::unique_lock lock(mutex);
                std::condition_variable_any tick;
                for (;;) {
                    tick.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
                    if (stop.stop_requested()) break;
                    draw(false);
                }
            });
    }
    void finish(bool interrupted_run) {
        if (!console_.shows_progress()) return;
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
        const std::uint64_t bytes = std::min(tally_.bytes.load(), bytes_);
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        std::string text = std::to_string(tally_.done.load()) + "/" + std::to_string(files_) +
                           " files, " + megabytes(bytes) + " of " + megabytes(bytes_) + ", " +
                           megabytes(static_cast<std::uint64_t>(rate)) + "/s";
        if (last) {
            text += ", " + duration(seconds);
            if (tally_.skipped.load() != 0)
                text += ", " + std::to_string(tally_.skipped.load()) + " UTF-8 already";
            if (tally_.failed.load() != 0)
                text += ", " + std::to_string(tally_.failed.load()) + " failed";
        } else if (rate > 0) {
            text += ", " + duration(static_cast<double>(bytes_ - bytes) / rate) + " left";
        }
        console_.progress_line(text, last);
    }

    Console& console_;
    const Tally& tally_;
    std::size_t files_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point start_;
    std::jthread thread_;
};

const char* status_name(tree::Outcome outcome) {
    switch (outcome) {
    case tree::Outcome::converted: return "converted";
    case tree::Outcome::skipped: return "skipped";
    case tree::Outcome::unchanged: return "unchanged";
    case tree::Outcome::linked: return "linked";
    case tree::Outcome::failed:
    case tree::Outcome::interrupted: break;
    }
    return "failed";
}

// The JSON lines of --report, one a file, in the order the files are done.
class Report {
  public:
    bool open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "w");
        return file_ != nullptr;
    }
    void add(const tree::Job& job, const tree::FileResult& result) {
        if (file_ == nullptr) return;
        const tree::FileStats& stats = result.stats;
        nlohmann::ordered_json line;
        line["path"] = job.source;
        line["target"] = job.target;
        line["status"] = status_name(result.outcome);
        line["bytes_in"] = stats.bytes_in;
        line["bytes_out"] = stats.bytes_out;
        line["markers"] = stats.markers;
        line["dropped_leads"] = stats.dropped_leads;
        line["ctrl_z_at"] = stats.ctrl_z_at ? nlohmann::ordered_json(*stats.ctrl_z_at) : nullptr;
        line["first_markers"] = stats.first_markers;
        if (result.outcome == tree::Outcome::skipped) line["reason"] = "UTF-8 already";
        if (result.outcome == tree::Outcome::failed) line["error"] = result.error;
        // Names that are no UTF-8 get U+FFFD for their stray bytes.
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        const std::lock_guard lock(mutex_);
        std::fputs(text.c_str(), file_);
    }
    bool close() {
        if (file_ == nullptr) return true;
        const bool written = std::ferror(file_) == 0;
        return std::fclose(std::exchange(file_, nullptr)) == 0 && written;
    }

  private:
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

unsigned available_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The table given, or the one installed with the program (../share/gb2utf8 from its folder), or
// AllChar.txt in the current folder.
std::optional<std::string> table_path(const std::string& given, Console& console) {
    if (!given.empty()) return given;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed =
            program.parent_path().parent_path() / "share" / "gb2utf8" / "AllChar.txt";
        if (fs::exists(installed, error)) return installed.string();
        if (fs::exists("AllChar.txt", error)) return "AllChar.txt";
        console.message("no character table: neither " + installed.string() +
                        " nor ./AllChar.txt is there (name one with --table)");
    } else if (fs::exists("AllChar.txt", error)) {
        return "AllChar.txt";
    } else {
        console.message("no character table: ./AllChar.txt is not there (name one with --table)");
    }
    return std::nullopt;
}

// Loads the table by the line rules of every table file: read a block at a time up to its end or
// its first 0x1A.
bool load_table(const std::string& path, std::uint8_t* cells, Console& console) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        console.message(path + ": cannot open the character table: " + std::strerror(errno));
        return false;
    }
    constexpr std::size_t piece = 64 * 1024;
    std::vector<std::uint8_t> buffer(piece + core::table_lines_margin);
    core::TableLines lines(cells);
    bool ended = false;
    while (!ended && !lines.full()) {
        const ssize_t got = ::read(fd, buffer.data(), piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            console.message(path + ": cannot read the character table: " + std::strerror(errno));
            ::close(fd);
            return false;
        }
        std::size_t length = static_cast<std::size_t>(got);
        if (const void* mark = std::memchr(buffer.data(), 0x1A, length); mark != nullptr) {
            length =
                static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - buffer.data());
            ended = true;
        }
        ended = ended || got == 0;
        lines.read({buffer.data(), length});
        if (lines.too_long()) {
            console.message(path + ": line " + std::to_string(lines.line_count() + 1) +
                            " of the character table is longer than " +
                            std::to_string(core::longest_table_line) + " bytes");
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    lines.finish();
    return true;
}

struct Options {
    unsigned jobs = 0;
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::string report;
    std::string table;
    bool quiet = false;
    bool in_place = false;
    bool all = false;
    std::vector<std::string> paths;
};

const char* const description =
    "Converts GB2312 text files to UTF-8: SOURCE, a file or a folder, into DEST at the same\n"
    "relative paths, or each SOURCE in its own place. Every file comes out byte for byte as\n"
    "gb2utf8 converts it; a file that is UTF-8 already is copied (or left) as it is.";

// The usage lines name the two forms of the command.
class HelpFormat : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: gb2utf8-tree [OPTION]... SOURCE DEST\n"
               "       gb2utf8-tree [OPTION]... --in-place SOURCE...\n";
    }
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{description, std::string(program_name)};
    app.formatter(std::make_shared<HelpFormat>());
    app.set_version_flag("--version", std::string(program_name) + " " + std::string(tree::version));
    app.add_option("-j,--jobs", options.jobs, "files converted at once (default: the CPUs)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u).description(""));
    app.add_option("--include", options.includes,
                   "convert only files whose base name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--exclude", options.excludes,
                   "leave out files and folders whose base name matches GLOB (repeatable)")
        ->type_name("GLOB")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--report", options.report, "write a JSON line for every file to FILE")
        ->type_name("FILE");
    app.add_option("--table", options.table,
                   "the character table (default: the installed one, then ./AllChar.txt)")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "no progress line");
    app.add_flag("--in-place", options.in_place, "replace each SOURCE file by its conversion");
    app.add_flag("--all", options.all, "convert files that are UTF-8 already too");
    app.add_option("PATHS", options.paths, "SOURCE DEST, or with --in-place SOURCE...")->required();
    app.footer("Exit status: 0 when every file was converted (or found UTF-8 already), 1 when any\n"
               "file failed, 2 for a wrong command line. See gb2utf8-tree(1).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return status_success;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return status_success;
    } catch (const CLI::ParseError& error) {
        std::cerr << program_name << ": " << error.what() << "\nTry '" << program_name
                  << " --help' for more information.\n";
        return status_usage;
    }

    Console console(!options.quiet && ::isatty(STDERR_FILENO) == 1);
    const auto usage_error = [&console](const std::string& text) {
        console.message(text + "\nTry 'gb2utf8-tree --help' for more information.");
        return status_usage;
    };
    std::string destination;
    if (!options.in_place) {
        if (options.paths.size() != 2) return usage_error("give one SOURCE and one DEST");
        destination = options.paths[1];
        options.paths.pop_back();
    }
    // SOURCE and DEST opened once, and found to lie apart, before anything is written.
    const tree::Places places =
        tree::open_places(options.paths, options.in_place ? nullptr : &destination);
    if (places.status == status_usage) return usage_error(places.refusal);
    if (places.status != 0) {
        console.message(places.refusal);
        return places.status;
    }

    std::vector<std::uint8_t> cells(core::table_bytes, 0);
    const std::optional<std::string> table = table_path(options.table, console);
    if (!table || !load_table(*table, cells.data(), console)) return status_failure;

    Report report;
    if (!options.report.empty() && !report.open(options.report)) {
        console.message(options.report + ": cannot write the report: " + std::strerror(errno));
        return status_failure;
    }

    // Until the first file is written, Ctrl-C may end the run at once.
    tree::WalkSettings walk_settings{options.in_place, options.includes, options.excludes};
    tree::Walk walk;
    walk.errors = places.errors;
    for (const tree::SourceTop& source : places.sources)
        tree::walk_source(source, options.in_place ? nullptr : &places.destination, walk_settings,
                          walk);
    tree::spread_over_folders(walk);
    for (const std::string& error : walk.errors) console.message(error);
    tree::catch_interrupts();

    Tally tally;
    const tree::ConversionSettings settings{
        cells.data(),     options.all,        !options.report.empty(),
        options.in_place, &tree::interrupted, &tally.bytes};
    const unsigned jobs = static_cast<unsigned>(
        std::min<std::size_t>(options.jobs != 0 ? options.jobs : available_cpus(),
                              std::max<std::size_t>(walk.jobs.size(), 1)));
    // Each worker's buffers, taken before any file is touched; fewer workers where memory runs
    // short.
    std::vector<std::unique_ptr<tree::FileConverter>> converters;
    try {
        while (converters.size() < jobs)
            converters.push_back(std::make_unique<tree::FileConverter>(settings));
    } catch (const std::bad_alloc&) {
        if (converters.empty()) {
            console.message("out of memory");
            return status_failure;
        }
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&](tree::FileConverter& converter) {
        const tree::Finished finished = [&](const tree::Job& job, const tree::FileResult& result) {
            if (result.outcome == tree::Outcome::interrupted) return;
            if (result.outcome == tree::Outcome::failed) {
                ++tally.failed;
                console.message(result.error);
            }
            if (result.outcome == tree::Outcome::skipped) ++tally.skipped;
            report.add(job, result);
            ++tally.done;
        };
        while (!tree::interrupted.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1);
            if (index >= walk.jobs.size()) break;
            converter.take(walk.jobs[index], finished);
        }
        converter.finish(finished);
    };
    {
        ProgressLine progress(console, tally, walk.jobs.size(), walk.bytes);
        {
            std::vector<std::jthread> workers;
            try {
                for (std::size_t n = 1; n < converters.size(); ++n)
                    workers.emplace_back(work, std::ref(*converters[n]));
            } catch (const std::system_error&) { // no more threads: the others do the work
            }
            work(*converters[0]);
        }
        progress.finish(tree::interrupted.load());
    }
    const bool report_written = report.close();
    if (tree::interrupted.load()) tree::end_as_interrupted();
    if (!report_written) {
        console.message(options.report + ": cannot write the report");
        return status_failure;
    }
    return tally.failed.load() == 0 && walk.errors.empty() ? status_success : status_failure;
}
