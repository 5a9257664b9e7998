#include "platform/local_drive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/posix_calls.hpp"
#include "platform/short_names.hpp"

namespace platform {

namespace {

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
                                   : static_cast<char>(upper_case(static_cast<std::uint8_t>(c))));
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

// Why an entry cannot be found when reading its directory failed with `listing_error`: none
// when it is absent.
Fault listing_fault(int listing_error) {
    if (listing_error == ENOENT) return Fault::none; // the directory went away meanwhile
    return posix::fault_of_errno(listing_error);
}

// The 8.3 form of a component as typed; a component that has none stands as it is.
std::string qualified_form(std::string_view typed) {
    ShortComponent form = short_component(typed);
    return form.kind == ComponentKind::name ? std::move(form.text) : std::string(typed);
}

bool is_dos_device(std::string_view component, std::string_view device) {
    return equal_but_case(component.substr(0, component.find('.')), device);
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Case forms beyond 2 to the power of this are never probed (65,536 take about 70 ms): a name
// of 16 letters or more in another case is found only by reading its directory.
constexpr std::size_t most_probed_letters = 16;

// The number of case forms of `spelling`, at most 2 to the power of most_probed_letters + 1.
std::size_t case_form_count(std::string_view spelling) {
    const auto letters =
        static_cast<std::size_t>(std::count_if(spelling.begin(), spelling.end(), is_letter));
    return std::size_t{1} << std::min(letters, most_probed_letters + 1);
}

// The case forms of one spelling in byte order: at each letter from the left, the upper case
// (0x41 to 0x5A) comes before the lower case (0x61 to 0x7A), so form `n` has its k-th letter
// from the right in lower case where bit k of n is set.
class CaseForms {
  public:
    explicit CaseForms(std::string_view spelling) : text_(spelling) {
        for (std::size_t i = 0; i < text_.size(); ++i)
            if (is_letter(text_[i])) letters_.push_back(i);
    }
    std::size_t count() const { return std::size_t{1} << letters_.size(); }
    const std::string& form(std::size_t n) {
        for (std::size_t k = 0; k < letters_.size(); ++k) {
            char& c = text_[letters_[letters_.size() - 1 - k]];
            const bool lower = (n >> k & 1) != 0;
            c = static_cast<char>(lower ? (c | 0x20) : (c & ~0x20));
        }
        return text_;
    }

  private:
    std::string text_;
    std::vector<std::size_t> letters_;
};

// Probes every case form of `typed` and of `qualified` (both known to be absent as spelled)
// in the directory `directory_fd`: for each spelling its all lower case form first (the usual
// spelling on the host), then the others in byte order up to the first that exists, which
// then stands before every later one.
ProbedForms probe_case_forms(int directory_fd, std::string_view typed,
                             const std::string& qualified) {
    ProbedForms probed;
    const std::string_view spellings[] = {typed, qualified};
    for (std::size_t i = 0; i < (qualified == typed ? 1u : 2u); ++i) {
        CaseForms forms(spellings[i]);
        const std::size_t all_lower = forms.count() - 1;
        const auto probe = [&](std::size_t n) {
            const std::string& form = forms.form(n);
            if (form == typed || form == qualified) return false; // asked already
            if (!probed.found.empty() && form >= probed.found) return false;
            struct stat status;
            if (::fstatat(directory_fd, form.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
                probed.found = form;
                probed.status = status;
                return true;
            }
            if (errno != ENOENT) probed.complete = false;
            return false;
        };
        probe(all_lower);
        for (std::size_t n = 0; n < all_lower && probed.complete; ++n) {
            if (!probed.found.empty() && forms.form(n) >= probed.found) break;
            if (probe(n)) break;
        }
        if (!probed.complete) return probed;
    }
    return probed;
}

// The cost of reading a directory, in probes of one name. Measured on ext4 in a virtual
// machine: a probe 1.0 to 1.1 us, opening and reading a directory 5 to 7 us and 0.5 to 0.6 us
// an entry. The entries are estimated from the directory's size at 32 bytes each: ext4 grows
// a directory by 4 KiB blocks of up to 128 such entries (40 to 50 bytes each in large ones),
// tmpfs counts 20 bytes an entry, btrfs twice the bytes of the names. So in a directory of one
// block the case forms of a name of six letters are probed, which costs about what reading
// 100 entries does; names of more letters there are found by reading it.
constexpr std::size_t listing_cost_fixed = 5;
constexpr std::size_t listing_bytes_per_entry = 32;
std::size_t listing_cost(const struct stat& directory) {
    const auto entries = static_cast<std::size_t>(directory.st_size) / listing_bytes_per_entry;
    return listing_cost_fixed + entries / 2;
}

} // namespace

// The host's current directory, or empty when the host cannot say. Every name and every
// qualification needs it, and the program never changes it, so it is asked for once.
const std::string& LocalDrive::host_current_directory() {
    if (!current_directory_.empty()) return current_directory_;
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return current_directory_;
        buffer.resize(buffer.size() * 2);
    }
    current_directory_ = buffer.data();
    return current_directory_;
}

Result<std::string> LocalDrive::dos_current_directory() {
    const std::string& host = host_current_directory();
    if (host.empty() || host.front() != '/') return failure<std::string>(Fault::path_not_found);
    std::string text = dos_spelling(host.substr(1));
    if (!text.empty() && text.back() == '\\') text.pop_back();
    return {text};
}

// The listing of `directory`, read now or earlier in the run; nullptr with `error` set when it
// cannot be read.
LocalDrive::Listing* LocalDrive::listing_of(const std::string& directory, int& error) {
    for (Listing& listing : listings_)
        if (listing.directory == directory) return &listing;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(open_directory_(directory.c_str()), ::closedir);
    if (!dir) {
        error = errno;
        return nullptr;
    }
    Listing listing{directory, {}};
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
    listings_.push_back(std::move(listing));
    return &listings_.back();
}

// The entry of `directory` that the component `typed` names, or empty. The spelling typed
// wins, then the 8.3 form; only then is an entry looked for whose whole name is one of the two
// in another case, the first in byte order of those there, by probing the case forms or from
// the directory's listing. An entry is never found by an abbreviation of its name. When the
// directory cannot be searched or read, `result.fault` tells why, unless the entry is known
// to be absent. For the last component, what the search learned of the entry goes into
// `result` as well.
std::string LocalDrive::find_entry(const std::string& directory, std::string_view typed,
                                   const std::string& qualified, bool last, HostName& result) {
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
    const auto entry_probed = [&](const ProbedForms& probed) {
        if (probed.found.empty()) return std::string();
        result.absent = false;
        if (last) {
            result.entry_known = true;
            result.entry = probed.status;
        }
        return probed.found;
    };
    // Where the directory can be searched, the case forms are probed if that costs less than
    // reading it, or if it cannot be read.
    const bool searchable = exact_error == ENOENT;
    bool probed = false;
    if (searchable && search_ != CaseSearch::listing && !listed(directory)) {
        probed = true;
        if (const auto found = probe(directory, typed, qualified, search_ == CaseSearch::probing))
            return entry_probed(*found);
    }
    int listing_error = 0;
    const Listing* listing = listing_of(directory, listing_error);
    if (listing == nullptr) {
        const bool unreadable = listing_error == EACCES || listing_error == EPERM;
        if (searchable && unreadable && !probed)
            if (const auto found = probe(directory, typed, qualified, true))
                return entry_probed(*found);
        // Too many case forms to probe in a directory that cannot be read: a last component
        // stands as typed, so a file can still be created there.
        if (!(last && searchable && unreadable)) result.fault = listing_fault(listing_error);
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

bool LocalDrive::listed(const std::string& directory) const {
    return std::any_of(listings_.begin(), listings_.end(),
                       [&](const Listing& listing) { return listing.directory == directory; });
}

// The case forms of `typed` and `qualified` probed in `directory`, unless the host refuses a
// probe for another reason than absence, or reading the directory costs less (where the
// probes are not `wanted` anyway).
std::optional<ProbedForms> LocalDrive::probe(const std::string& directory, std::string_view typed,
                                             const std::string& qualified, bool wanted) {
    const std::size_t forms =
        case_form_count(typed) + (qualified == typed ? 0 : case_form_count(qualified));
    if (forms > std::size_t{1} << most_probed_letters) return std::nullopt;
    const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status;
    std::optional<ProbedForms> probed;
    if (wanted || forms <= listing_cost_fixed ||
        (::fstat(fd, &status) == 0 && forms <= listing_cost(status))) {
        probed = probe_case_forms(fd, typed, qualified);
        if (!probed->complete) probed.reset();
    }
    ::close(fd);
    return probed;
}

// How much of `rest`, a qualified name after its "C:\", is the way to the current directory
// or to a directory above it: those components are the host's own directories, never looked
// up again (two host directories that differ only in case are not confused, and a host
// directory whose name holds a backslash is one directory). Gives the host path of that part
// and takes it off `rest`.
std::string LocalDrive::current_part(std::string_view& rest) {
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
void LocalDrive::look_up_below(std::string_view rest, HostName& result) {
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
                const std::string found = find_entry(path, component, qualified, last, result);
                path += found.empty() ? qualified : found;
            }
            result.path = path;
            return;
        }
        const std::string found = component.empty()
                                      ? std::string()
                                      : find_entry(path, component, qualified, last, result);
        if (found.empty()) {
            if (result.fault == Fault::none) result.fault = Fault::path_not_found;
            return;
        }
        path += found;
        rest.remove_prefix(end + 1);
    }
}

HostName LocalDrive::host_name(std::string_view qualified) {
    HostName result;
    if (qualified.size() < 3 || qualified[1] != ':' || qualified[0] != 'A' + host_drive - 1 ||
        !is_separator(qualified[2])) {
        result.fault = Fault::no_such_unit; // other drives and network names
        return result;
    }
    try {
        look_up_below(qualified.substr(3), result);
    } catch (const std::bad_alloc&) {
        result.fault = Fault::out_of_memory; // no room for the names on the way
    }
    return result;
}

void LocalDrive::note_created(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string directory = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    for (Listing& listing : listings_) {
        if (listing.directory != directory) continue;
        if (std::find(listing.names.begin(), listing.names.end(), name) != listing.names.end())
            continue; // it was there already
        listing.names.push_back(name);
    }
}

HostName LocalDrive::look_up(std::string_view qualified) {
    const bool same = kept_length_ != 0 && qualified == std::string_view(kept_name_, kept_length_);
    kept_length_ = 0;
    if (same) return std::move(kept_);
    return host_name(qualified);
}

void LocalDrive::keep(std::string_view qualified, HostName&& host) {
    if (host.fault == Fault::out_of_memory || qualified.empty() ||
        qualified.size() > sizeof kept_name_)
        return;
    std::memcpy(kept_name_, qualified.data(), qualified.size());
    kept_length_ = qualified.size();
    kept_ = std::move(host);
}

} // namespace platform
