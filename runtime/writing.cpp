// Writing: output statements into the 512-byte buffer, and writing the buffer out.
#include "runtime/runtime.hpp"

namespace runtime {

OpenFileRecord& Runtime::output_file(int file_number) {
    OpenFileRecord* record = file_number > 0 && file_number <= 255 ? find(file_number) : nullptr;
    if (record == nullptr) raise_error(error::bad_file_number);
    if (record->mode == Mode::input) raise_error(error::bad_file_mode);
    return *record;
}

void Runtime::write_bytes_slow(OpenFileRecord& record, Bytes item) {
    if (record.character_device) {
        write_to_device(record, item);
        return;
    }
    while (!item.empty()) {
        if (record.fill_count == disk_buffer_size) {
            write_out(record, false);
            if (item.size() >= disk_buffer_size) {
                host_write(record, item, false);
                return;
            }
        }
        const std::size_t room = std::size_t{disk_buffer_size} - record.fill_count;
        const std::size_t part = std::min(room, item.size());
        std::memcpy(record.buffer + record.fill_count, item.data(), part);
        record.fill_count = static_cast<std::uint16_t>(record.fill_count + part);
        item = item.subspan(part);
    }
}

// A character device holds one byte, written when the next one needs the room; 0x1A never
// reaches it.
void Runtime::write_to_device(OpenFileRecord& record, Bytes item) {
    for (const std::uint8_t byte : item) {
        if (byte == 0x1A) continue;
        if (record.fill_count == record.capacity) write_out(record, false);
        record.buffer[record.fill_count++] = byte;
    }
}

void Runtime::write_out(OpenFileRecord& record, bool closing) {
    // The bytes are taken before the cut: after a cut the host refused, none may land on the
    // old content.
    const std::uint16_t count = record.fill_count;
    record.fill_count = 0;
    // The old content goes just before the first converted bytes; a run that ends on an error
    // before it converted any leaves the old file whole.
    if (record.emptying_pending && (count != 0 || outcome_ != Outcome::error)) {
        record.emptying_pending = false;
        host_write(record, {}, closing);
    }
    if (count != 0) host_write(record, {record.buffer, count}, closing);
}

void Runtime::host_write(OpenFileRecord& record, Bytes bytes, bool closing) {
    const bool device = record.is_device();
    const auto written = services_.write(record.handle, bytes);
    if (!written.ok()) {
        // The bytes of this write are lost; the file stays open unless it was being closed, or
        // unless bytes written before came out short, which closes it as a short write does.
        const platform::Fault fault = written.fault;
        const std::uint8_t extended = written.extended;
        if (closing || fault == platform::Fault::short_write) discard_record(record);
        raise_refused_transfer(fault, extended, device);
    }
    if (written.value >= bytes.size()) return;
    if (device && record.console_output && written.value + 1 == bytes.size()) return;
    // Short: the disk is full. What was accepted stays; the file is closed at once.
    discard_record(record);
    raise_error(device ? error::device_io_error : error::disk_full);
}

} // namespace runtime
