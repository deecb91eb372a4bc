/*
 * Keeps the tables of process objects, devices and default devices behind simulated CoreAudio
 * property calls, and answers reads and writes on them. A property call first looks for another
 * owner of the object; otherwise resolve() turns object and address into a typed value, which is
 * then measured or copied into the caller's memory. World changes arrive either as actions handled
 * by apply() or through methods that take the core's lock themselves, and both end in the same
 * locked helpers. Objects, devices and streams draw their ids from one rising counter, so a number
 * names one kind of object and isn't handed out again after a removal.
 */
#include "platform/sim/audio_objects.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/core_foundation.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

namespace tandrel::platform::sim {

namespace ca = core_audio;

namespace {

// A property value before it is laid out in the caller's bytes.
struct StringValue {
    // Without text the read still succeeds, and the caller receives a null reference.
    std::optional<std::string> text;
};
using Variant =
    std::variant<std::uint32_t, std::int32_t, std::vector<std::uint32_t>, StringValue, ca::StreamDescription>;

// Gives the size the value takes in the caller's memory: three ids take 12 bytes, an empty list 0.
// A string counts as one reference, whatever its length.
std::uint32_t byte_size(const Variant& value) {
    struct {
        std::uint32_t operator()(std::uint32_t) const { return 4; }
        std::uint32_t operator()(std::int32_t) const { return 4; }
        std::uint32_t operator()(const std::vector<std::uint32_t>& ids) const {
            return static_cast<std::uint32_t>(ids.size() * 4);
        }
        std::uint32_t operator()(const StringValue&) const { return sizeof(cf::StringRef); }
        std::uint32_t operator()(const ca::StreamDescription&) const { return sizeof(ca::StreamDescription); }
    } size;
    return std::visit(size, value);
}

// Lays the value out in the caller's bytes, which have room for it.
void write(const Variant& value, void* out) {
    struct Writer {
        void* out;
        void operator()(std::uint32_t v) const { std::memcpy(out, &v, sizeof v); }
        void operator()(std::int32_t v) const { std::memcpy(out, &v, sizeof v); }
        // Lists are not written here, because a list may be cut to the caller's room, which this
        // function isn't told. get_property_data copies them itself.
        void operator()(const std::vector<std::uint32_t>&) const {}
        void operator()(const StringValue& v) const {
            // A string read is a new reference for the reader.
            cf::StringRef ref = v.text ? cf::create_string(*v.text) : nullptr;
            // Copies the reference itself, not the characters. memcpy also keeps the write valid
            // when the caller's buffer isn't aligned for a pointer.
            std::memcpy(out, &ref, sizeof ref);
        }
        void operator()(const ca::StreamDescription& v) const { std::memcpy(out, &v, sizeof v); }
    };
    std::visit(Writer{out}, value);
}

}  // namespace

// Wraps the variant so that the header can declare resolve() with a forward declaration alone.
struct AudioObjects::Value {
    Variant value;
};

AudioObjects::AudioObjects(Core& core, Processes& processes) : core_(core), processes_(processes) {
    core_.join(*this);
}

// --- the world

void AudioObjects::start_input(std::int32_t pid) { core_.act(action::StartInput{pid}); }

void AudioObjects::stop_input(std::int32_t pid) { core_.act(action::StopInput{pid}); }

// Returns 0 when no such process exists. Calling it again for the same process returns the id it
// already has.
ca::AudioObjectID AudioObjects::register_audio(std::int32_t pid) {
    std::lock_guard lock(core_.mutex());
    return register_audio_locked(pid).value_or(0);
}

std::optional<ca::AudioObjectID> AudioObjects::process_object(std::int32_t pid) const {
    auto lock = core_.lock_now();
    return process_object_locked(pid);
}

// Goes straight to the locked helper because the caller needs the id, which apply() drops when it
// handles an AddDevice action.
ca::AudioObjectID AudioObjects::add_device(Device device) {
    std::lock_guard lock(core_.mutex());
    return add_device_locked(std::move(device));
}

void AudioObjects::remove_device(const std::string& uid) { core_.act(action::RemoveDevice{uid}); }

void AudioObjects::set_default_input(std::optional<std::string> uid) {
    core_.act(action::SetDefaultInput{std::move(uid)});
}

void AudioObjects::set_default_output(std::optional<std::string> uid) {
    core_.act(action::SetDefaultOutput{std::move(uid)});
}

std::optional<ca::AudioObjectID> AudioObjects::device_id(const std::string& uid) const {
    auto lock = core_.lock_now();
    if (const auto* entry = find_entry(uid)) return entry->id;
    return std::nullopt;
}

std::optional<Device> AudioObjects::device(ca::AudioObjectID id) const {
    auto lock = core_.lock_now();
    if (const auto* found = find_device(id)) return *found;
    return std::nullopt;
}

// An id of 0 stands for "no default" inside this class; here it becomes an empty optional.
std::optional<ca::AudioObjectID> AudioObjects::default_input_id() const {
    auto lock = core_.lock_now();
    if (default_input_ == 0) return std::nullopt;
    return default_input_;
}

std::optional<ca::AudioObjectID> AudioObjects::default_output_id() const {
    auto lock = core_.lock_now();
    if (default_output_ == 0) return std::nullopt;
    return default_output_;
}

// The result tells whether the action is of a kind handled here, not whether it changed anything:
// setting an unknown device as default still returns true. The kind is chosen at compile time for
// each alternative of Action, and those without a branch end in the final else.
bool AudioObjects::apply(const Action& action) {
    return std::visit(
        [this](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::StartInput>) {
                set_input(a.pid, true);
            } else if constexpr (std::is_same_v<A, action::StopInput>) {
                set_input(a.pid, false);
            } else if constexpr (std::is_same_v<A, action::AddDevice>) {
                add_device_locked(a.device);
            } else if constexpr (std::is_same_v<A, action::RemoveDevice>) {
                auto it = std::find_if(devices_.begin(), devices_.end(),
                                       [&](const DeviceEntry& e) { return e.device.uid == a.uid; });
                // Removing a device that isn't there changes nothing and counts as handled.
                if (it == devices_.end()) return true;
                // Both defaults are compared before the erase, which invalidates the iterator.
                // Without this a default would go on naming a device that no longer exists. No
                // other device takes its place.
                if (default_input_ == it->id) default_input_ = 0;
                if (default_output_ == it->id) default_output_ = 0;
                devices_.erase(it);
            } else if constexpr (std::is_same_v<A, action::SetDefaultInput>) {
                set_default(default_input_, a.uid);
            } else if constexpr (std::is_same_v<A, action::SetDefaultOutput>) {
                set_default(default_output_, a.uid);
            } else {
                return false;
            }
            return true;
        },
        action);
}

// Drops the object together with its input state. If the pid comes back later, it gets a new id
// and a place at the end of the list.
void AudioObjects::process_gone(std::int32_t pid) {
    process_objects_.erase(std::remove_if(process_objects_.begin(), process_objects_.end(),
                                          [pid](const ProcessObject& o) { return o.pid == pid; }),
                           process_objects_.end());
}

// --- with the lock held

AudioObjects::ProcessObject* AudioObjects::find_object_of(std::int32_t pid) {
    // The returned pointer points into the vector, so it holds only until an object is added or
    // removed.
    auto it = std::find_if(process_objects_.begin(), process_objects_.end(),
                           [pid](const ProcessObject& o) { return o.pid == pid; });
    return it == process_objects_.end() ? nullptr : &*it;
}

const AudioObjects::ProcessObject* AudioObjects::find_object(ca::AudioObjectID id) const {
    auto it = std::find_if(process_objects_.begin(), process_objects_.end(),
                           [id](const ProcessObject& o) { return o.id == id; });
    return it == process_objects_.end() ? nullptr : &*it;
}

const AudioObjects::DeviceEntry* AudioObjects::find_entry(const std::string& uid) const {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&uid](const DeviceEntry& e) { return e.device.uid == uid; });
    return it == devices_.end() ? nullptr : &*it;
}

const AudioObjects::DeviceEntry* AudioObjects::find_entry(ca::AudioObjectID id) const {
    auto it = std::find_if(devices_.begin(), devices_.end(), [id](const DeviceEntry& e) { return e.id == id; });
    return it == devices_.end() ? nullptr : &*it;
}

const Device* AudioObjects::find_device(ca::AudioObjectID id) const {
    const auto* entry = find_entry(id);
    return entry ? &entry->device : nullptr;
}

const Device* AudioObjects::find_device(const std::string& uid) const {
    const auto* entry = find_entry(uid);
    return entry ? &entry->device : nullptr;
}

// Asks the owners in the order they were added, and the first to claim the object wins. Null means
// the object is looked up in this class's own tables.
ObjectOwner* AudioObjects::owner_of(ca::AudioObjectID object) const {
    for (auto* owner : owners_) {
        if (owner->owns(object)) return owner;
    }
    return nullptr;
}

// Creates at most one object per process and needs the process to be known at that moment. A new
// object starts with input not running.
std::optional<ca::AudioObjectID> AudioObjects::register_audio_locked(std::int32_t pid) {
    if (processes_.find(pid) == nullptr) {
        diagnostics::write("sim: audio: no such process {}", pid);
        return std::nullopt;
    }
    if (auto* existing = find_object_of(pid)) return existing->id;
    process_objects_.push_back(ProcessObject{pid, next_id_++, false});
    return process_objects_.back().id;
}

std::optional<ca::AudioObjectID> AudioObjects::process_object_locked(std::int32_t pid) const {
    for (const auto& o : process_objects_) {
        if (o.pid == pid) return o.id;
    }
    return std::nullopt;
}

void AudioObjects::set_input(std::int32_t pid, bool running) {
    // A start creates the object if needed and gives up for an unknown process. A stop never
    // creates one, and the object stays listed after it.
    if (running && !register_audio_locked(pid)) return;
    if (auto* found = find_object_of(pid)) found->running_input = running;
}

// The uid identifies a device. Adding a known uid replaces its contents but keeps its id, so a
// default that names it stays valid, while its streams get new ids. With the counter at 100, a
// device with two streams becomes 100 with streams 101 and 102; adding it again with one stream
// keeps 100 and gives the stream 103.
ca::AudioObjectID AudioObjects::add_device_locked(Device device) {
    auto same = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceEntry& e) { return e.device.uid == device.uid; });
    if (same != devices_.end()) {
        auto* existing = &*same;
        existing->device = std::move(device);
        existing->stream_ids.clear();
        // Counts the streams of the stored device, since the parameter has been moved from by now.
        for (std::size_t i = 0; i < existing->device.input_streams.size(); ++i) {
            existing->stream_ids.push_back(next_id_++);
        }
        return existing->id;
    }
    DeviceEntry entry;
    entry.id = next_id_++;
    // Runs before the move below, which would leave the parameter's stream list unspecified.
    for (std::size_t i = 0; i < device.input_streams.size(); ++i) entry.stream_ids.push_back(next_id_++);
    entry.device = std::move(device);
    devices_.push_back(std::move(entry));
    return devices_.back().id;
}

// No uid clears the default. An unknown uid is reported and leaves the previous default in place.
void AudioObjects::set_default(ca::AudioObjectID& which, const std::optional<std::string>& uid) {
    if (!uid) {
        which = 0;
        return;
    }
    const auto* entry = find_entry(*uid);
    if (entry == nullptr) {
        diagnostics::write("sim: no such device {}", *uid);
        return;
    }
    which = entry->id;
}

// --- properties

ca::OSStatus AudioObjects::resolve(ca::AudioObjectID object, const ca::PropertyAddress& address, Value& out) const {
    // The lookup goes from the system object to process objects, devices and then streams. An
    // object that is found but lacks the property gives unknown_property; bad_object is left for
    // an id that none of the tables hold. The element is checked first, so a wrong element gives
    // unknown_property even for an unknown id.
    if (address.element != ca::main_element) return ca::status::unknown_property;
    const bool global = address.scope == ca::scope::global;
    if (object == ca::system_object) {
        if (!global) return ca::status::unknown_property;
        switch (address.selector) {
            case ca::selector::process_object_list: {
                std::vector<std::uint32_t> ids;
                for (const auto& o : process_objects_) ids.push_back(o.id);
                out.value = std::move(ids);
                return ca::status::ok;
            }
            // With no default set this reads as 0 and still succeeds.
            case ca::selector::default_input_device: out.value = default_input_; return ca::status::ok;
            case ca::selector::default_output_device: out.value = default_output_; return ca::status::ok;
            default: return ca::status::unknown_property;
        }
    }
    if (const auto* process_object = find_object(object)) {
        if (!global) return ca::status::unknown_property;
        const auto* process = processes_.find(process_object->pid);
        switch (address.selector) {
            case ca::selector::process_is_running_input:
                // The explicit type picks the unsigned alternative of the variant, which is
                // written as 4 bytes.
                out.value = std::uint32_t{process_object->running_input ? 1u : 0u};
                return ca::status::ok;
            case ca::selector::process_pid: out.value = process_object->pid; return ca::status::ok;
            case ca::selector::process_bundle_id:
                // A process that is not found, or has no bundle id, gives an empty string value
                // and not an error.
                out.value = StringValue{process ? process->bundle_id : std::nullopt};
                return ca::status::ok;
            default: return ca::status::unknown_property;
        }
    }
    if (const auto* device = find_entry(object)) {
        if (address.selector == ca::selector::device_streams) {
            // Only input streams are kept for a device, so the output scope is a valid question
            // with an empty list as its answer, of size 0. Input and global scope give the same
            // list.
            if (address.scope == ca::scope::output) {
                out.value = std::vector<std::uint32_t>{};
            } else if (address.scope == ca::scope::input || global) {
                out.value = device->stream_ids;
            } else {
                return ca::status::unknown_property;
            }
            return ca::status::ok;
        }
        if (!global) return ca::status::unknown_property;
        if (address.selector == ca::selector::device_uid) {
            out.value = StringValue{device->device.uid};
            return ca::status::ok;
        }
        return ca::status::unknown_property;
    }
    // Stream ids and input streams run in parallel: add_device_locked gives one id per stream in
    // the same order, so the index of the id finds the format. Changing one list without the other
    // would break this.
    for (const auto& device : devices_) {
        for (std::size_t i = 0; i < device.stream_ids.size(); ++i) {
            if (device.stream_ids[i] != object) continue;
            if (!global || address.selector != ca::selector::stream_virtual_format) return ca::status::unknown_property;
            out.value = device.device.input_streams[i];
            return ca::status::ok;
        }
    }
    return ca::status::bad_object;
}

namespace {

// Runs before the address has been checked, so a null address is described with zeros here and
// refused later.
Call property_call(Operation operation, ca::AudioObjectID object, const ca::PropertyAddress* address) {
    return Call{operation, object, address ? address->selector : 0, address ? address->scope : 0, 0, {}};
}

}  // namespace

ca::OSStatus AudioObjects::get_property_data_size(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                                  std::uint32_t* out_size) {
    return core_.answer<ca::OSStatus>(property_call(Operation::get_property_data_size, object, address),
                                      [&](Lock&, Call&) -> ca::OSStatus {
        // The owner gets the caller's pointers unchecked, null ones included, so it has to check
        // them itself.
        if (auto* owner = owner_of(object)) return owner->get_property_data_size(object, address, out_size);
        if (address == nullptr || out_size == nullptr) return ca::status::bad_parameter;
        Value value;
        const auto status = resolve(object, *address, value);
        // On failure the caller's size is left untouched.
        if (status == ca::status::ok) *out_size = byte_size(value.value);
        return status;
    });
}

ca::OSStatus AudioObjects::get_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                             std::uint32_t* io_size, void* out_data) {
    return core_.answer<ca::OSStatus>(property_call(Operation::get_property_data, object, address),
                                      [&](Lock&, Call&) -> ca::OSStatus {
        if (auto* owner = owner_of(object)) return owner->get_property_data(object, address, io_size, out_data);
        // A null buffer is accepted only together with a size of 0.
        if (address == nullptr || io_size == nullptr || (out_data == nullptr && *io_size > 0)) {
            return ca::status::bad_parameter;
        }
        Value value;
        const auto status = resolve(object, *address, value);
        if (status != ca::status::ok) return status;
        // With room for 10 bytes and three ids, 10 / 4 gives 2: two ids are copied and the size
        // becomes 8. A short buffer is no error for a list, and the caller sees the cut only in
        // the returned size.
        if (auto* ids = std::get_if<std::vector<std::uint32_t>>(&value.value)) {
            // Arrays fill as many whole elements as there is room for.
            const std::size_t count = std::min<std::size_t>(*io_size / 4, ids->size());
            // The buffer may be null when nothing fits, and an empty list may have no data
            // pointer.
            if (count > 0) std::memcpy(out_data, ids->data(), count * 4);
            *io_size = static_cast<std::uint32_t>(count * 4);
            return ca::status::ok;
        }
        // Other values are never cut. The check comes before the write, so a refused string read
        // creates no reference that nobody would release. A larger buffer is fine: 16 bytes
        // offered for a number come back as 4.
        if (*io_size < byte_size(value.value)) return ca::status::bad_property_size;
        write(value.value, out_data);
        *io_size = byte_size(value.value);
        return ca::status::ok;
    });
}

ca::OSStatus AudioObjects::set_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                             std::uint32_t size, const void* data) {
    return core_.answer<ca::OSStatus>(property_call(Operation::set_property_data, object, address),
                                      [&](Lock&, Call&) -> ca::OSStatus {
        if (auto* owner = owner_of(object)) return owner->set_property_data(object, address, size, data);
        if (address == nullptr || data == nullptr) return ca::status::bad_parameter;
        const auto selector = address->selector;
        // The two default devices are the only properties that can be written here.
        if (object == ca::system_object && address->scope == ca::scope::global &&
            (selector == ca::selector::default_input_device || selector == ca::selector::default_output_device)) {
            std::uint32_t device = 0;
            // The size must match exactly; a larger one is refused too, unlike in a read.
            if (size != sizeof device) return ca::status::bad_property_size;
            std::memcpy(&device, data, sizeof device);
            // Only a device from the table is accepted, so writing 0 can't clear a default; that
            // takes set_default without a uid.
            if (find_entry(device) == nullptr) return ca::status::bad_parameter;
            (selector == ca::selector::default_input_device ? default_input_ : default_output_) = device;
            return ca::status::ok;
        }
        // Resolves the property only to choose the error: one that exists but can't be written
        // gives unsupported_operation, otherwise the lookup's own error is returned. The value is
        // thrown away.
        Value value;
        const auto status = resolve(object, *address, value);
        return status == ca::status::ok ? ca::status::unsupported_operation : status;
    });
}

}  // namespace tandrel::platform::sim
