#include "platform/buffers.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {

bool BufferPool::take(Buffer& buffer, std::size_t first, std::size_t full) {
    if (spare_ != nullptr && spare_capacity_ >= first && full % spare_capacity_ == 0) {
        buffer.data = std::exchange(spare_, nullptr);
        buffer.capacity = spare_capacity_;
        return true;
    }
    buffer.data = static_cast<std::uint8_t*>(std::malloc(first + window_margin));
    if (buffer.data == nullptr) return false;
    buffer.capacity = first;
    return true;
}

void BufferPool::give_back(Buffer& buffer) {
    std::uint8_t* data = std::exchange(buffer.data, nullptr);
    if (data == nullptr) return;
    if (spare_ != nullptr && spare_capacity_ >= buffer.capacity) {
        std::free(data);
        return;
    }
    std::free(spare_);
    spare_ = data;
    spare_capacity_ = buffer.capacity;
}

namespace {

// A buffer of `full` bytes for a handle that has passed as many bytes through the one it has,
// or that is asked for more than that holds, with the bytes from `keep` to `keep_end` moved to
// its start. Without the memory, the handle goes on with the buffer it has. Gives whether it
// moved them.
bool grow(Buffer& buffer, std::size_t full, std::size_t asked, std::size_t keep,
          std::size_t keep_end) {
    if (buffer.capacity >= full || (buffer.passed < full && asked <= buffer.capacity)) return false;
    auto* larger = static_cast<std::uint8_t*>(std::malloc(full + window_margin));
    if (larger == nullptr) return false;
    std::memcpy(larger, buffer.data + keep, keep_end - keep);
    std::free(buffer.data);
    buffer.data = larger;
    buffer.capacity = full;
    return true;
}

void grow_keeping_unread(Buffer& buffer, ReadAhead& input, std::size_t full, std::size_t asked) {
    if (!grow(buffer, full, asked, input.next, input.end)) return;
    input.end = input.unread();
    input.next = 0;
}

// Bytes that reached the disk are no longer free.
void count_down(GatheredOutput& output, std::size_t written) {
    output.vouched -= std::min<std::uint64_t>(output.vouched, written);
}

} // namespace

void BufferedServices::settle_windows() {
    if (writing_.handle >= 0) {
        const Buffers held = buffers_of(writing_.handle);
        assert(held.output != nullptr && writing_.next >= held.buffer->data + held.output->held &&
               writing_.next <= held.buffer->data + held.output->room &&
               "W3: the write room moved past its handle's buffer");
        held.output->held = static_cast<std::size_t>(writing_.next - held.buffer->data);
    }
    if (reading_.handle >= 0) {
        const Buffers read = buffers_of(reading_.handle);
        assert(read.input != nullptr && reading_.next >= read.buffer->data + read.input->next &&
               reading_.next <= read.buffer->data + read.input->end &&
               "R3: the read window moved past its handle's buffer");
        read.input->next = static_cast<std::size_t>(reading_.next - read.buffer->data);
    }
    windows_settled();
}

Result<std::size_t> BufferedServices::serve_read(Handle handle, std::span<std::uint8_t> into) {
    settle_windows();
    const Buffers buffers = buffers_of(handle);
    if (buffers.input == nullptr || buffers.input->kind == ReadAhead::Kind::none || into.empty())
        return host_read(handle, into);
    if (reading_.handle == handle) reading_ = {}; // set again below from what is left
    const ReadAheadOutcome read = read_ahead(handle, buffers, into);
    if (read.buffered) {
        std::uint8_t* data = buffers.buffer->data;
        reading_ = Window{handle, data + buffers.input->next, data + buffers.input->end};
    }
    return read.got;
}

BufferedServices::ReadAheadOutcome BufferedServices::read_ahead(Handle handle, Buffers buffers,
                                                                std::span<std::uint8_t> into) {
    Buffer& buffer = *buffers.buffer;
    ReadAhead& input = *buffers.input;
    if (buffer.data == nullptr && !pool_.take(buffer, std::max(first_read_ahead, into.size()),
                                              std::max(read_ahead_size, into.size()))) {
        input.kind = ReadAhead::Kind::none;
        return {host_read(handle, into)};
    }
    if (input.kind == ReadAhead::Kind::exact) {
        if (input.unread() < into.size()) {
            grow_keeping_unread(buffer, input, std::max(read_ahead_size, into.size()), into.size());
            std::uint8_t* data = buffer.data;
            // Keep what is left and fill up behind it, so no request comes back short early.
            std::memmove(data, data + input.next, input.unread());
            input.end -= input.next;
            input.next = 0;
            while (input.end < into.size()) {
                if (std::exchange(input.at_end, false)) break;
                const auto got =
                    input.refused.ok()
                        ? host_read(handle, {data + input.end, buffer.capacity - input.end})
                        : std::exchange(input.refused, {});
                if (!got.ok()) {
                    if (input.end == 0) return {got};
                    input.refused = got; // deliver what came first
                    break;
                }
                if (got.value == 0) {
                    input.at_end = input.end != 0;
                    break;
                }
                input.end += got.value;
                buffer.passed += got.value;
            }
        }
    } else if (input.unread() == 0) {
        // One host read, of whatever the device or pipe has: what a read of one byte waits
        // for, and no longer.
        input.next = input.end = 0;
        grow_keeping_unread(buffer, input, read_ahead_size, 0);
        const auto got = host_read(handle, {buffer.data, buffer.capacity});
        if (!got.ok() || got.value == 0) return {got};
        input.end = got.value;
        buffer.passed += got.value;
    }
    const std::size_t count = std::min(into.size(), input.unread());
    std::memcpy(into.data(), buffer.data + input.next, count);
    input.next += count;
    return {{count}, true};
}

bool BufferedServices::start_gathering(Handle handle, Buffers buffers) {
    Buffer& buffer = *buffers.buffer;
    GatheredOutput& output = *buffers.output;
    if (output.kind == GatheredOutput::Kind::none) return false;
    const std::size_t size =
        output.kind == GatheredOutput::Kind::vouched ? file_gathering : stream_gathering;
    if (buffer.data == nullptr && !pool_.take(buffer, first_gathering, size)) {
        output.kind = GatheredOutput::Kind::none; // without the memory, every write goes straight
        return false;
    }
    grow(buffer, size, 0, 0, output.held);
    if (output.kind == GatheredOutput::Kind::plain) {
        output.room = buffer.capacity;
        return true;
    }
    // Asking for the free space can cost the host a walk through its folders: it is asked
    // once, and again only when what it vouched for, counted down, is less than a buffer.
    if (!output.asked || output.vouched < buffer.capacity) {
        const std::optional<std::uint64_t> free = host_free_space(handle);
        if (!free) {
            // A disk that tells no free space is never vouched for.
            output.kind = GatheredOutput::Kind::none;
            return false;
        }
        output.asked = true;
        output.vouched = *free > free_space_margin ? *free - free_space_margin : 0;
    }
    std::uint64_t room = std::min<std::uint64_t>(buffer.capacity, output.vouched);
    if (const std::optional<std::uint64_t> limit = host_size_room(handle))
        room = std::min(room, *limit);
    output.room = static_cast<std::size_t>(room);
    return output.room != 0;
}

Result<std::size_t> BufferedServices::write_out(Handle handle, Buffers buffers) {
    if (writing_.handle == handle) writing_ = {}; // its bytes are the ones held
    Buffer& buffer = *buffers.buffer;
    GatheredOutput& output = *buffers.output;
    write_out_begins(handle, output);
    HostWrite done = host_write(handle, {buffer.data, output.held});
    std::size_t written = done.written;
    // A disk that refuses a whole write for lack of room may still take some blocks of it:
    // as many as writes of one block each would have left in the file.
    while (written < output.held && done.no_room) {
        const std::size_t piece = std::min(held_block, output.held - written);
        done = host_write(handle, {buffer.data + written, piece});
        written += done.written;
        if (done.written < piece) break;
    }
    const bool complete = written == output.held;
    buffer.passed += written;
    count_down(output, written);
    output.held = 0;
    write_out_ends(handle, output);
    if (complete) return {0};
    if (done.no_room || done.fault == Fault::none) return failure<std::size_t>(Fault::short_write);
    return failure<std::size_t>(done.fault, done.extended);
}

Result<std::size_t> BufferedServices::serve_write(Handle handle,
                                                  std::span<const std::uint8_t> bytes) {
    settle_windows();
    const Buffers buffers = buffers_of(handle);
    if (buffers.output != nullptr) {
        GatheredOutput& output = *buffers.output;
        if (writing_.handle == handle) writing_ = {};
        if (output.refused != Fault::none) {
            const Fault fault = std::exchange(output.refused, Fault::none);
            return failure<std::size_t>(fault, output.refused_extended);
        }
        if (output.holds()) {
            const auto written = write_out(handle, buffers);
            if (!written.ok()) return written;
        }
        // The old content goes before the first new byte lands, so whatever ends the run
        // leaves the old file whole or a beginning of the new output.
        const bool cut = bytes.empty();
        if (cut) {
            const HostWrite done = host_write(handle, {});
            if (done.fault != Fault::none) return failure<std::size_t>(done.fault, done.extended);
        }
        if (start_gathering(handle, buffers) && bytes.size() <= output.room) {
            // Bytes held for another handle go out first, so that two handles of one stream
            // keep their order.
            if (writing_.handle >= 0) write_out_before_console(writing_.handle);
            std::uint8_t* data = buffers.buffer->data;
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            output.held = bytes.size();
            writing_ = Window{handle, data + output.held, data + output.room};
            return {bytes.size()};
        }
        if (cut) return {0};
    }
    const HostWrite done = host_write(handle, bytes);
    if (buffers.output != nullptr) count_down(*buffers.output, done.written);
    if (bytes.empty()) {
        if (done.fault != Fault::none) return failure<std::size_t>(done.fault, done.extended);
        return {0};
    }
    if (done.written != 0 || (done.fault == Fault::none && !done.no_room)) return {done.written};
    if (done.no_room) {
        // Converted text the console's file had no room for is a failed transfer, not the
        // console's one byte short.
        if (buffers.console_output) return failure<std::size_t>(Fault::short_write);
        return {0};
    }
    return failure<std::size_t>(done.fault, done.extended);
}

void BufferedServices::write_out_before_console(Handle handle) {
    settle_windows();
    const Buffers buffers = buffers_of(handle);
    if (buffers.output == nullptr || !buffers.output->holds()) return;
    const auto written = write_out(handle, buffers);
    if (!written.ok()) {
        buffers.output->refused = written.fault;
        buffers.output->refused_extended = written.extended;
    }
}

Result<Done> BufferedServices::close_buffers(Handle handle) {
    settle_windows();
    const Buffers buffers = buffers_of(handle);
    if (writing_.handle == handle) writing_ = {};
    if (reading_.handle == handle) reading_ = {};
    Result<Done> outcome;
    if (buffers.buffer == nullptr) return outcome;
    if (buffers.output != nullptr && buffers.output->refused != Fault::none) {
        outcome = failure<Done>(buffers.output->refused, buffers.output->refused_extended);
    } else if (buffers.output != nullptr && buffers.output->holds()) {
        const auto written = write_out(handle, buffers);
        if (!written.ok()) outcome = failure<Done>(written.fault, written.extended);
    }
    // What was read ahead and not taken goes back, where the input can go back.
    if (buffers.input != nullptr && buffers.input->kind != ReadAhead::Kind::none &&
        buffers.input->unread() != 0)
        host_seek_back(handle, buffers.input->unread());
    pool_.give_back(*buffers.buffer);
    return outcome;
}

} // namespace platform
