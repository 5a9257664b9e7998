/*
 * Starts the program through tree::run and supplies the Linux calls behind its host functions: CPU
 * count, terminal check, renaming, and opening or finding the files it needs.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "tree/host.hpp"
#include "tree/table_file.hpp"

int main(int argc, char** argv) {
    return tree::run(argc, argv);
}

namespace tree {

namespace fs = std::filesystem;

unsigned available_cpus() {
    cpu_set_t set;
    // Counts the CPUs this process may run on: bound to 2 of 8, it gives 2. The fallback may
    // report 0, hence the floor of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool rename_in_folder(int folder, const std::string& name, const std::string& new_name,
                      FileError& error) {
    // RENAME_NOREPLACE makes an existing new_name an error instead of overwriting it; only
    // error.number is set then.
    if (::renameat2(folder, name.c_str(), folder, new_name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    error.number = errno;
    return false;
}

int open_table(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::FILE* open_report(const std::string& path) {
    return std::fopen(path.c_str(), "w");
}

std::optional<std::string> table_path(const std::string& given, Console& console) {
    // A path given by the user is not checked here.
    if (!given.empty()) return given;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two levels up from the program: /usr/bin/gb2utf8-tree leads to
        // /usr/share/gb2utf8/AllChar.txt.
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

} // namespace tree
