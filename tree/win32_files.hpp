// The Windows side of gb2utf8-tree: paths held in UTF-8 and turned wide at each call, every file
// and folder of a tree opened relative to the handle of the folder that holds it (NtCreateFile
// with a root folder) and never through a link or junction: such a name is opened itself, seen
// to be a reparse point, and refused.
//
// A folder's handle travels as an int (Folder::handle()): Windows keeps handles to 32
// significant bits. A file's travels as a C run-time descriptor, in binary mode.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tree/folder.hpp"

namespace tree::win32 {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
// The system's words for an error code.
std::string reason(DWORD error);
// A FileError whose reason is a Windows error code.
FileError failure(const std::string& path, const std::string& what, DWORD error);

HANDLE folder_handle(int value);
int folder_value(HANDLE handle);

inline constexpr NTSTATUS name_not_found = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS not_a_directory = static_cast<NTSTATUS>(0xC0000103);
inline constexpr NTSTATUS is_a_directory = static_cast<NTSTATUS>(0xC00000BA);

struct Opened {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = 0;
    bool ok() const { return status >= 0; }
    DWORD error() const;
};

inline constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `name` in `folder`, a link or junction there opened itself (not followed).
Opened open_in(HANDLE folder, const std::string& name, ACCESS_MASK access, ULONG disposition,
               ULONG options, ULONG share = share_all);

inline constexpr ACCESS_MASK folder_access =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const Identity&) const = default;
};

struct Facts {
    Identity identity;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    bool link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};
bool facts_of(HANDLE handle, Facts& facts);

// Gives the open `file` the name `to` in `folder`, by its handle; false with the error in
// `error`.
bool rename_by_handle(HANDLE file, HANDLE folder, const std::string& to, bool replace,
                      DWORD& error);

// A folder named on the command line, opened by its path (a link followed, this once).
HANDLE open_folder_path(const std::wstring& path);
// `path` as an absolute path of the \\?\ form, which no MAX_PATH limits.
std::wstring full_path(const std::string& path);

} // namespace tree::win32
