#include "runtime/errors.hpp"

#include <cstdlib>
#include <exception>

namespace runtime {

namespace {

// An exception object of the size of every object thrown, held but never thrown: giving it
// back frees a block of just the size that the next throw asks for.
std::exception_ptr set_aside;

// Taking the exception object ends the program when no memory can be had, so it is taken only
// from memory that was free a moment before: a block this large, once given back, serves any
// request of the thrown object's size.
constexpr std::size_t probe_size = 2048;

} // namespace

bool set_aside_for_unwinding() {
    if (set_aside) return true;
    // Through a volatile, so that the compiler keeps the allocation: asking is the point.
    void* volatile probe = std::malloc(probe_size);
    if (probe == nullptr) return false;
    std::free(probe);
    set_aside = std::make_exception_ptr(RunTimeError{0});
    return true;
}

void give_back_for_unwinding() {
    set_aside = nullptr;
}

std::string_view message_of(ErrorNumber number) {
    switch (number) {
    case error::illegal_function_call: return "Illegal function call";
    case error::out_of_memory: return "Out of memory";
    case error::out_of_string_space: return "Out of string space";
    case error::device_timeout: return "Device timeout";
    case error::device_fault: return "Device fault";
    case error::out_of_paper: return "Out of paper";
    case error::bad_file_number: return "Bad file name or number";
    case error::file_not_found: return "File not found";
    case error::bad_file_mode: return "Bad file mode";
    case error::file_already_open: return "File already open";
    case error::device_io_error: return "Device I/O error";
    case error::disk_full: return "Disk full";
    case error::input_past_end: return "Input past end of file";
    case error::bad_file_name: return "Bad file name";
    case error::too_many_files: return "Too many files";
    case error::device_unavailable: return "Device unavailable";
    case error::permission_denied: return "Permission denied";
    case error::disk_not_ready: return "Disk not ready";
    case error::disk_media_error: return "Disk-media error";
    case error::path_file_access_error: return "Path/File access error";
    case error::path_not_found: return "Path not found";
    case error::feature_removed: return "Feature removed";
    default: return "Unprintable error";
    }
}

void raise_error(ErrorNumber number) {
    unwind(RunTimeError{number});
}

void raise_out_of_memory() {
    raise_error(error::out_of_memory);
}

std::optional<ErrorNumber> device_failure_error(platform::Fault fault) {
    using platform::Fault;
    switch (fault) {
    case Fault::locked:
    case Fault::write_protected: return error::permission_denied;
    case Fault::no_such_unit: return error::device_unavailable;
    case Fault::out_of_paper: return error::out_of_paper;
    case Fault::write_fault: return error::device_fault;
    case Fault::drive_not_ready: return error::disk_not_ready;
    case Fault::device_not_ready: return error::device_timeout;
    case Fault::unknown_medium: return error::disk_media_error;
    case Fault::device_failure: return error::device_io_error;
    case Fault::out_of_memory: return error::out_of_memory;
    default: return std::nullopt;
    }
}

void raise_refused_transfer(platform::Fault fault, std::uint8_t extended, bool character_device) {
    if (fault == platform::Fault::short_write)
        raise_error(character_device ? error::device_io_error : error::disk_full);
    if (const auto device_error = device_failure_error(fault)) raise_error(*device_error);
    if (character_device) raise_error(error::device_io_error);
    raise_error(held_by_another(extended) ? error::permission_denied
                                          : error::path_file_access_error);
}

} // namespace runtime
