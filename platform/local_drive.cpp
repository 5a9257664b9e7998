#include "platform/local_drive.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/short_names.hpp"

namespace platform {

namespace {

// What the lookup keeps for the rest of the run: the host's spelling of the current directory
// (empty before it has been asked for), and the `listings` of the directories it has read. Every
// lookup of the run meets the same drive C:, so this is the process's one memory of it rather
// than any caller's: the services and the tests call host_name() alike, and the tests that
// change the directory or count the reads clear it (forget_current_directory(),
// forget_listings()).
std::string current_directory_kept;

// The host's current directory, or empty when the host cannot say. Every name and every
// qualification needs it, and the program never changes it, so it is asked for once.
const std::string& host_current_directory() {
    if (!current_directory_kept.empty()) return current_directory_kept;
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return current_directory_kept;
        buffer.resize(buffer.size() * 2);
    }
    current_directory_kept = buffer.data();
    return current_directory_kept;
}

// How a backslash in the name of a host directory on the way to the current directory is
// spelt in the current directory MS-DOS is told: as no separator, so that the run-time
// library, which climbs one component per "..", climbs one host directory. A control
// character, which no typed name may hold.
constexpr char backslash_in_name = '\x1C';

std::string dos_spelling(std::string_view host) {
    std::string text;
    for (char c : host)
        text.push_back(c == '/'    ? '\\'
                       : c == '\\' ? backslash_in_name
                                   : static_cast<char>(upper_case(c)));
    return text;
}

// Whether `typed`, a component of a qualified name, is the host directory `host` in any case;
// a backslash in the host's name is met by itself or by its stand-in.
bool names_host_directory(std::string_view typed, std::string_view host) {
    return typed.size() == host.size() &&
           std::equal(typed.begin(), typed.end(), host.begin(), [](char t, char h) {
               return upper_case(static_cast<std::uint8_t>(t)) ==
                          upper_case(static_cast<std::uint8_t>(h)) ||
                      (h == '\\' && t == backslash_in_name);
           });
}

bool equal_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper_case(static_cast<std::uint8_t>(x)) ==
                      upper_case(static_cast<std::uint8_t>(y));
           });
}

// Why an entry cannot be found when looking it up by its exact spelling failed with
// `exact_error` and reading its directory failed with `listing_error`: none when it is absent.
Fault listing_fault(int exact_error, int listing_error, bool last) {
    if (listing_error == ENOENT) return Fault::none; // the directory went away meanwhile
    // A directory that may be searched but not read: the exact spelling is known to be absent,
    // and a last component stands as typed, so a file can still be created there.
    if (last && exact_error == ENOENT && (listing_error == EACCES || listing_error == EPERM))
        return Fault::none;
    return fault_of_errno(listing_error);
}

// The entries of a directory read during the run. A run looks its few names up several times
// over (qualified, checked, opened, created), and a directory of thousands of entries would
// otherwise be read each time. Kept with the current directory, for the same reason.
struct Listing {
    OpenDirectory opened_by = nullptr;
    std::string directory;
    std::vector<std::string> names;
};
std::vector<Listing> listings;

// The listing of `directory`, read now or earlier in the run; nullptr with `error` set when it
// cannot be read.
Listing* listing_of(const std::string& directory, OpenDirectory open_directory, int& error) {
    for (Listing& listing : listings)
        if (listing.opened_by == open_directory && listing.directory == directory) return &listing;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(open_directory(directory.c_str()), ::closedir);
    if (!dir) {
        error = errno;
        return nullptr;
    }
    Listing listing{open_directory, directory, {}};
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") listing.names.emplace_back(name);
    }
    if (errno != 0) {
        error = errno;
        return nullptr;
    }
    listings.push_back(std::move(listing));
    return &listings.back();
}

// The 8.3 form of a component as typed; a component that has none stands as it is.
std::string qualified_form(std::string_view typed) {
    ShortComponent form = short_component(typed);
    return form.kind == ComponentKind::name ? std::move(form.text) : std::string(typed);
}

// The entry of `directory` that the component `typed` names, or empty. The spelling typed
// wins, then the 8.3 form, each without reading the directory; only then is the directory
// read for an entry whose whole name is one of the two, regardless of case. An entry is
// never found by an abbreviation of its name. When the directory cannot be read,
// `result.fault` tells why, unless the entry is known to be absent. For the last component,
// what the search learned of the entry goes into `result` as well.
std::string find_entry(const std::string& directory, std::string_view typed,
                       const std::string& qualified, bool last, OpenDirectory open_directory,
                       HostName& result) {
    struct stat status;
    int exact_error = 0;
    const std::string_view spellings[] = {typed, qualified};
    for (std::size_t i = 0; i < (qualified == typed ? 1u : 2u); ++i) {
        const std::string exact = directory + std::string(spellings[i]);
        if (::lstat(exact.c_str(), &status) == 0) {
            if (last) {
                result.entry_known = true;
                result.entry = status;
            }
            return std::string(spellings[i]);
        }
        exact_error = errno;
        if (exact_error != ENOENT) break; // the other spelling would meet the same refusal
    }
    // Unless another spelling is found below, the name stands as qualified, where nothing is.
    result.absent = last && exact_error == ENOENT;
    int listing_error = 0;
    Listing* listing = listing_of(directory, open_directory, listing_error);
    if (listing == nullptr) {
        result.fault = listing_fault(exact_error, listing_error, last);
        return {};
    }
    // Of several entries that match, the first in byte order.
    const std::string* match = nullptr;
    for (const std::string& name : listing->names)
        if ((equal_but_case(name, typed) || equal_but_case(name, qualified)) &&
            (match == nullptr || name < *match))
            match = &name;
    if (match == nullptr) return {};
    result.absent = false;
    return *match;
}

bool is_dos_device(std::string_view component, std::string_view device) {
    return equal_but_case(component.substr(0, component.find('.')), device);
}

// How much of `rest`, a qualified name after its "C:\", is the way to the current directory
// or to a directory above it: those components are the host's own directories, never looked
// up again (two host directories that differ only in case are not confused, and a host
// directory whose name holds a backslash is one directory). Gives the host path of that part
// and takes it off `rest`.
std::string current_part(std::string_view& rest) {
    const std::string& host = host_current_directory();
    if (host.empty() || host.front() != '/') return "/";
    std::size_t matched = 1; // the host path's length so far
    while (matched < host.size()) {
        const std::size_t slash = host.find('/', matched);
        const std::size_t end = slash == std::string::npos ? host.size() : slash;
        const std::string_view component = std::string_view(host).substr(matched, end - matched);
        if (component.empty() || rest.size() < component.size() ||
            !names_host_directory(rest.substr(0, component.size()), component) ||
            (rest.size() > component.size() && !is_separator(rest[component.size()])))
            break;
        rest.remove_prefix(std::min(rest.size(), component.size() + 1));
        matched = end + 1;
    }
    return matched == 1 ? std::string("/") : host.substr(0, matched - 1);
}

// Finds the host path of `rest`, a qualified name after its "C:\", into `result`.
void look_up(std::string_view rest, OpenDirectory open_directory, HostName& result) {
    std::string path = current_part(rest);
    while (true) {
        const std::size_t end = std::min(rest.find('\\'), rest.find('/'));
        const std::string_view component = rest.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (path.back() != '/') path.push_back('/');
        const std::string qualified = qualified_form(component);
        if (last) {
            if (is_dos_device(qualified, "NUL")) {
                result.kind = HostName::Kind::null_device;
            } else if (is_dos_device(qualified, "CON")) {
                result.kind = HostName::Kind::console;
            } else if (!component.empty()) {
                const std::string found =
                    find_entry(path, component, qualified, last, open_directory, result);
                path += found.empty() ? qualified : found;
            }
            result.path = path;
            return;
        }
        const std::string found = component.empty() ? std::string()
                                                    : find_entry(path, component, qualified, last,
                                                                 open_directory, result);
        if (found.empty()) {
            if (result.fault == Fault::none) result.fault = Fault::path_not_found;
            return;
        }
        path += found;
        rest.remove_prefix(end + 1);
    }
}

} // namespace

Result<std::string> dos_current_directory() {
    const std::string& host = host_current_directory();
    if (host.empty() || host.front() != '/') return failure<std::string>(Fault::path_not_found);
    std::string text = dos_spelling(host.substr(1));
    if (!text.empty() && text.back() == '\\') text.pop_back();
    return {text};
}

void forget_current_directory() {
    current_directory_kept.clear();
}

Fault fault_of_errno(int error) {
    switch (error) {
    case ENOENT: return Fault::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Fault::path_not_found;
    case EMFILE:
    case ENFILE: return Fault::too_many_open_files;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return Fault::access_denied;
    case ENOMEM: return Fault::out_of_memory;
    case EROFS: return Fault::write_protected;
    case ENXIO:
    case ENODEV: return Fault::no_such_unit;
    case ENOMEDIUM: return Fault::drive_not_ready;
    case EMEDIUMTYPE: return Fault::unknown_medium;
    case EIO: return Fault::device_failure;
    default: return Fault::other;
    }
}

void note_created(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string directory = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    for (Listing& listing : listings) {
        if (listing.directory != directory) continue;
        if (std::find(listing.names.begin(), listing.names.end(), name) != listing.names.end())
            continue; // it was there already
        listing.names.push_back(name);
    }
}

void forget_listings() {
    listings.clear();
}

HostName host_name(std::string_view qualified, OpenDirectory open_directory) {
    HostName result;
    if (qualified.size() < 3 || qualified[1] != ':' || qualified[0] != 'A' + host_drive - 1 ||
        !is_separator(qualified[2])) {
        result.fault = Fault::no_such_unit; // other drives and network names
        return result;
    }
    try {
        look_up(qualified.substr(3), open_directory, result);
    } catch (const std::bad_alloc&) {
        result.fault = Fault::out_of_memory; // no room for the names on the way
    }
    return result;
}

HostName LastLookup::look_up(std::string_view qualified) {
    const bool same = kept_length_ != 0 && qualified == std::string_view(kept_name_, kept_length_);
    kept_length_ = 0;
    if (same) return std::move(kept_);
    return host_name(qualified);
}

void LastLookup::keep(std::string_view qualified, HostName&& host) {
    if (host.fault == Fault::out_of_memory || qualified.empty() ||
        qualified.size() > sizeof kept_name_)
        return;
    std::memcpy(kept_name_, qualified.data(), qualified.size());
    kept_length_ = qualified.size();
    kept_ = std::move(host);
}

} // namespace platform
