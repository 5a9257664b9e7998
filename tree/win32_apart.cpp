// SOURCE and DEST on Windows: opened once by their paths (of the \\?\ form, so that no MAX_PATH
// limits them), links named on the command line followed there; told apart by the final paths
// of the folders Windows reached, whatever junctions, links or `..` lead there.
#include <algorithm>
#include <utility>

#include "tree/apart.hpp"
#include "tree/apart_rules.hpp"
#include "tree/shown_path.hpp"
#include "tree/win32_files.hpp"

namespace tree {

namespace {

using win32::wide;

// The code is passed in as a value, read by the caller as it makes the call, so that nothing done
// while the message is built can replace it.
[[noreturn]] void fail(const std::string& path, const char* what, DWORD error) {
    throw Refused{status_failure, message_of(win32::failure(path, what, error))};
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Cuts trailing separators, then the last name, then the separators before it, but keeps the one
// that makes a drive's root: C:\out\a gives C:\out, C:\out gives C:\, and C:out gives C:. A lone
// name such as out gives ".", the current folder.
std::string parent_path(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    while (end > 0 && !is_separator(path[end - 1]) && path[end - 1] != ':') --end;
    if (end == 0) return ".";
    std::string parent = path.substr(0, end);
    while (parent.size() > 1 && is_separator(parent.back()) && parent[parent.size() - 2] != ':')
        parent.pop_back();
    return parent;
}

std::string base_name(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_separator(path[begin - 1]) && path[begin - 1] != ':') --begin;
    return path.substr(begin, end - begin);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() || is_separator(folder.back()) ? folder + name : folder + "\\" + name;
}

// The final path of what `handle` holds, upper-cased, for comparisons.
std::wstring final_path(HANDLE handle, const std::string& shown) {
    // A first guess at the room needed. When the buffer is too small the call returns the size it
    // wants, and the loop tries again; on success it returns the length without the terminator,
    // which is less than the size passed.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) fail(shown, "cannot check the folders above", ::GetLastError());
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    return path;
}

// Both paths must come from final_path(), which evens out case and trailing separators. The
// separator after the prefix is what tells a folder inside from a neighbour with a longer name:
// \\?\C:\A\B lies in \\?\C:\A, but \\?\C:\AB does not. A folder lies in itself.
bool lies_in(const std::wstring& inner, const std::wstring& outer) {
    return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) &&
                              inner[outer.size()] == L'\\');
}

// Owns one handle, closed when the object dies. The move operations rule out copying, so no two
// objects close the same handle.
class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    // The handle held before goes to `other` and is closed when that one dies, which for a
    // temporary is at the end of the statement.
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HANDLE get() const { return handle_; }
    // The caller must close the handle from here on, or pass it to something that does, as a
    // Folder does in its destructor.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

// A folder named on the command line: the deepest folder of it that is there, open, and the
// names still to be made in it.
struct Resolved {
    Handle existing;
    // Outermost first once resolve_folder() returns, and empty when the whole path is there.
    std::vector<std::string> missing;
};

// Climbs from the full path towards its root until something opens, keeping each name passed on
// the way. With only C:\out there, C:\out\a\b collects b, then a, and is turned round to a, b.
// Nothing is made here, so a DEST that is refused later leaves no new folders behind.
Resolved resolve_folder(const std::string& path) {
    std::string reached = path;
    Resolved resolved;
    for (;;) {
        const std::wstring full = win32::full_path(reached);
        Handle handle(win32::open_folder_path(full));
        if (handle.get() != INVALID_HANDLE_VALUE) {
            win32::Facts facts;
            if (!win32::facts_of(handle.get(), facts))
                fail(reached, "cannot open", ::GetLastError());
            // Reached for a file at any level of the path, since open_folder_path() opens files
            // too. Without this check a file would be taken for the folder to make the missing
            // names in.
            if (!facts.folder())
                throw Refused{status_usage, shown_path(reached) + ": not a folder"};
            resolved.existing = std::move(handle);
            std::reverse(resolved.missing.begin(), resolved.missing.end());
            return resolved;
        }
        // Saved at once, before the calls below can overwrite the thread's last error.
        const DWORD error = ::GetLastError();
        const std::string name = base_name(reached);
        // Only a missing name may be climbed past: access denied, for one, says nothing about
        // whether the folder is there. An empty name is a root, with nothing above it to try, and
        // "." or ".." is no name that could be made later.
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || name.empty() ||
            name == "." || name == "..")
            fail(reached, "cannot open", error);
        resolved.missing.push_back(name);
        reached = parent_path(reached);
    }
}

// Chains one Folder per missing name below the open one. For C:\out\a\b with a and b missing, two
// steps up give C:\out as the path of the open folder; a gets an empty shown path and b gets the
// path as the user wrote it.
std::shared_ptr<Folder> folder_of(Resolved resolved, const std::string& shown) {
    std::string existing = shown;
    for (std::size_t n = 0; n < resolved.missing.size(); ++n) existing = parent_path(existing);
    std::shared_ptr<Folder> folder =
        Folder::opened(win32::folder_value(resolved.existing.release()),
                       resolved.missing.empty() ? shown : existing);
    for (std::size_t n = 0; n < resolved.missing.size(); ++n)
        folder = Folder::inside(folder, resolved.missing[n],
                                n + 1 == resolved.missing.size() ? shown : std::string());
    return folder;
}

// Sets only the kind and the size; the other fields stay as they were when the status was made.
void fill_status(struct stat& status, const win32::Facts& facts) {
    status.st_mode = facts.folder() ? S_IFDIR : S_IFREG;
    status.st_size = static_cast<decltype(status.st_size)>(facts.size);
}

// What is known of a source once it is open. The identity is kept beside `top` so that
// open_destination() can compare it with the file it is about to write.
struct OpenedSource {
    SourceTop top;
    win32::Identity identity;
};

// For a folder, returns its handle and leaves top.name empty; for a file, returns the handle of
// the folder that holds it and the file's name there. The empty name is how open_destination()
// tells the two apart.
OpenedSource open_source(const std::string& path, bool in_place) {
    OpenedSource opened{{path, nullptr, {}, {}}, {}};
    const std::wstring full = win32::full_path(path);
    // Opens the link itself if the path names one, so that its attributes show it as a link. The
    // backup flag is needed because CreateFileW opens no folder without it.
    Handle itself(
        ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, win32::share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    win32::Facts facts;
    if (itself.get() == INVALID_HANDLE_VALUE || !win32::facts_of(itself.get(), facts))
        fail(path, "cannot open", ::GetLastError());
    if (facts.link() && in_place)
        throw Refused{status_failure,
                      shown_path(path) + ": a symbolic link, left alone (name the file itself)"};
    if (facts.link()) { // named on the command line: followed, this once
        // Opened without the reparse flag, so Windows goes through to the target. The facts are
        // read again, as those read before describe the link and not what it leads to.
        itself = Handle(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, win32::share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (itself.get() == INVALID_HANDLE_VALUE || !win32::facts_of(itself.get(), facts))
            fail(path, "cannot open", ::GetLastError());
    }
    fill_status(opened.top.status, facts);
    opened.identity = facts.identity;
    if (facts.folder()) {
        Handle folder(win32::open_folder_path(full));
        if (folder.get() == INVALID_HANDLE_VALUE) fail(path, "cannot open", ::GetLastError());
        opened.top.folder = Folder::opened(win32::folder_value(folder.release()), path);
        return opened;
    }
    // The file's folder, and the file found in it again by its final name.
    std::wstring real(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            itself.get(), real.data(), static_cast<DWORD>(real.size()), FILE_NAME_NORMALIZED);
        if (length == 0) fail(path, "cannot open", ::GetLastError());
        if (length < real.size()) {
            real.resize(length);
            break;
        }
        real.resize(length + 1);
    }
    // The last separator parts the folder from the name: \\?\C:\data\a.txt gives \\?\C:\data and
    // a.txt. The name is that of the file reached, which may differ from the one typed when a link
    // was followed.
    const std::size_t slash = real.rfind(L'\\');
    std::wstring folder_path = real.substr(0, slash);
    if (folder_path.ends_with(L':')) folder_path += L'\\'; // the drive's root, not the drive
    Handle folder(win32::open_folder_path(folder_path));
    if (folder.get() == INVALID_HANDLE_VALUE)
        fail(parent_path(path), "cannot open", ::GetLastError());
    opened.top.name = win32::narrow(real.substr(slash + 1));
    // Between the first opening and this one the name may have passed to another file. Only an
    // equal volume and index show that the folder and the name still lead to the file examined
    // above.
    const win32::Opened again = win32::open_in(folder.get(), opened.top.name, FILE_READ_ATTRIBUTES,
                                               FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    win32::Facts now;
    const bool same =
        again.ok() && win32::facts_of(again.handle, now) && now.identity == facts.identity;
    if (again.ok()) ::CloseHandle(again.handle);
    if (!same) throw Refused{status_failure, shown_path(path) + ": changed while it was opened"};
    opened.top.folder = Folder::opened(win32::folder_value(folder.release()), parent_path(path));
    return opened;
}

// Takes a folder or a file as source, and throws where DEST and the source are not apart, before
// the caller gets anything to write to.
DestinationTop open_destination(const std::string& destination, const OpenedSource& source) {
    if (source.top.name.empty()) {
        Resolved resolved = resolve_folder(destination);
        const std::wstring source_path =
            final_path(win32::folder_handle(source.top.folder->handle()), source.top.path);
        const std::wstring existing = final_path(resolved.existing.get(), destination);
        // DEST may not be the source or lie inside it, even when part of DEST is still missing, as
        // the missing names would be made below `existing`. The other way round matters only when
        // DEST is there in full: for C:\src going to C:\new, `existing` is C:\, which holds the
        // source, yet the new folder does not.
        if (lies_in(existing, source_path) ||
            (resolved.missing.empty() && lies_in(source_path, existing)))
            refuse_not_apart(destination, source.top.path);
        return {folder_of(std::move(resolved), destination), {}};
    }
    // A file: into DEST when that is a folder, else to DEST itself.
    std::string target = destination;
    {
        // Lives in a block of its own so that this handle is closed before DEST is resolved and
        // opened again below.
        const Handle folder(win32::open_folder_path(win32::full_path(destination)));
        win32::Facts facts;
        if (folder.get() != INVALID_HANDLE_VALUE && win32::facts_of(folder.get(), facts) &&
            facts.folder())
            target = joined(destination, base_name(source.top.path));
    }
    const std::string name = base_name(target);
    check_file_name(name, destination);
    // Only the folders above the file are resolved; the name is kept apart, to be opened relative
    // to their handle.
    DestinationTop top{folder_of(resolve_folder(parent_path(target)), parent_path(target)), name};
    // An output can be there already only if its folder is. Comparing identities rather than paths
    // also finds the source under another spelling or through a hard link.
    if (top.folder->open_existing()) {
        const win32::Opened output = win32::open_in(win32::folder_handle(top.folder->handle()),
                                                    name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
        win32::Facts facts;
        const bool itself = output.ok() && win32::facts_of(output.handle, facts) &&
                            facts.identity == source.identity;
        if (output.ok()) ::CloseHandle(output.handle);
        if (itself) refuse_output_is_source(target);
    }
    return top;
}

} // namespace

// The first function notes each source's identity as it is opened, and the second hands on the
// first one noted, so a source must have been opened before DEST is. Both refer to the local list
// and must not outlive this call.
Places open_places(const std::vector<std::string>& sources, const std::string* destination) {
    // The identities of the sources opened, for DEST's check that its file is none of them.
    std::vector<win32::Identity> identities;
    return open_places_with(
        sources, destination,
        [&identities](const std::string& path, bool in_place) {
            OpenedSource opened = open_source(path, in_place);
            identities.push_back(opened.identity);
            return opened.top;
        },
        [&identities](const std::string& path, const SourceTop& source) {
            return open_destination(path, {source, identities.front()});
        });
}

} // namespace tree
