// Reading: the buffer refill behind the byte reader, Read bytes and Read line into cell.
#include "runtime/runtime.hpp"

namespace runtime {

// A file open for output raises bad_file_mode here, while the read calls below pass input_past_end
// for the same case.
OpenFileRecord& Runtime::input_file(int file_number) {
    OpenFileRecord& record = input_record(file_number, error::bad_file_mode);
    if (record.device == platform::NamedDevice::keyboard) raise_error(error::illegal_function_call);
    return record;
}

// Call only once read_position has reached valid_count, since the new block overwrites the buffer
// from its start. At the end, clearing not_at_end makes later peeks return -1 without another
// read.
bool Runtime::refill(OpenFileRecord& record) {
    const auto result = services_.read(record.handle, {record.buffer, record.capacity});
    if (!result.ok()) raise_read_failure(record, result);
    if (result.value == 0) {
        record.not_at_end = false;
        return false;
    }
    record.valid_count = static_cast<std::uint16_t>(result.value);
    record.read_position = 0;
    return true;
}

void Runtime::raise_read_failure(const OpenFileRecord& record,
                                 const platform::Result<std::size_t>& result) {
    raise_refused_transfer(result.fault, result.extended, record.is_device());
}

// A count of 0 gives an empty string even at the end of the input. Bytes taken before a failure
// stay consumed.
std::string Runtime::read_bytes(int count, int file_number) {
    OpenFileRecord& record = input_record(file_number, error::input_past_end);
    if (count < 0) raise_error(error::illegal_function_call);
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        const int byte = take_byte(record);
        if (byte < 0) raise_error(error::input_past_end);
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

void Runtime::read_line_into_cell(int file_number, std::uint8_t* cell, std::size_t width) {
    OpenFileRecord& record = input_record(file_number, error::input_past_end);
    int byte = take_byte(record);
    if (byte < 0) raise_error(error::input_past_end);

    // Only the first `width` bytes are kept; the rest are counted against the longest line.
    std::size_t length = 0;
    const auto append = [&](int b) {
        // Byte 32767 of a line raises the error, though the cell already holds the line's start.
        if (length == longest_line) raise_error(error::illegal_function_call);
        if (length < width) cell[length] = static_cast<std::uint8_t>(b);
        ++length;
    };
    bool after_line_feed = false;
    bool ended_by_return = false;
    for (; byte >= 0; byte = take_byte(record)) {
        // Zero bytes are dropped but still separate: 0A 0D keeps the return as data, while 0A 00
        // 0D ends the line.
        if (byte == 0x00) {
            after_line_feed = false;
        } else if (byte == 0x0D && !after_line_feed) {
            ended_by_return = true;
            break;
        } else {
            append(byte);
            after_line_feed = byte == 0x0A;
        }
    }
    if (ended_by_return && !record.device) {
        const int next = take_byte(record);
        // Puts back a byte that isn't the line feed of the pair. take_byte has just advanced the
        // position, even after a refill, so it is at least 1.
        if (next >= 0 && next != 0x0A) --record.read_position;
    }
    for (std::size_t i = length; i < width; ++i) cell[i] = ' ';
}

} // namespace runtime
