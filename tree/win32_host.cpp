#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "tree/host.hpp"
#include "tree/table_file.hpp"
#include "tree/win32_files.hpp"

// The command line as Windows holds it, in UTF-16, handed on in UTF-8.
int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) return tree::status_failure;
    std::vector<std::string> texts;
    for (int n = 0; n < count; ++n) texts.push_back(tree::win32::narrow(arguments[n]));
    ::LocalFree(arguments);
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    return tree::run(count, argv.data());
}

namespace tree {

unsigned available_cpus() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// A console shows the messages in UTF-8, and the progress line where it takes escape sequences.
bool stderr_is_terminal() {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(error, &mode) == 0) return false;
    ::SetConsoleOutputCP(CP_UTF8);
    // A console before Windows 10 shows no escape sequences: no progress line there.
    return ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool rename_in_folder(int folder, const std::string& name, const std::string& new_name,
                      FileError& error) {
    const win32::Opened opened =
        win32::open_in(win32::folder_handle(folder), name, DELETE, FILE_OPEN, 0);
    DWORD code = 0;
    if (!opened.ok()) {
        code = opened.error();
    } else {
        const bool renamed = win32::rename_by_handle(opened.handle, win32::folder_handle(folder),
                                                     new_name, false, code);
        ::CloseHandle(opened.handle);
        if (renamed) return true;
    }
    error.what += ": " + win32::reason(code);
    return false;
}

int open_table(const std::string& path) {
    const HANDLE file = ::CreateFileW(win32::full_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                : error == ERROR_ACCESS_DENIED                                 ? EACCES
                                                                               : EIO;
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) ::CloseHandle(file);
    return fd;
}

// The C library's narrow names are in the ANSI code page, not UTF-8.
std::FILE* open_report(const std::string& path) {
    return ::_wfopen(win32::wide(path).c_str(), L"w");
}

namespace {

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

// The table given, or AllChar.txt beside the program (as the .zip holds it), or in the current
// folder.
std::optional<std::string> table_path(const std::string& given, Console& console) {
    if (!given.empty()) return given;
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length < program.size()) {
            program.resize(length);
            break;
        }
        program.resize(program.size() * 2);
    }
    const std::wstring beside = program.substr(0, program.rfind(L'\\') + 1) + L"AllChar.txt";
    if (is_file(beside)) return win32::narrow(beside);
    if (is_file(L"AllChar.txt")) return "AllChar.txt";
    console.message("no character table: neither " + win32::narrow(beside) +
                    " nor .\\AllChar.txt is there (name one with --table)");
    return std::nullopt;
}

} // namespace tree
