/*
 * Carries the tree's file work over to Windows calls: text goes from UTF-8 to UTF-16 on the way in
 * and back on the way out, and error codes become words for messages. Folders from the command
 * line are opened by path, and names below them relative to a folder's handle. Opening follows no
 * link in that second case, so a caller has to read the facts of the new handle before relying on
 * what it opened. Handles returned here belong to the caller. A failed opening by path leaves its
 * error in GetLastError(), while one by handle carries it in the returned status.
 */
#include "tree/win32_files.hpp"

namespace tree::win32 {

std::wstring wide(std::string_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length, nullptr, nullptr);
    return result;
}

// Windows allocates the text, which is copied and then freed with LocalFree. Its final full stop
// and line break are cut so that the words fit inside a longer message; a code without a text
// gives, for example, "error 12345".
std::string reason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "error " + std::to_string(error);
    std::wstring words(text, length);
    ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L'.' || words.back() == L' '))
        words.pop_back();
    return narrow(words);
}

FileError failure(const std::string& path, const std::string& what, DWORD error) {
    // The number stays 0 because it is for C run-time errors: message_of() would otherwise add a
    // second reason.
    return FileError{path, what + ": " + reason(error), 0};
}

// Widening through a signed type restores the upper half of the handle, so -1 becomes
// INVALID_HANDLE_VALUE again.
HANDLE folder_handle(int value) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

int folder_value(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

DWORD Opened::error() const {
    return ::RtlNtStatusToDosError(status);
}

Opened open_in(HANDLE folder, const std::string& name, ACCESS_MASK access, ULONG disposition,
               ULONG options, ULONG share) {
    std::wstring wide_name = wide(name);
    UNICODE_STRING object_name;
    object_name.Buffer = wide_name.data();
    // Counted in bytes and without a terminator: a.txt gives 10.
    object_name.Length = static_cast<USHORT>(wide_name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder;
    attributes.ObjectName = &object_name;
    // Names match as they do elsewhere on Windows, so A.TXT finds a.txt.
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    Opened opened;
    HANDLE handle = nullptr;
    // Synchronous use of the handle requires both SYNCHRONIZE and the non-alert option, so they
    // are added whatever the caller asks for.
    opened.status = ::NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
        disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (opened.ok()) opened.handle = handle;
    return opened;
}

bool facts_of(HANDLE handle, Facts& facts) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) return false;
    facts.identity.volume = information.dwVolumeSerialNumber;
    // The two halves make one 64-bit number: high 1 and low 2 give 4294967298. The index
    // identifies a file only together with its volume.
    facts.identity.index =
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    facts.attributes = information.dwFileAttributes;
    facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    return true;
}

bool rename_by_handle(HANDLE file, HANDLE folder, const std::string& to, bool replace,
                      DWORD& error) {
    const std::wstring name = wide(to);
    constexpr std::size_t longest_name = 255; // UTF-16 units, the most a name holds on NTFS
    // Must come before the copy below, which writes into a buffer of fixed size.
    if (name.size() > longest_name) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    // The structure ends in an array of one character, so the room for the name follows it in the
    // same block, aligned for the structure.
    alignas(FILE_RENAME_INFO)
        std::uint8_t memory[sizeof(FILE_RENAME_INFO) + longest_name * sizeof(wchar_t)]{};
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(memory);
    information->ReplaceIfExists = replace ? TRUE : FALSE;
    information->RootDirectory = folder;
    information->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    name.copy(information->FileName, name.size());
    // NtSetInformationFile: SetFileInformationByHandle may take the name for a path of the
    // current folder rather than of `folder`.
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(
        file, &io, information, static_cast<ULONG>(sizeof memory), FileRenameInformation);
    if (status >= 0) return true;
    error = ::RtlNtStatusToDosError(status);
    return false;
}

// The backup flag lets CreateFileW open a folder, but a plain file opens as well, so callers check
// facts.folder().
HANDLE open_folder_path(const std::wstring& path) {
    return ::CreateFileW(path.c_str(), folder_access, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring full_path(const std::string& path) {
    std::wstring given = wide(path);
    for (wchar_t& c : given)
        if (c == L'/') c = L'\\';
    if (given.starts_with(L"\\\\?\\")) return given;
    // This first call counts the terminator and the second does not: for C:\a they return 5 and 4,
    // hence the resize.
    const DWORD length = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(given.c_str(), length, full.data(), nullptr);
    full.resize(written);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

} // namespace tree::win32
