// The table of open files: Open with name qualification, and Close.
#include <array>
#include <new>

#include "platform/short_names.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

using platform::Fault;

namespace {

using platform::NamedDevice;

// Keeps the numbered files a program has open as a linked list of records headed by open_files_.
// Opening checks the arguments, then takes the name as a device word or qualifies it to a full
// path, fills a record on the stack, and copies it to allocated memory and links it once the
// handle is open and locked. Closing goes the other way: pending output is written, the handle
// closed, the record unlinked and released. Errors leave by a throw, so a step that already holds
// a handle or memory has to give it back before raising.
struct DeviceWord {
    std::string_view word;
    std::optional<NamedDevice> device; // none: PIPE:, which is refused
    // The defaults describe an output-only device, so only KYBD and the two COM entries spell
    // these flags out.
    bool takes_input = false;
    bool takes_output = true;
};

// In the order in which they are compared.
constexpr std::array<DeviceWord, 9> device_words{{
    {"KYBD", NamedDevice::keyboard, true, false},
    {"SCRN", NamedDevice::screen},
    {"CONS", NamedDevice::console},
    {"COM1", NamedDevice::com1, true},
    {"COM2", NamedDevice::com2, true},
    {"LPT1", NamedDevice::lpt1},
    {"LPT2", NamedDevice::lpt2},
    {"LPT3", NamedDevice::lpt3},
    {"PIPE", std::nullopt},
}};

// Matches on the first five characters alone: "com1:9600" finds COM1, while "COM1" and "COM10:"
// find nothing and go on to be qualified as disk names. The result points into the constant table,
// so nobody owns it.
const DeviceWord* device_word(std::string_view name) {
    if (name.size() < 5 || name[4] != ':') return nullptr;
    for (const DeviceWord& candidate : device_words) {
        bool same = true;
        // Only the typed name is folded, so a table word must be in capitals and exactly four
        // characters long.
        for (std::size_t i = 0; i < 4; ++i)
            same = same && platform::upper_case(static_cast<std::uint8_t>(name[i])) ==
                               static_cast<std::uint8_t>(candidate.word[i]);
        if (same) return &candidate;
    }
    return nullptr;
}

using platform::is_separator;

// Errors of an open that failed, common to both modes; `otherwise` covers every other code.
[[noreturn]] void raise_open_failure(Fault fault, std::uint8_t extended, ErrorNumber otherwise) {
    // Device failures are sorted out first, so `otherwise` never hides one.
    if (const auto device_error = device_failure_error(fault)) raise_error(*device_error);
    switch (fault) {
    case Fault::path_not_found: raise_error(error::path_not_found);
    case Fault::too_many_open_files: raise_error(error::too_many_files);
    case Fault::access_denied:
        raise_error(held_by_another(extended) ? error::permission_denied
                                              : error::path_file_access_error);
    default: raise_error(otherwise);
    }
}

} // namespace

std::string Runtime::qualify(std::string_view name) {
    return qualify_name(name).name;
}

QualifiedName Runtime::qualify_name(std::string_view name) {
    QualifiedName result;
    name = name.substr(0, name.find('\0'));
    std::string& out = result.name;
    std::string& typed = result.as_typed;
    std::size_t root = 0;
    // A trail byte is half a character: neither a separator nor a letter.
    const platform::LeadBytes lead = services_.lead_bytes();
    // Both names grow alike, separator for separator; only the qualified one has a limit.
    const auto append = [&](std::string_view text, std::string_view as_typed) {
        out.append(text);
        typed.append(as_typed);
        if (out.size() > max_qualified_name) raise_error(error::bad_file_name);
    };
    const auto append_both = [&](std::string_view text) { append(text, text); };

    // Separators are kept as typed: "/" stays "/".
    if (name.size() >= 2 && is_separator(name[0]) && name[1] == name[0]) {
        append_both(name.substr(0, 2));
        root = 2;
        name.remove_prefix(2);
    } else {
        std::uint8_t drive = 0;
        if (name.size() >= 2 && name[1] == ':') {
            drive = static_cast<std::uint8_t>(
                platform::upper_case(static_cast<std::uint8_t>(name[0])) - 64);
            name.remove_prefix(2);
        } else {
            drive = services_.current_drive();
        }
        if (drive == 0 || !services_.free_space(drive).ok()) raise_error(error::device_unavailable);
        append_both(std::string{static_cast<char>(drive + 64), ':'});
        root = 3;
        if (name.empty() || !is_separator(name.front())) {
            const auto directory = services_.current_directory(drive);
            if (!directory.ok()) raise_error(error::device_unavailable);
            append_both("\\");
            append_both(directory.value);
            if (platform::find_last_separator(out, lead) != out.size() - 1) append_both("\\");
        }
    }
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty() && is_separator(name.front())) {
        append_both(name.substr(0, 1));
        name.remove_prefix(1);
    }

    // One component at a time; `out` ends with a separator before each one.
    while (true) {
        const std::size_t end = platform::find_separator(name, lead);
        const bool last = end == std::string_view::npos;
        const std::string_view raw = name.substr(0, end);
        if (!raw.empty()) {
            const platform::ShortComponent component = platform::short_component(raw, lead);
            switch (component.kind) {
            case platform::ComponentKind::invalid: raise_error(error::bad_file_name);
            case platform::ComponentKind::current: break;
            case platform::ComponentKind::parent:
                if (out.size() <= root) raise_error(error::bad_file_name);
                for (std::string* text : {&out, &typed}) {
                    text->pop_back();
                    text->erase(platform::find_last_separator(*text, lead) + 1);
                }
                break;
            case platform::ComponentKind::name:
                if (component.wildcard && last) raise_error(error::bad_file_name);
                if (last) result.last_cuts_character = component.cuts_character;
                append(component.text, raw);
                if (!last) append_both(name.substr(end, 1));
                break;
            }
        } else if (!last) {
            append_both(name.substr(end, 1));
        }
        if (last) break;
        name.remove_prefix(end + 1);
    }
    return result;
}

void Runtime::open(std::string_view name, Mode mode, int record_length, int file_number) {
    if (file_number > 255 || file_number < 0) raise_error(error::bad_file_number);
    if (name.empty()) raise_error(error::bad_file_number);
    if (record_length != record_length_absent && record_length <= 0)
        raise_error(error::illegal_function_call);

    const DeviceWord* device = device_word(name);
    QualifiedName qualified;
    if (device == nullptr) qualified = qualify_name(name);

    if (file_number == 0) raise_error(error::bad_file_number);
    if (find(file_number) != nullptr) raise_error(error::file_already_open);

    if (device == nullptr &&
        is_open_against(qualified.name, services_.identity(qualified.as_typed), mode))
        raise_error(error::file_already_open);

    // The record is filled in here and only joins the table once the open has succeeded.
    OpenFileRecord staged;
    staged.number = static_cast<std::uint8_t>(file_number);
    staged.mode = mode;
    if (device != nullptr) {
        if (!device->device) raise_error(error::feature_removed);
        if (!(mode == Mode::input ? device->takes_input : device->takes_output))
            raise_error(error::bad_file_mode);
        staged.device = device->device;
        open_named_device(staged, mode);
    } else {
        staged.qualified_length = static_cast<std::uint8_t>(qualified.name.size());
        std::memcpy(staged.qualified, qualified.name.data(), qualified.name.size());
        open_disk(staged, mode, qualified);
    }

    void* memory = services_.allocate(sizeof(OpenFileRecord));
    if (memory == nullptr) {
        // The close's outcome is not looked at: the missing memory is the error raised.
        (void)services_.close(staged.handle);
        raise_error(error::out_of_memory);
    }
    auto* record = new (memory) OpenFileRecord(staged);

    if (!record->device) {
        const auto info = services_.device_info(record->handle);
        if (info.ok() && info.value.character_device) {
            if (!services_.set_raw(record->handle).ok()) {
                // The close's outcome is not looked at: the refusal to switch is the error raised.
                (void)services_.close(record->handle);
                services_.release(record);
                raise_error(error::device_io_error);
            }
            record->character_device = true;
            record->console_output = info.value.console_output;
            record->capacity = 1;
            record->emptying_pending = false;
        }
    }
    link(record);
}

bool Runtime::is_open_against(std::string_view qualified, const platform::FileIdentity& identity,
                              Mode mode) const {
    for (const OpenFileRecord* r = open_files_; r != nullptr; r = r->next) {
        if (r->mode == Mode::input && mode == Mode::input) continue;
        // A named device has no qualified name, only the identity of the file behind it.
        if ((!r->device && r->qualified_name() == qualified) ||
            (identity.known && r->identity.known && r->identity == identity))
            return true;
    }
    return false;
}

void Runtime::open_disk(OpenFileRecord& record, Mode mode, const QualifiedName& qualified) {
    const std::string_view name = qualified.as_typed;
    platform::Handle handle = -1;
    if (mode == Mode::input) {
        const auto opened = services_.open(name, platform::Access::read);
        if (!opened.ok()) raise_open_failure(opened.fault, opened.extended, error::file_not_found);
        handle = opened.value;
    } else {
        handle = open_for_output(name, qualified.last_cuts_character);
        record.emptying_pending = true;
    }

    // What was opened is checked, not only what the name reached before: another program may
    // have put another file under the name meanwhile (a link to the input, say).
    const platform::FileIdentity identity = services_.identity(handle);
    if (is_open_against({}, identity, mode)) {
        // The close's outcome is not looked at: the open against it is the error raised.
        (void)services_.close(handle);
        raise_error(error::file_already_open);
    }
    // One writer at a time, and no writer beside a reader, as the default sharing gives.
    const auto locked = services_.lock(handle, mode == Mode::input ? platform::Access::read
                                                                   : platform::Access::write);
    if (!locked.ok()) {
        // The close's outcome is not looked at: the refused lock is the error raised.
        (void)services_.close(handle);
        raise_open_failure(locked.fault, locked.extended, error::path_file_access_error);
    }
    record.handle = handle;
    record.identity = identity;
}

platform::Handle Runtime::open_for_output(std::string_view name, bool last_cuts_character) {
    // A new file is created exclusively and written through the handle its creation gave.
    // Where another program makes and removes the name meanwhile, the open is tried again,
    // a few times; a name that keeps changing is taken for a file in use.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto opened = services_.open(name, platform::Access::write);
        if (opened.ok()) return opened.value;
        if (opened.fault != Fault::file_not_found)
            raise_open_failure(opened.fault, opened.extended, error::too_many_files);
        // A new entry never gets a name with a character cut in two. An existing one was
        // found by its own spelling above and is no concern here.
        if (last_cuts_character) raise_error(error::bad_file_name);
        const auto created = services_.create(name);
        if (created.ok()) return created.value;
        if (created.fault == Fault::file_exists) continue;
        if (const auto device_error = device_failure_error(created.fault))
            raise_error(*device_error);
        // A refused creation gives 67 when the extended code is zero or tells of no directory
        // entry, and 75 when access was denied for another reason.
        const bool no_entry =
            created.extended == platform::no_directory_entry || created.extended == 0;
        raise_error(created.fault == Fault::access_denied && !no_entry
                        ? error::path_file_access_error
                        : error::too_many_files);
    }
    raise_error(error::file_already_open);
}

void Runtime::open_named_device(OpenFileRecord& record, Mode mode) {
    const auto opened = services_.open_device(
        *record.device, mode == Mode::input ? platform::Access::read : platform::Access::write);
    if (!opened.ok())
        raise_error(device_failure_error(opened.fault).value_or(error::device_unavailable));
    // The screen and the console write to standard output, which may be a file the run has
    // open: it is refused there as under its own name, before any byte is written.
    const platform::FileIdentity identity = services_.identity(opened.value);
    if (is_open_against({}, identity, mode)) {
        // The close's outcome is not looked at: the open against it is the error raised.
        (void)services_.close(opened.value);
        raise_error(error::file_already_open);
    }
    record.handle = opened.value;
    record.identity = identity;
    record.capacity = mode == Mode::input ? 1 : disk_buffer_size;
}

void Runtime::link(OpenFileRecord* record) {
    // Walking the links and not the records makes an empty table no special case. Records stay in
    // the order of opening, which is also the order in which close_all takes them.
    OpenFileRecord** tail = &open_files_;
    while (*tail != nullptr) tail = &(*tail)->next;
    record->next = nullptr;
    *tail = record;
}

void Runtime::unlink(OpenFileRecord* record) {
    for (OpenFileRecord** at = &open_files_; *at != nullptr; at = &(*at)->next) {
        if (*at == record) {
            *at = record->next;
            break;
        }
    }
    // Cleared before the release, or selected_ would point at freed memory.
    if (selected_ == record) selected_ = nullptr;
    record->~OpenFileRecord();
    services_.release(record);
}

void Runtime::discard_record(OpenFileRecord& record) {
    // The close's outcome is not looked at: the error being raised is what ends it.
    (void)services_.close(record.handle);
    unlink(&record);
}

void Runtime::close(std::initializer_list<int> file_numbers) {
    if (file_numbers.size() == 0) {
        close_all();
        return;
    }
    // Numbers that are not open are passed over, so naming one twice does no harm. If a close
    // raises, the numbers after it stay open.
    for (int number : file_numbers)
        if (OpenFileRecord* record = find(number)) close_record(*record);
}

void Runtime::close_all() {
    while (open_files_ != nullptr) close_record(*open_files_);
}

void Runtime::close_record(OpenFileRecord& record) {
    if (record.mode == Mode::output) write_out(record, true);
    // Read ahead of unlink, which destroys the record; `record` must not be touched after that
    // call. A refused close is raised last, so the table no longer holds the record by then.
    const bool character_device = record.is_device();
    const auto closed = services_.close(record.handle);
    unlink(&record);
    if (!closed.ok()) raise_refused_transfer(closed.fault, closed.extended, character_device);
}

Runtime::~Runtime() {
    // Only a run that was cut short (in tests) leaves records behind.
    while (open_files_ != nullptr) {
        OpenFileRecord* record = open_files_;
        open_files_ = record->next;
        // The close's outcome is not looked at: a run cut short has nothing to report.
        (void)services_.close(record->handle);
        record->~OpenFileRecord();
        services_.release(record);
    }
}

} // namespace runtime
