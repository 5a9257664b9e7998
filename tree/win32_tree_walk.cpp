// The walk on Windows: each folder listed through its handle, each folder under it opened
// through that handle; links and junctions are not followed (nor made again in DEST).
#include <algorithm>
#include <utility>
#include <vector>

#include "tree/output_file.hpp"
#include "tree/shown_path.hpp"
#include "tree/tree_walk.hpp"
#include "tree/walk_rules.hpp"
#include "tree/win32_files.hpp"

namespace tree {

// fnmatch's rules made again: `[...]` takes `!` or `^`, and ranges, byte by byte.
bool glob_matches(const std::string& glob, const std::string& name) {
    // Matching runs in one loop without recursion: g and n are the places reached in the glob and
    // the name, star and star_name the place to go back to. With "*ab" and "aab" the star first
    // takes nothing, "a" matches, "b" fails against the second "a"; the star then takes one byte
    // and "ab" matches the rest.
    std::size_t g = 0;
    std::size_t n = 0;
    std::size_t star = std::string::npos;
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (g < glob.size() && glob[g] == '*') {
            // Only the latest star is remembered: whatever an earlier one could still take, this
            // one can take instead. It begins by matching nothing, so n stays where it is.
            star = g++;
            star_name = n;
            continue;
        }
        bool matched = false;
        std::size_t next = g + 1;
        if (g < glob.size() && glob[g] == '?') {
            matched = true;
        } else if (g < glob.size() && glob[g] == '[') {
            std::size_t at = g + 1;
            const bool negated = at < glob.size() && (glob[at] == '!' || glob[at] == '^');
            if (negated) ++at;
            bool in_set = false;
            std::size_t first = at;
            // A `]` standing first in the set is a member, not its end: "[]a]" matches "]" or "a".
            while (at < glob.size() && (glob[at] != ']' || at == first)) {
                // Compared as unsigned, so that bytes of 0x80 and above, as in UTF-8 names, come
                // after ASCII in a range.
                const unsigned char low = static_cast<unsigned char>(glob[at]);
                unsigned char high = low;
                // A `-` just before the closing `]` makes no range: "[a-]" matches "a" or "-".
                if (at + 2 < glob.size() && glob[at + 1] == '-' && glob[at + 2] != ']') {
                    high = static_cast<unsigned char>(glob[at + 2]);
                    at += 2;
                }
                const unsigned char c = static_cast<unsigned char>(name[n]);
                if (c >= low && c <= high) in_set = true;
                ++at;
            }
            if (at < glob.size()) { // a closed set
                matched = in_set != negated;
                next = at + 1;
            } else {
                // A set that is never closed is no set: the `[` stands for itself and next is
                // still g + 1, so "[ab" matches the name "[ab".
                matched = name[n] == '[';
            }
        } else if (g < glob.size() && glob[g] == '\\' && g + 1 < glob.size()) {
            // A backslash takes the byte after it literally, so "\*" matches a star. One at the
            // very end of the glob has nothing to escape and is compared as itself below.
            matched = glob[g + 1] == name[n];
            next = g + 2;
        } else if (g < glob.size()) {
            matched = glob[g] == name[n];
        }
        if (matched) {
            g = next;
            ++n;
        } else if (star != std::string::npos) {
            // The latest star takes one more byte of the name, and the glob is tried again from
            // just after it.
            g = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    // The name is used up, so what is left of the glob may only be stars: "a*" matches "a", "a?"
    // does not.
    return g == glob.size();
}

namespace {

struct Entry {
    std::string name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
    // Every reparse point counts as a link, whatever its kind.
    bool link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// The entries of a folder, sorted by name, without "." and ".."; false with the error in
// `error` where it cannot be read.
bool list_folder(HANDLE folder, std::vector<Entry>& entries, DWORD& error) {
    // One buffer for each thread, reused by every call on it, so entries are copied out before the
    // next read. The records hold 64-bit fields, hence the alignment.
    alignas(8) static thread_local std::uint8_t buffer[64 * 1024];
    // The first read restarts the listing, since the handle keeps its position between calls; the
    // later ones go on from there until ERROR_NO_MORE_FILES.
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
         kind = FileIdBothDirectoryInfo) {
        if (::GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer) == 0) {
            error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) break;
            return false;
        }
        for (std::size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            Entry entry;
            // FileNameLength counts bytes and the name has no closing null: 10 bytes are 5 UTF-16
            // units.
            entry.name = win32::narrow(
                {info->FileName, static_cast<std::size_t>(info->FileNameLength) / sizeof(wchar_t)});
            entry.attributes = info->FileAttributes;
            entry.size = static_cast<std::uint64_t>(info->EndOfFile.QuadPart);
            entry.index = static_cast<std::uint64_t>(info->FileId.QuadPart);
            if (entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
            if (info->NextEntryOffset == 0) break;
            // The offset is counted from the current record, not from the start of the buffer.
            at += info->NextEntryOffset;
        }
    }
    // Sorted by bytes, so the order of the jobs does not hang on the file system's own.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& entry : entries) names.push_back(entry.name);
    return names;
}

} // namespace

// On failure `names` is left as it was.
bool list_names(int folder, std::vector<std::string>& names) {
    std::vector<Entry> entries;
    DWORD error = 0;
    if (!list_folder(win32::folder_handle(folder), entries, error)) return false;
    names = names_of(entries);
    return true;
}

namespace {

std::uint64_t volume_of(HANDLE folder) {
    win32::Facts facts;
    return win32::facts_of(folder, facts) ? facts.identity.volume : 0;
}

class Walker {
  public:
    Walker(const WalkSettings& settings, Walk& walk) : settings_(settings), walk_(walk) {}

    void add(const std::shared_ptr<Folder>& source_folder, const std::string& name,
             const std::shared_ptr<Folder>& target_folder, const std::string& target_name,
             std::uint64_t size, const win32::Identity& identity) {
        if (!is_taken(settings_, name)) return;
        // In place, a file reached twice, say through a folder and again by its own name, must be
        // converted once. The key is the folder's identity and the name, so two paths to one
        // folder count as the same.
        if (settings_.in_place) {
            win32::Facts folder;
            if (win32::facts_of(win32::folder_handle(source_folder->handle()), folder) &&
                !walk_.sources.insert({folder.identity.volume, folder.identity.index, name}).second)
                return;
        }
        Job job;
        job.source = joined(source_folder->path(), name);
        job.source_folder = source_folder;
        job.source_name = name;
        if (settings_.in_place) {
            job.target = job.source;
            job.target_folder = source_folder;
            job.target_name = name;
        } else {
            job.target = joined(target_folder->path(), target_name);
            job.target_folder = target_folder;
            job.target_name = target_name;
        }
        // The first job for a target keeps it. This comes before the size is added, so walk_.bytes
        // covers just the jobs kept.
        if (!walk_.targets.insert(job.target).second) return;
        job.size = size;
        // open_as_found compares these two with the file it opens later, and refuses a file put in
        // its place since the walk.
        job.device = identity.volume;
        job.inode = identity.index;
        walk_.bytes += job.size;
        walk_.jobs.push_back(std::move(job));
    }

    void add_folder(Place top) {
        // visit does not call itself: it puts the folders it finds into `places`.
        visit_depth_first(std::move(top), [this](const Place& place, std::vector<Place>& places) {
            visit(place, places);
        });
    }

    void cannot_read(const std::string& path, const std::string& message) {
        record_unreadable(walk_, path, message);
    }

  private:
    void visit(const Place& place, std::vector<Place>& places) {
        const HANDLE folder = win32::folder_handle(place.source->handle());
        std::vector<Entry> entries;
        DWORD error = 0;
        if (!list_folder(folder, entries, error)) {
            const std::string& path = place.source->path();
            cannot_read(path, message_of(win32::failure(path, "cannot read the folder", error)));
            return;
        }
        // A dry run deletes nothing. Otherwise leftovers are removed where this run will write its
        // own temporaries: beside the sources in place, else in the target folder.
        if (settings_.dry_run) {
        } else if (settings_.in_place) {
            remove_leftover_temporaries(place.source->handle(), names_of(entries));
        } else {
            clean_destination(place.target);
        }
        // Read once for the folder: mount points are reparse points and skipped below, so its
        // entries lie on the same volume.
        const std::uint64_t volume = volume_of(folder);
        for (const Entry& entry : entries) {
            if (is_temporary_name(entry.name)) continue; // another run's, live
            const std::string path = joined(place.source->path(), entry.name);
            // Asked before folder(), because a junction has the folder attribute too.
            if (entry.link()) {
                if (!settings_.in_place) // left alone in place, as a link is on Linux
                    cannot_read(path, shown_path(path) +
                                          ": a link or junction, not followed and not made "
                                          "again in DEST");
                continue;
            }
            if (entry.folder()) {
                if (is_excluded(settings_, entry.name)) continue;
                const win32::Opened opened = win32::open_in(
                    folder, entry.name, win32::folder_access, FILE_OPEN, FILE_DIRECTORY_FILE);
                win32::Facts facts;
                // The entry may have become a link since the listing, so the opened handle is
                // checked again.
                if (!opened.ok() || !win32::facts_of(opened.handle, facts) || facts.link()) {
                    if (opened.ok()) ::CloseHandle(opened.handle);
                    // Where the open itself succeeded there is no error of its own to report, so
                    // ERROR_CANT_ACCESS_FILE is given.
                    cannot_read(path, message_of(win32::failure(path, "cannot open the folder",
                                                                opened.ok() ? ERROR_CANT_ACCESS_FILE
                                                                            : opened.error())));
                    continue;
                }
                // The handle is not closed here, as the new Folder goes on using it. In place
                // there is no target folder, and add does not look at it.
                places.push_back(
                    {Folder::opened(win32::folder_value(opened.handle), path),
                     settings_.in_place ? nullptr : Folder::inside(place.target, entry.name)});
            } else {
                add(place.source, entry.name, place.target, entry.name, entry.size,
                    {volume, entry.index});
            }
        }
    }

    const WalkSettings& settings_;
    Walk& walk_;
};

} // namespace

// A null destination needs settings.in_place, since add otherwise reads the target folder's path.
// An empty source.name means the source is the folder itself.
void walk_source(const SourceTop& source, const DestinationTop* destination,
                 const WalkSettings& settings, Walk& walk) {
    Walker walker(settings, walk);
    if (source.name.empty()) {
        walker.add_folder({source.folder, destination != nullptr ? destination->folder : nullptr});
        return;
    }
    const HANDLE folder = win32::folder_handle(source.folder->handle());
    // Opened for its size and identity only and closed again before the job is made; the contents
    // are read through a later open.
    const win32::Opened file = win32::open_in(folder, source.name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                              FILE_NON_DIRECTORY_FILE);
    win32::Facts facts;
    if (!file.ok() || !win32::facts_of(file.handle, facts)) {
        if (file.ok()) ::CloseHandle(file.handle);
        walker.cannot_read(source.path,
                           message_of(win32::failure(source.path, "cannot open",
                                                     file.ok() ? ::GetLastError() : file.error())));
        return;
    }
    ::CloseHandle(file.handle);
    if (destination == nullptr) {
        walker.add(source.folder, source.name, nullptr, source.name, facts.size, facts.identity);
        return;
    }
    if (!settings.dry_run) clean_destination(destination->folder);
    walker.add(source.folder, source.name, destination->folder, destination->name, facts.size,
               facts.identity);
}

} // namespace tree
