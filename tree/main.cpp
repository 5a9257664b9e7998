// gb2utf8-tree: converts GB2312 text files, one or whole folders of them, to UTF-8, each file
// byte for byte as gb2utf8 converts it, with the files' own names and several at a time.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "converter/table_lines.hpp"
#include "tree/file_conversion.hpp"
#include "tree/options.hpp"
#include "tree/progress.hpp"
#include "tree/report.hpp"
#include "tree/table_file.hpp"
#include "tree/tree_walk.hpp"

namespace {

namespace fs = std::filesystem;

using namespace tree;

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

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = tree::parse_options(argc, argv, options)) return *status;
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
