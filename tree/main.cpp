// gb2utf8-tree: converts GB2312 text files, one or whole folders of them, to UTF-8, each file
// byte for byte as gb2utf8 converts it, with the files' own names and several at a time.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/table_lines.hpp"
#include "tree/apart.hpp"
#include "tree/file_conversion.hpp"
#include "tree/host.hpp"
#include "tree/options.hpp"
#include "tree/progress.hpp"
#include "tree/report.hpp"
#include "tree/shown_path.hpp"
#include "tree/signals.hpp"
#include "tree/table_file.hpp"
#include "tree/tree_walk.hpp"

namespace {

using namespace tree;

// --names in place: a file under its new name, once it is done, never over another.
void take_new_name(const Job& job, FileResult& result) {
    // A file that failed keeps its old name.
    if (result.status == Status::failed) return;
    FileError error{job.source, "cannot give it the name " + shown_path(job.target)};
    if (rename_in_folder(job.source_folder->handle(), job.source_name, job.new_name, error)) return;
    result.status = Status::failed;
    result.error = message_of(error);
}

// --names in place: the folders, once their files are done (through the handles of the
// folders that hold them, which their renames leave as they are).
std::size_t rename_folders(const Walk& walk, Console& console) {
    std::size_t failed = 0;
    // One failure does not stop the others; the count returned turns the exit status into a
    // failure.
    for (const FolderRename& folder : walk.folder_renames) {
        FileError error{folder.path, "cannot give it the name " + shown_path(folder.new_name)};
        if (rename_in_folder(folder.parent->handle(), folder.name, folder.new_name, error))
            continue;
        console.message(message_of(error));
        ++failed;
    }
    return failed;
}

} // namespace

// Runs the program from command line to exit status: the places, the table, the converter and the
// report are made ready first, then the walk lists the jobs, the workers share them out, and
// folder renames and the summary follow once the workers have ended. Each early return comes
// before any file is converted.
int tree::run(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
    Console console(!options.quiet && stderr_is_terminal());
    const auto usage_error = [&console](const std::string& text) {
        console.message(text + "\nTry 'gb2utf8-tree --help' for more information.");
        return status_usage;
    };
    std::string destination;
    if (options.in_place && options.paths.empty()) return usage_error("give at least one SOURCE");
    if (!options.in_place) {
        if (options.paths.size() != 2) return usage_error("give one SOURCE and one DEST");
        destination = options.paths[1];
        // With DEST taken off, the list holds sources alone in both modes, as open_places() is
        // given them.
        options.paths.pop_back();
    }
    // SOURCE and DEST opened once, and found to lie apart, before anything is written.
    const Places places = open_places(options.paths, options.in_place ? nullptr : &destination);
    // Only a usage refusal gets the hint about --help.
    if (places.status == status_usage) return usage_error(places.refusal);
    if (places.status != 0) {
        console.message(places.refusal);
        return places.status;
    }

    std::vector<std::uint8_t> cells(core::table_bytes, 0);
    const std::optional<std::string> table = table_path(options.table, console);
    if (!table || !load_table(*table, cells.data(), console)) return status_failure;

    const std::optional<ExtendedPairs> extended =
        options.from != SourceEncoding::gb2312 ? ExtendedPairs::load(options.from) : std::nullopt;
    if (options.from != SourceEncoding::gb2312 && !extended) {
        console.message("the system's converter has no " +
                        std::string(options.from == SourceEncoding::gbk ? "CP936" : "GB18030"));
        return status_failure;
    }

    Report report;
    if (!options.report.empty() && !report.open(options.report)) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before any worker starts
        console.message(options.report + ": cannot write the report: " + std::strerror(errno));
        return status_failure;
    }

    // Until the first file is written, Ctrl-C may end the run at once.
    WalkSettings walk_settings;
    walk_settings.in_place = options.in_place;
    walk_settings.includes = options.includes;
    walk_settings.excludes = options.excludes;
    walk_settings.dry_run = options.dry_run;
    // Windows wrote names in CP936.
    if (options.names)
        walk_settings.names =
            options.from == SourceEncoding::gb2312 ? SourceEncoding::gbk : options.from;
    Walk walk;
    // Errors from opening the places join those of the walk, so they too are printed and make the
    // run end in failure.
    walk.errors = places.errors;
    for (const SourceTop& source : places.sources)
        walk_source(source, options.in_place ? nullptr : &places.destination, walk_settings, walk);
    // Takes one job from each folder in turn: A1 A2 A3 B1 becomes A1 B1 A2 A3. It must come before
    // the workers start, as they pick jobs by index.
    spread_over_folders(walk);
    for (const std::string& error : walk.errors) console.message(error);
    for (const auto& [path, error] : walk.unreadable) report.add_unreadable(path, error);
    catch_interrupts();

    Tally tally;
    // What the walk could not read counts as failed by status from the start; tally.failed is
    // raised in the workers' callback, for jobs.
    tally.by_status[static_cast<std::size_t>(Status::failed)] = walk.unreadable.size();
    ConversionSettings settings;
    settings.cells = cells.data();
    settings.convert_all = options.all;
    settings.in_place = options.in_place;
    settings.dry_run = options.dry_run;
    // Points into the optional above, which outlives the workers.
    settings.extended = extended ? &*extended : nullptr;
    settings.interrupted = &interrupted;
    settings.bytes_done = &tally.bytes;
    std::mutex listing;
    // No more workers than files: 8 CPUs and 3 files give 3. The lower bound of 1 is for an empty
    // walk, since the main thread uses converters[0] regardless.
    const unsigned jobs = static_cast<unsigned>(
        std::min<std::size_t>(options.jobs != 0 ? options.jobs : available_cpus(),
                              std::max<std::size_t>(walk.jobs.size(), 1)));
    // Each worker's buffers, taken before any file is touched; fewer workers where memory runs
    // short.
    std::vector<std::unique_ptr<FileConverter>> converters;
    try {
        while (converters.size() < jobs)
            converters.push_back(std::make_unique<FileConverter>(settings));
    } catch (const std::bad_alloc&) {
        // One converter is enough to go on, as the workers share a single queue.
        if (converters.empty()) {
            console.message("out of memory");
            return status_failure;
        }
    }
    // The next job to take. fetch_add gives each worker a different index; at the end each may
    // step past the last job, which the size check catches.
    std::atomic<std::size_t> next{0};
    const auto work = [&](FileConverter& converter) {
        const Finished finished = [&](const Job& job, const FileResult& done) {
            // An interrupted file was not finished, so it is neither counted nor reported.
            if (done.status == Status::interrupted) return;
            // A copy, because the rename can still turn success into failure. It comes before the
            // counting, so tally, list and report agree on the final status.
            FileResult result = done;
            if (!job.new_name.empty() && !options.dry_run) take_new_name(job, result);
            if (result.status == Status::failed) {
                ++tally.failed;
                console.message(result.error);
            } else {
                tally.bytes_in += result.stats.bytes_in;
                tally.bytes_out += result.stats.bytes_out;
            }
            if (result.status == Status::utf8 || result.status == Status::binary ||
                result.status == Status::other_encoding)
                ++tally.skipped;
            ++tally.by_status[static_cast<std::size_t>(result.status)];
            if (options.dry_run) {
                const std::lock_guard lock(listing);
                std::printf("%s\t%s\n", status_name(result.status), shown_path(job.source).c_str());
            }
            report.add(job, result);
            ++tally.done;
        };
        while (!interrupted.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1);
            if (index >= walk.jobs.size()) break;
            converter.take(walk.jobs[index], finished);
        }
        // With --in-place the last outputs may still wait in a batch that is not full; without
        // this call their files would be neither replaced nor counted. It also runs after an
        // interrupt.
        converter.finish(finished);
    };
    {
        // The inner block ends by joining the jthreads, so the progress line is finished, and
        // later the report closed, only when no worker can still use them.
        ProgressLine progress(console, tally, walk.jobs.size(), walk.bytes);
        {
            std::vector<std::jthread> workers;
            try {
                // Starts at 1 because this thread works with converter 0 itself. If a thread
                // cannot be started, no job is lost, as none was assigned to it beforehand.
                for (std::size_t n = 1; n < converters.size(); ++n)
                    workers.emplace_back(work, std::ref(*converters[n]));
            } catch (const std::system_error&) { // no more threads: the others do the work
            }
            work(*converters[0]);
        }
        progress.finish(interrupted.load());
    }
    // Closed before an interrupted run ends, so that the results added so far are not left behind
    // in an open report.
    const bool report_written = report.close();
    if (interrupted.load()) end_as_interrupted();
    const std::size_t folders_failed = options.dry_run ? 0 : rename_folders(walk, console);
    const std::size_t with_errors =
        tally.by_status[static_cast<std::size_t>(Status::converted_with_errors)].load();
    // A run with nothing to tell stays silent when stderr is not a terminal, as in a script.
    if (!options.quiet && (stderr_is_terminal() || options.dry_run || tally.skipped.load() != 0 ||
                           with_errors != 0 || tally.failed.load() != 0 || !walk.errors.empty()))
        console.message(summary_line(tally, options.dry_run));
    // The list is buffered, so a full disk may show only at this flush; the printf calls do not
    // check.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        console.message("cannot write the list of files");
        return status_failure;
    }
    if (!report_written) {
        console.message(options.report + ": cannot write the report");
        return status_failure;
    }
    // Failures outrank conversion errors, which change the exit status only with --strict.
    if (tally.failed.load() != 0 || !walk.errors.empty() || folders_failed != 0)
        return status_failure;
    return options.strict && with_errors != 0 ? status_with_errors : status_success;
}
