#include "platform/local_drive.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "platform/short_names.hpp"

namespace platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string host_current_directory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string dos_spelling(std::string_view host) {
    std::string text;
    for (char c : host) text.push_back(is_separator(c) ? '\\' : static_cast<char>(upper_case(c)));
    return text;
}

bool equal_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper_case(static_cast<std::uint8_t>(x)) ==
                      upper_case(static_cast<std::uint8_t>(y));
           });
}

// The entry of `directory` that the qualified component `wanted` names, or empty. A directory
// that cannot be read for want of a descriptor sets `fault`.
std::string find_entry(const std::string& directory, std::string_view wanted, Fault& fault) {
    struct stat status;
    const std::string exact = directory + std::string(wanted);
    if (::lstat(exact.c_str(), &status) == 0) return std::string(wanted);

    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        if (errno == EMFILE || errno == ENFILE) fault = Fault::too_many_open_files;
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (equal_but_case(name, wanted)) return name;
    for (const std::string& name : names) {
        const ShortComponent form = short_component(name);
        if (form.kind == ComponentKind::name && form.text == wanted) return name;
    }
    return {};
}

bool is_dos_device(std::string_view component, std::string_view device) {
    return equal_but_case(component.substr(0, component.find('.')), device);
}

} // namespace

Result<std::string> dos_current_directory() {
    const std::string host = host_current_directory();
    if (host.empty() || host.front() != '/') return failure<std::string>(Fault::path_not_found);
    std::string text = dos_spelling(host.substr(1));
    if (!text.empty() && text.back() == '\\') text.pop_back();
    return {text};
}

HostName host_name(std::string_view qualified) {
    HostName result;
    if (qualified.size() < 3 || qualified[1] != ':' || qualified[0] != 'A' + host_drive - 1 ||
        !is_separator(qualified[2])) {
        result.fault = Fault::no_such_unit; // other drives and network names
        return result;
    }
    std::string_view rest = qualified.substr(3);

    // Names below the current directory start from the host's own spelling of it, so that two
    // host directories differing only in case are never confused.
    std::string path = "/";
    const auto current = dos_current_directory();
    if (current.ok() && !current.value.empty() && rest.starts_with(current.value) &&
        (rest.size() == current.value.size() || is_separator(rest[current.value.size()]))) {
        path = host_current_directory();
        rest.remove_prefix(std::min(rest.size(), current.value.size() + 1));
    }

    while (true) {
        const std::size_t end = std::min(rest.find('\\'), rest.find('/'));
        const std::string_view component = rest.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (path.back() != '/') path.push_back('/');
        if (last) {
            if (is_dos_device(component, "NUL")) {
                result.kind = HostName::Kind::null_device;
            } else if (is_dos_device(component, "CON")) {
                result.kind = HostName::Kind::console;
            } else if (!component.empty()) {
                const std::string found = find_entry(path, component, result.fault);
                path += found.empty() ? std::string(component) : found;
            }
            result.path = path;
            return result;
        }
        const std::string found =
            component.empty() ? std::string() : find_entry(path, component, result.fault);
        if (found.empty()) {
            if (result.fault == Fault::none) result.fault = Fault::path_not_found;
            return result;
        }
        path += found;
        rest.remove_prefix(end + 1);
    }
}

} // namespace platform
