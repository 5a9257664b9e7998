// gb2utf8-tree: converts GB2312 text files, one or whole folders of them, to UTF-8, each file
// byte for byte as gb2utf8 converts it, with the files' own names and several at a time.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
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

#include "converter/table_lines.hpp"
#include "tree/file_conversion.hpp"
#include "tree/tree_walk.hpp"
#include "tree/version.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int status_success = 0;
constexpr int status_failure = 1;
constexpr int status_usage = 2;
constexpr std::string_view program_name = "gb2utf8-tree";

std::atomic<bool> interrupted{false};
volatile sig_atomic_t interrupting_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");

extern "C" void on_interrupt(int signal_number) {
    interrupting_signal = signal_number;
    interrupted.store(true);
}

constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl-C and its kin set the flag that each file's conversion looks at between blocks; the
// signal is raised again once every temporary file is gone.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : interrupting_signals) sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void end_as_interrupted() {
    const int signal_number = interrupting_signal != 0 ? interrupting_signal : SIGINT;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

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

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

struct Tally {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> skipped{0}; // left alone: UTF-8, binary, another encoding
    std::atomic<std::uint64_t> bytes{0};
    std::array<std::atomic<std::size_t>, 6> by_status{}; // tree::Status up to failed
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
};

// 2310 as "2,310".
std::string grouped(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// One line of counts per status and the bytes, e.g. "2,310 converted (12 with errors), 480
// UTF-8, 169 binary, 56 other encoding, 0 failed; 12.3 MB read, 14.0 MB written".
std::string summary_line(const Tally& tally, bool dry_run) {
    const auto count = [&tally](tree::Status status) {
        return tally.by_status[static_cast<std::size_t>(status)].load();
    };
    const std::size_t with_errors = count(tree::Status::converted_with_errors);
    std::string text = grouped(count(tree::Status::converted) + with_errors) +
                       (dry_run ? " to convert" : " converted");
    if (with_errors != 0) text += " (" + grouped(with_errors) + " with errors)";
    text += ", " + grouped(count(tree::Status::utf8)) + " UTF-8, " +
            grouped(count(tree::Status::binary)) + " binary, " +
            grouped(count(tree::Status::other_encoding)) + " other encoding, " +
            grouped(count(tree::Status::failed)) + " failed; " + megabytes(tally.bytes_in.load()) +
            " read, " + megabytes(tally.bytes_out.load()) + (dry_run ? " to write" : " written");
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
                text += ", " + std::to_string(tally_.skipped.load()) + " left alone";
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

const char* status_name(tree::Status status) {
    switch (status) {
    case tree::Status::converted: return "converted";
    case tree::Status::converted_with_errors: return "converted-with-errors";
    case tree::Status::utf8: return "utf-8";
    case tree::Status::binary: return "binary";
    case tree::Status::other_encoding: return "other-encoding";
    case tree::Status::failed:
    case tree::Status::interrupted: break;
    }
    return "failed";
}

bool valid_utf8(const std::string& text) {
    tree::FileScan scan;
    scan.scan({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    scan.finish();
    return scan.valid_utf8();
}

// A name's bytes as a script can find the file again: the bytes that are no UTF-8 as \xNN, a
// backslash as \\.
std::string escaped_bytes(const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = 1;
        const auto byte = static_cast<std::uint8_t>(name[i]);
        if (byte >= 0x80) {
            length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (i + length > name.size() || !valid_utf8(name.substr(i, length))) length = 0;
        }
        if (length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            text += hex;
            ++i;
        } else {
            if (byte == '\\') text += '\\';
            text.append(name, i, length);
            i += length;
        }
    }
    return text;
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
        // Names that are no UTF-8: also their bytes.
        if (!valid_utf8(job.source)) line["path_bytes"] = escaped_bytes(job.source);
        if (!valid_utf8(job.target)) line["target_bytes"] = escaped_bytes(job.target);
        line["status"] = status_name(result.status);
        line["bytes_in"] = stats.bytes_in;
        line["bytes_out"] = stats.bytes_out;
        line["markers"] = stats.markers;
        line["dropped_leads"] = stats.dropped_leads;
        line["ctrl_z_at"] = stats.ctrl_z_at ? nlohmann::ordered_json(*stats.ctrl_z_at) : nullptr;
        line["first_markers"] = stats.first_markers;
        if (result.status == tree::Status::other_encoding) line["guess"] = result.guess;
        if (result.status == tree::Status::failed) line["error"] = result.error;
        write(line);
    }
    // A link that could not be read: a line of its own.
    void add_unreadable(const std::string& path, const std::string& error) {
        if (file_ == nullptr) return;
        nlohmann::ordered_json line;
        line["path"] = path;
        if (!valid_utf8(path)) line["path_bytes"] = escaped_bytes(path);
        line["status"] = "failed";
        line["error"] = error;
        write(line);
    }
    bool close() {
        if (file_ == nullptr) return true;
        const bool written = std::ferror(file_) == 0;
        return std::fclose(std::exchange(file_, nullptr)) == 0 && written;
    }

  private:
    void write(const nlohmann::ordered_json& line) {
        // Names that are no UTF-8 get U+FFFD for their stray bytes (their bytes are beside).
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        const std::lock_guard lock(mutex_);
        std::fputs(text.c_str(), file_);
    }

    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

// --names in place: the file under its new name, which the walk found free. A converted file
// was written there; one left as it is moves there, never over another.
void take_new_name(const tree::Job& job, tree::FileResult& result) {
    if (result.status == tree::Status::failed) return;
    const int done = result.written ? ::unlink(job.source.c_str())
                                    : ::renameat2(AT_FDCWD, job.source.c_str(), AT_FDCWD,
                                                  job.target.c_str(), RENAME_NOREPLACE);
    if (done != 0) {
        char reason[256]; // several workers at once: strerror's buffer is shared
        result.status = tree::Status::failed;
        result.error = job.source + ": cannot give it the name " + job.target + ": " +
                       ::strerror_r(errno, reason, sizeof reason);
    }
}

// --names in place: the folders, deepest first, once their files are done.
void rename_folders(const tree::Walk& walk, Console& console, std::size_t& failed) {
    for (auto at = walk.folder_renames.rbegin(); at != walk.folder_renames.rend(); ++at)
        if (::renameat2(AT_FDCWD, at->first.c_str(), AT_FDCWD, at->second.c_str(),
                        RENAME_NOREPLACE) != 0) {
            console.message(at->first + ": cannot give it the name " + at->second + ": " +
                            std::strerror(errno));
            ++failed;
        }
}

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
    std::vector<std::uint8_t> buffer(piece + converter::table_lines_margin);
    converter::TableLines lines(cells);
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
                            std::to_string(converter::longest_table_line) + " bytes");
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    lines.finish();
    // A table for the tree fills the whole square: a short one would turn characters into NULs.
    constexpr int square = converter::row_length * converter::row_length;
    if (lines.line_count() < square) {
        console.message(path + ": the character table holds " + std::to_string(lines.line_count()) +
                        " lines, fewer than the " + std::to_string(square) +
                        " of the whole square");
        return false;
    }
    for (int cell = 0; cell < square; ++cell) {
        const std::uint8_t* bytes = cells + cell * converter::cell_width;
        if (std::all_of(bytes, bytes + converter::cell_width,
                        [](std::uint8_t byte) { return byte == ' ' || byte == 0; })) {
            console.message(path + ": line " + std::to_string(cell + 1) +
                            " of the character table is empty");
            return false;
        }
    }
    return true;
}

// Whether one of the two paths is the other or lies inside it.
bool nested(const std::string& first, const std::string& second) {
    std::error_code error;
    const fs::path a = fs::weakly_canonical(first, error);
    const fs::path b = fs::weakly_canonical(second, error);
    const auto inside = [](const fs::path& outer, const fs::path& inner) {
        auto o = outer.begin();
        auto i = inner.begin();
        for (; o != outer.end() && !o->empty(); ++o, ++i)
            if (i == inner.end() || *o != *i) return false;
        return true;
    };
    return inside(a, b) || inside(b, a);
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
    bool dry_run = false;
    bool strict = false;
    bool names = false;
    tree::SourceEncoding from = tree::SourceEncoding::gb2312;
    std::vector<std::string> paths;
};

constexpr int status_with_errors = 3; // --strict: a file was converted with errors

const char* const description =
    "Converts GB2312 text files to UTF-8: SOURCE, a file or a folder, into DEST at the same\n"
    "relative paths, or each SOURCE in its own place. Every file comes out byte for byte as\n"
    "gb2utf8 converts it. Files that are UTF-8 text, binary or text in another encoding are\n"
    "copied unchanged (with --in-place, left alone).";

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
    app.add_flag("--all", options.all, "convert every regular file as GB2312 text");
    app.add_flag("-n,--dry-run", options.dry_run,
                 "classify every file and write nothing: its status and path on stdout");
    app.add_flag("--strict", options.strict, "exit with 3 when a file was converted with errors");
    app.add_flag("--names", options.names,
                 "give names that are no UTF-8 in UTF-8, read in the --from encoding (CP936 for "
                 "gb2312)");
    app.add_option("--from", options.from,
                   "gb2312 (the default, the table alone), gbk (also CP936's pairs) or gb18030 "
                   "(also its four-byte sequences)")
        ->type_name("ENCODING")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, tree::SourceEncoding>{{"gb2312", tree::SourceEncoding::gb2312},
                                                        {"gbk", tree::SourceEncoding::gbk},
                                                        {"gb18030", tree::SourceEncoding::gb18030}},
            CLI::ignore_case));
    app.add_option("PATHS", options.paths, "SOURCE DEST, or with --in-place SOURCE...")->required();
    app.footer("Exit status: 0 when every file was converted or left as it is, 1 when any file\n"
               "failed, 2 for a wrong command line, 3 with --strict when a file was converted\n"
               "with errors. See gb2utf8-tree(1).");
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
        const std::string& source = options.paths[0];
        std::error_code error;
        if (fs::is_directory(source, error)) {
            if (nested(source, destination))
                return usage_error("DEST and SOURCE must lie apart: " + destination +
                                   " is, holds or lies in " + source);
        } else {
            const fs::path target = fs::is_directory(destination, error)
                                        ? fs::path(destination) / fs::path(source).filename()
                                        : fs::path(destination);
            if (fs::equivalent(source, target, error))
                return usage_error("the output " + target.string() + " is SOURCE itself");
        }
    }

    std::vector<std::uint8_t> cells(converter::table_bytes, 0);
    const std::optional<std::string> table = table_path(options.table, console);
    if (!table || !load_table(*table, cells.data(), console)) return status_failure;

    const std::optional<tree::ExtendedPairs> extended =
        options.from != tree::SourceEncoding::gb2312 ? tree::ExtendedPairs::load(options.from)
                                                     : std::nullopt;
    if (options.from != tree::SourceEncoding::gb2312) {
        if (!extended) {
            console.message(
                "the system's converter (iconv) has no " +
                std::string(options.from == tree::SourceEncoding::gbk ? "CP936" : "GB18030"));
            return status_failure;
        }
    }

    Report report;
    if (!options.report.empty() && !report.open(options.report)) {
        console.message(options.report + ": cannot write the report: " + std::strerror(errno));
        return status_failure;
    }

    // Until the first file is written, Ctrl-C may end the run at once.
    tree::WalkSettings walk_settings;
    walk_settings.in_place = options.in_place;
    walk_settings.includes = options.includes;
    walk_settings.excludes = options.excludes;
    walk_settings.dry_run = options.dry_run;
    // Windows wrote names in CP936.
    if (options.names)
        walk_settings.names =
            options.from == tree::SourceEncoding::gb2312 ? tree::SourceEncoding::gbk : options.from;
    tree::Walk walk;
    for (const std::string& source : options.paths)
        tree::walk_source(source, destination, walk_settings, walk);
    for (const std::string& error : walk.errors) console.message(error);
    for (const auto& [path, error] : walk.unreadable) report.add_unreadable(path, error);
    catch_interrupts();

    Tally tally;
    tally.by_status[static_cast<std::size_t>(tree::Status::failed)] = walk.unreadable.size();
    tree::ConversionSettings settings;
    settings.cells = cells.data();
    settings.convert_all = options.all;
    settings.in_place = options.in_place;
    settings.dry_run = options.dry_run;
    settings.extended = extended ? &*extended : nullptr;
    settings.interrupted = &interrupted;
    settings.bytes_done = &tally.bytes;
    std::mutex listing;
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
        while (!interrupted.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1);
            if (index >= walk.jobs.size()) break;
            const tree::Job& job = walk.jobs[index];
            tree::FileResult result = converter.convert(job.source, job.target);
            if (result.status == tree::Status::interrupted) break;
            if (job.target != job.source && options.in_place && !options.dry_run)
                take_new_name(job, result);
            if (result.status == tree::Status::failed) {
                ++tally.failed;
                console.message(result.error);
            } else {
                tally.bytes_in += result.stats.bytes_in;
                tally.bytes_out += result.stats.bytes_out;
            }
            if (result.status == tree::Status::utf8 || result.status == tree::Status::binary ||
                result.status == tree::Status::other_encoding)
                ++tally.skipped;
            ++tally.by_status[static_cast<std::size_t>(result.status)];
            if (options.dry_run) {
                const std::lock_guard lock(listing);
                std::printf("%s\t%s\n", status_name(result.status), job.source.c_str());
            }
            report.add(job, result);
            ++tally.done;
        }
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
        progress.finish(interrupted.load());
    }
    const bool report_written = report.close();
    if (interrupted.load()) end_as_interrupted();
    std::size_t folders_failed = 0;
    if (!options.dry_run) rename_folders(walk, console, folders_failed);
    const std::size_t with_errors =
        tally.by_status[static_cast<std::size_t>(tree::Status::converted_with_errors)].load();
    if (!options.quiet &&
        (::isatty(STDERR_FILENO) == 1 || options.dry_run || tally.skipped.load() != 0 ||
         with_errors != 0 || tally.failed.load() != 0 || !walk.errors.empty()))
        console.message(summary_line(tally, options.dry_run));
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        console.message("cannot write the list of files");
        return status_failure;
    }
    if (!report_written) {
        console.message(options.report + ": cannot write the report");
        return status_failure;
    }
    if (tally.failed.load() != 0 || !walk.errors.empty() || folders_failed != 0)
        return status_failure;
    return options.strict && with_errors != 0 ? status_with_errors : status_success;
}
