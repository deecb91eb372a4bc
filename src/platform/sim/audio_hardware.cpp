/*
 * Simulates process taps, aggregate devices and IO procedures, and delivers sound to the
 * procedures in cycles timed by the core's clock. An aggregate device names a tap by uuid, an IO
 * procedure is created on a device, and `device_start` sets when its first cycle is due.
 * `earliest_due` then picks a cycle, and `take_delivery` gathers its sound under the core's lock
 * and returns a job that calls the procedure without it. `device_stop` and `destroy_io_proc` wait
 * until no such job is in flight. Destroyed objects stay in their lists with `alive` false, so
 * their records can still be read while lookups pass over them.
 */
#include "platform/sim/audio_hardware.hpp"

#include "platform/core_foundation.hpp"
#include "platform/live_objects.hpp"
#include "platform/tap_description.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tandrel::platform::core_audio {
// An IO procedure's id: its address is the id, its number only helps reading the call log.
struct IOProcObject {
    std::uint64_t number = 0;
};
}  // namespace tandrel::platform::core_audio

namespace tandrel::platform::sim {

namespace ca = core_audio;

namespace {

// Taps and aggregate devices draw their ids from one counter that starts here, so an id never
// means both, and `owns` can decide by range alone.
constexpr ca::AudioObjectID first_media_object = 1'000'000;
// Used when a format gives no positive sample rate, and for a procedure whose device yields no
// input.
constexpr double default_rate = 48'000;

// The counters are static, so they are shared by all instances in the program. Creation raises one
// and an explicit destroy call lowers it; an object that is never destroyed stays counted.
LiveCounter& live_taps() {
    static LiveCounter counter{"process tap"};
    return counter;
}
LiveCounter& live_aggregates() {
    static LiveCounter counter{"aggregate device"};
    return counter;
}
LiveCounter& live_io_procs() {
    static LiveCounter counter{"io proc"};
    return counter;
}

// The product needs 128 bits. At 24,000,000 ticks per second, for example, a 64-bit product would
// overflow after about 768 seconds of nanoseconds. The division rounds down: at that rate
// 1,500,000,000 ns gives 36,000,000 ticks.
std::uint64_t ticks_of_nanos(std::uint64_t nanos) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanos) * host_ticks_per_second / 1'000'000'000u);
}

std::string proc_text(std::uint64_t number) { return fmt::format("proc {}", number); }

// Reads through the id before anything has looked it up. That works for a destroyed procedure
// because its entry keeps owning the `IOProcObject`.
std::uint64_t number_of(ca::AudioDeviceIOProcID id) { return id ? id->number : 0; }

}  // namespace

// `next_due` is when the next cycle is handed over and `next_index` the sample position where it
// begins; both move forward together in `deliver_cycle`. `in_flight` counts jobs taken but not yet
// finished.
struct AudioHardware::IOProcState {
    IOProcRecord record;
    std::unique_ptr<ca::IOProcObject> handle;
    ca::AudioDeviceIOProc proc = nullptr;
    void* client = nullptr;
    runtime::Instant next_due{};
    std::int64_t next_index = 0;
    int in_flight = 0;
    // While a stop waits: the cycles that fell due up to here are still delivered, none after it.
    std::optional<runtime::Instant> stopping_at;
};

// The three collaborators are kept by reference and must outlive this object.
AudioHardware::AudioHardware(Core& core, AudioObjects& objects, Sounds& sounds)
    : core_(core),
      objects_(objects),
      sounds_(sounds),
      tap_format_(float_stereo_format(48'000, 2)),
      next_object_(first_media_object) {
    objects_.add_owner(*this);
    core_.join(*this);
}

// Defined here, where `IOProcState` is complete, because destroying the `unique_ptr`s to it needs
// the full type.
AudioHardware::~AudioHardware() = default;

// --- the world

void AudioHardware::set_tap_format(ca::StreamDescription format) {
    std::lock_guard lock(core_.mutex());
    tap_format_ = format;
}

void AudioHardware::set_host_time_missing(bool missing) {
    std::lock_guard lock(core_.mutex());
    host_time_missing_ = missing;
}

// Copies of the records, destroyed taps included, so a caller can check what was torn down and
// needs no lock to read them.
std::vector<AudioHardware::TapRecord> AudioHardware::taps() const {
    std::lock_guard lock(core_.mutex());
    std::vector<TapRecord> out;
    for (const auto& t : taps_) out.push_back(t.record);
    return out;
}

std::vector<AudioHardware::AggregateRecord> AudioHardware::aggregates() const {
    std::lock_guard lock(core_.mutex());
    std::vector<AggregateRecord> out;
    for (const auto& a : aggregates_) out.push_back(a.record);
    return out;
}

std::vector<AudioHardware::IOProcRecord> AudioHardware::io_procs() const {
    std::lock_guard lock(core_.mutex());
    std::vector<IOProcRecord> out;
    for (const auto& p : io_procs_) out.push_back(p->record);
    return out;
}

// --- lookups, with the lock held

AudioHardware::TapState* AudioHardware::tap(ca::AudioObjectID id) {
    for (auto& t : taps_) {
        if (t.record.id == id && t.record.alive) return &t;
    }
    return nullptr;
}

// Aggregate devices find their tap through this on each cycle instead of keeping a pointer. A
// destroyed tap therefore drops out of the sound, and a tap created after the device is picked up.
const AudioHardware::TapState* AudioHardware::tap_by_uuid(const std::string& uuid) const {
    for (const auto& t : taps_) {
        if (t.record.uuid == uuid && t.record.alive) return &t;
    }
    return nullptr;
}

AudioHardware::AggregateState* AudioHardware::aggregate(ca::AudioObjectID id) {
    for (auto& a : aggregates_) {
        if (a.record.id == id && a.record.alive) return &a;
    }
    return nullptr;
}

// Both the id and the device must match, so a valid id used with another device counts as unknown.
AudioHardware::IOProcState* AudioHardware::io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
    for (auto& p : io_procs_) {
        if (p->handle.get() == id && p->record.device == device && p->record.alive) return p.get();
    }
    return nullptr;
}

// The wait releases the lock, which the finishing job needs in order to lower `in_flight`. It must
// not be reached from inside the procedure itself, which would then wait for its own return. The
// lookup is repeated on each wake-up.
void AudioHardware::wait_idle(Lock& lock, ca::AudioObjectID device, ca::AudioDeviceIOProcID id) {
    idle_.wait(lock, [&] { return io_proc(device, id)->in_flight == 0; });
}

// --- taps and aggregate devices

ca::OSStatus AudioHardware::create_process_tap(const ca::TapDescription* description, ca::AudioObjectID* out_tap) {
    return core_.answer<ca::OSStatus>(Call{Operation::create_process_tap, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        if (description == nullptr || out_tap == nullptr) return ca::status::bad_parameter;
        TapState t;
        // Writing the new id into `call` as well lets the call's record name the object, which was
        // unknown when the call began.
        t.record.id = call.object = next_object_++;
        t.record.uuid = description->uuid_string();
        t.record.name = description->name();
        t.record.is_private = description->is_private();
        t.record.exclusive = description->is_exclusive();
        t.record.processes = description->processes();
        t.format = tap_format_;
        taps_.push_back(std::move(t));
        live_taps().created();
        *out_tap = call.object;
        return ca::status::ok;
    });
}

ca::OSStatus AudioHardware::destroy_process_tap(ca::AudioObjectID tap_id) {
    return core_.answer<ca::OSStatus>(Call{Operation::destroy_process_tap, tap_id, 0, 0, 0, {}}, [&](Lock&, Call&) {
        auto* t = tap(tap_id);
        if (t == nullptr) return ca::status::bad_object;
        // The entry stays, so a second destroy finds no live tap and answers `bad_object`.
        t->record.alive = false;
        live_taps().released();
        return ca::status::ok;
    });
}

// The description must be a dictionary with a string "uid"; the subdevice and tap lists are
// optional.
ca::OSStatus AudioHardware::create_aggregate_device(const ns::Ref& description, ca::AudioObjectID* out_device) {
    return core_.answer<ca::OSStatus>(Call{Operation::create_aggregate_device, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        if (ns::as_dictionary(description) == nullptr || out_device == nullptr ||
            ns::as_string(ns::lookup(description, "uid")) == nullptr) {
            return ca::status::bad_parameter;
        }
        AggregateState a;
        a.record.id = call.object = next_object_++;
        a.record.description = description;
        // Only the first entry of a list counts: subdevices with uids "A" and "B" give "A". A
        // missing or empty list, or a first entry without a string uid, gives nothing, and the
        // device then has no input from that side.
        auto first_uid = [&](const char* key) -> std::optional<std::string> {
            const auto* array = ns::as_array(ns::lookup(description, key));
            if (array == nullptr || array->empty()) return std::nullopt;
            if (const auto* uid = ns::as_string(ns::lookup(array->front(), "uid"))) return *uid;
            return std::nullopt;
        };
        a.subdevice_uid = first_uid("subdevices");
        a.tap_uuid = first_uid("taps");
        aggregates_.push_back(std::move(a));
        live_aggregates().created();
        *out_device = call.object;
        return ca::status::ok;
    });
}

// This does not wait for jobs already taken; clearing `started` only keeps `earliest_due` from
// choosing further cycles. The procedures stay alive and can still be destroyed by their id.
ca::OSStatus AudioHardware::destroy_aggregate_device(ca::AudioObjectID device) {
    return core_.answer<ca::OSStatus>(Call{Operation::destroy_aggregate_device, device, 0, 0, 0, {}}, [&](Lock&, Call&) {
        auto* a = aggregate(device);
        if (a == nullptr) return ca::status::bad_object;
        a->record.alive = false;
        // The system lets go of the description with the device.
        a->record.description = nullptr;
        live_aggregates().released();
        // A device that goes away takes its running procedures' delivery with it.
        for (auto& p : io_procs_) {
            if (p->record.device == device) p->record.started = false;
        }
        return ca::status::ok;
    });
}

// --- IO procedures

ca::OSStatus AudioHardware::create_io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProc proc, void* client_data,
                                           ca::AudioDeviceIOProcID* out_proc_id) {
    return core_.answer<ca::OSStatus>(Call{Operation::create_io_proc, device, 0, 0, 0, proc_text(0)},
                                      [&](Lock&, Call& call) {
        if (proc == nullptr || out_proc_id == nullptr) return ca::status::bad_parameter;
        // Hardware devices live in `objects_` and aggregate devices here, so both are searched.
        if (objects_.find_device(device) == nullptr && aggregate(device) == nullptr) return ca::status::bad_object;
        auto p = std::make_unique<IOProcState>();
        p->record.device = device;
        // The handle is allocated separately, so its address, which the caller holds as the id,
        // stays the same however `io_procs_` grows. As the entry is kept after destruction, the
        // address cannot come back as the id of a newer procedure.
        p->handle = std::make_unique<ca::IOProcObject>();
        p->handle->number = next_proc_++;
        p->proc = proc;
        p->client = client_data;
        call.text = proc_text(p->handle->number);
        *out_proc_id = p->handle.get();
        io_procs_.push_back(std::move(p));
        live_io_procs().created();
        return ca::status::ok;
    });
}

ca::OSStatus AudioHardware::destroy_io_proc(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    return core_.answer<ca::OSStatus>(Call{Operation::destroy_io_proc, device, 0, 0, 0, proc_text(number_of(proc_id))},
                                      [&](Lock& lock, Call&) {
        auto* p = io_proc(device, proc_id);
        if (p == nullptr) return ca::status::bad_object;
        // Cleared before the wait so that no new cycle is taken while the ones in flight finish.
        // Unlike `device_stop`, this drops cycles that are due but not yet taken.
        p->record.started = false;
        wait_idle(lock, device, proc_id);
        io_proc(device, proc_id)->record.alive = false;
        live_io_procs().released();
        return ca::status::ok;
    });
}

ca::OSStatus AudioHardware::device_start(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    return core_.answer<ca::OSStatus>(Call{Operation::device_start, device, 0, 0, 0, proc_text(number_of(proc_id))},
                                      [&](Lock&, Call&) {
        auto* p = io_proc(device, proc_id);
        if (p == nullptr) return ca::status::bad_object;
        // Starting a running procedure changes nothing, so its position and rhythm are kept.
        if (!p->record.started) {
            p->record.started = true;
            // The first cycle is due one full cycle after the start, because each delivery carries
            // the sound of the cycle that ended at its due time. Sample positions begin again at 0
            // on each new start.
            p->next_due = core_.clock()->now() + audio_cycle;
            p->next_index = 0;
            core_.schedule_changed_locked();
        }
        return ca::status::ok;
    });
}

// Stops in two stages: first the cycles due up to now are delivered, then the jobs in flight are
// waited for. Once it returns ok, the procedure is not being called and will not be until it is
// started again. A procedure that was never started is also answered with ok.
ca::OSStatus AudioHardware::device_stop(ca::AudioObjectID device, ca::AudioDeviceIOProcID proc_id) {
    return core_.answer<ca::OSStatus>(Call{Operation::device_stop, device, 0, 0, 0, proc_text(number_of(proc_id))},
                                      [&](Lock& lock, Call&) {
        auto* p = io_proc(device, proc_id);
        if (p == nullptr) return ca::status::bad_object;
        if (p->record.started && !p->stopping_at) {
            // The cycles heard before the stop still reach the procedure, however late the host is with them.
            const auto stop = core_.clock()->now();
            p->stopping_at = stop;
            p->record.stopping = true;
            // With a cycle of 10 ms, a start at 0 ms and a stop at 25 ms, the cycle due at 20 ms
            // is still awaited. Its delivery moves `next_due` to 30 ms, which ends the wait; the
            // sound from 20 to 25 ms is not delivered. The wait also ends if the procedure is
            // destroyed or stopped by another call.
            core_.wait_delivered(lock, [&] {
                const auto* q = io_proc(device, proc_id);
                return q == nullptr || !q->record.started || q->next_due > stop;
            });
            if (auto* q = io_proc(device, proc_id)) {
                q->stopping_at.reset();
                q->record.stopping = false;
            }
        }
        // Looked up afresh, since other calls may have changed the procedure during the wait.
        p = io_proc(device, proc_id);
        if (p == nullptr) return ca::status::bad_object;
        p->record.started = false;
        wait_idle(lock, device, proc_id);
        return ca::status::ok;
    });
}

// Uses the same clock and conversion as the time stamps in `deliver_cycle`, so the two can be
// compared directly.
std::uint64_t AudioHardware::host_time_now() {
    return ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(core_.clock()->now())));
}

// --- properties of taps and aggregate devices

bool AudioHardware::owns(ca::AudioObjectID object) const {
    return object >= first_media_object && object < next_object_;
}

ca::OSStatus AudioHardware::get_property_data_size(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                                   std::uint32_t* out_size) {
    if (address == nullptr || out_size == nullptr) return ca::status::bad_parameter;
    if (tap(object) == nullptr && aggregate(object) == nullptr) return ca::status::bad_object;
    if (address->selector == ca::selector::tap_format) {
        *out_size = sizeof(ca::StreamDescription);
    } else if (address->selector == ca::selector::device_uid) {
        *out_size = sizeof(cf::StringRef);
    } else {
        return ca::status::unknown_property;
    }
    return ca::status::ok;
}

ca::OSStatus AudioHardware::get_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                              std::uint32_t* io_size, void* out_data) {
    if (address == nullptr || io_size == nullptr || out_data == nullptr) return ca::status::bad_parameter;
    const auto* t = tap(object);
    const auto* a = aggregate(object);
    if (t == nullptr && a == nullptr) return ca::status::bad_object;
    if (address->element != ca::main_element || address->scope != ca::scope::global) {
        return ca::status::unknown_property;
    }
    if (t != nullptr && address->selector == ca::selector::tap_format) {
        if (*io_size < sizeof(ca::StreamDescription)) return ca::status::bad_property_size;
        // Copied bytewise because `out_data` is untyped and need not be aligned for the structure.
        std::memcpy(out_data, &t->format, sizeof t->format);
        *io_size = sizeof t->format;
        return ca::status::ok;
    }
    // A tap answers with its uuid, an aggregate device with the "uid" of its description. The
    // string reference is created for this call and handed over; nothing here releases it.
    if (address->selector == ca::selector::device_uid) {
        if (*io_size < sizeof(cf::StringRef)) return ca::status::bad_property_size;
        std::string uid = t != nullptr ? t->record.uuid : "";
        if (a != nullptr) {
            if (const auto* text = ns::as_string(ns::lookup(a->record.description, "uid"))) uid = *text;
        }
        cf::StringRef ref = cf::create_string(uid);
        std::memcpy(out_data, &ref, sizeof ref);
        *io_size = sizeof ref;
        return ca::status::ok;
    }
    return ca::status::unknown_property;
}

// Replaces which processes a live tap hears. The uuid and format stay as they were, so aggregate
// devices keep finding the tap, and the next cycle taken uses the new list.
ca::OSStatus AudioHardware::set_property_data(ca::AudioObjectID object, const ca::PropertyAddress* address,
                                              std::uint32_t size, const void* data) {
    if (address == nullptr || data == nullptr) return ca::status::bad_parameter;
    auto* t = tap(object);
    if (t == nullptr) return aggregate(object) ? ca::status::unsupported_operation : ca::status::bad_object;
    if (address->selector != ca::selector::tap_description || address->scope != ca::scope::global ||
        address->element != ca::main_element) {
        return ca::status::unknown_property;
    }
    // The value is a pointer to a description, not the description itself, so the size must be
    // that of a pointer.
    if (size != sizeof(const ca::TapDescription*)) return ca::status::bad_property_size;
    const ca::TapDescription* description = nullptr;
    std::memcpy(&description, data, sizeof description);
    if (description == nullptr) return ca::status::bad_parameter;
    t->record.exclusive = description->is_exclusive();
    t->record.processes = description->processes();
    ++t->record.updates;
    return ca::status::ok;
}

// --- IO cycles

std::optional<DueItem> AudioHardware::earliest_due(runtime::Instant now) {
    std::optional<DueItem> earliest;
    for (std::size_t i = 0; i < io_procs_.size(); ++i) {
        const auto& p = *io_procs_[i];
        if (!p.record.alive || !p.record.started || p.next_due > now) continue;
        // A cycle due exactly at the stop is still delivered, matching the `next_due > stop` test
        // that ends the wait in `device_stop`.
        if (p.stopping_at && p.next_due > *p.stopping_at) continue;
        if (!earliest || p.next_due < earliest->due) earliest = DueItem{p.next_due, 0, i};
    }
    return earliest;
}

// Buffers come in a fixed order: the device's input streams first, then the tap. `rate` ends as
// the rate of the last format encoded, so a tap's rate wins over the subdevice's; with no input it
// keeps the caller's value.
std::vector<AudioData> AudioHardware::cycle_input(const IOProcState& p, double& rate) {
    std::vector<AudioData> buffers;
    auto add = [&](std::vector<AudioData> more) {
        for (auto& b : more) buffers.push_back(std::move(b));
    };
    auto add_device_inputs = [&](const Device& device) {
        for (const auto& format : device.input_streams) {
            rate = format.sample_rate > 0 ? format.sample_rate : default_rate;
            add(encode(sounds_.device_mono(device.uid, frames_per_cycle(rate), p.next_index, rate), format));
        }
    };
    const auto* a = aggregate(p.record.device);
    if (a == nullptr) {
        if (const auto* device = objects_.find_device(p.record.device)) add_device_inputs(*device);
        return buffers;
    }
    if (a->subdevice_uid) {
        if (const auto* device = objects_.find_device(*a->subdevice_uid)) add_device_inputs(*device);
    }
    if (const auto* t = a->tap_uuid ? tap_by_uuid(*a->tap_uuid) : nullptr) {
        rate = t->format.sample_rate > 0 ? t->format.sample_rate : default_rate;
        const auto& record = t->record;
        // An exclusive tap hears everything but its list, any other only its list. With object 7
        // listed and 7 and 9 playing, an exclusive tap hears 9 and the other hears 7. An empty
        // list means everything for the first and silence for the second.
        auto heard = [&](std::int32_t, ca::AudioObjectID object) {
            const bool listed =
                std::find(record.processes.begin(), record.processes.end(), object) != record.processes.end();
            return record.exclusive ? !listed : listed;
        };
        add(encode(sounds_.mix(frames_per_cycle(rate), p.next_index, rate, heard), t->format));
    }
    return buffers;
}

PumpJob AudioHardware::take_delivery(const DueItem& item) {
    auto& p = *io_procs_[item.index];
    double rate = default_rate;
    auto buffers = cycle_input(p, rate);
    return deliver_cycle(p, item.due, std::move(buffers), rate);
}

// Builds the callback's arguments and moves the procedure on to its next cycle, all under the
// lock. The returned job takes that lock itself after the callback, so it must be run without it.
PumpJob AudioHardware::deliver_cycle(IOProcState& p, runtime::Instant due, std::vector<AudioData> buffers,
                                     double rate) {
    struct Cycle {
        ca::AudioDeviceIOProc proc = nullptr;
        void* client = nullptr;
        ca::AudioObjectID device = 0;
        ca::AudioDeviceIOProcID id = nullptr;
        std::vector<std::vector<std::uint8_t>> storage;
        std::vector<ca::AudioBuffer> buffers;
        ca::AudioTimeStamp now{};
        ca::AudioTimeStamp input_time{};
    };
    // Shared ownership keeps the sample bytes and time stamps alive for as long as the job exists,
    // and the buffers point into `storage`, so both must live together.
    auto cycle = std::make_shared<Cycle>();
    cycle->proc = p.proc;
    cycle->client = p.client;
    cycle->device = p.record.device;
    cycle->id = p.handle.get();
    cycle->storage.reserve(buffers.size());
    for (auto& b : buffers) {
        cycle->storage.push_back(std::move(b.bytes));
        cycle->buffers.push_back(ca::AudioBuffer{b.channels, static_cast<std::uint32_t>(cycle->storage.back().size()),
                                                 cycle->storage.back().data()});
    }
    // Input time is when the cycle's first sample was heard, and `now` is when the cycle is handed
    // over. For a 10 ms cycle due at 30 ms these are 20 ms and 30 ms.
    const auto first_sample_time = due - audio_cycle;
    cycle->input_time.sample_time = static_cast<double>(p.next_index);
    cycle->input_time.host_time = ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(first_sample_time)));
    cycle->input_time.rate_scalar = 1.0;
    // When host time is set as missing, only its flag is left out; the field is still filled, so a
    // procedure has to check the flags.
    cycle->input_time.flags = host_time_missing_ ? ca::time_stamp_flag::sample_time_valid
                                                 : ca::time_stamp_flag::sample_time_valid |
                                                       ca::time_stamp_flag::host_time_valid;
    cycle->now = cycle->input_time;
    cycle->now.host_time = ticks_of_nanos(static_cast<std::uint64_t>(nanos_of(due)));
    p.next_index += static_cast<std::int64_t>(frames_per_cycle(rate));
    // Counted from the due time, not the current time, so a late host catches up one cycle at a
    // time without gaps or drift.
    p.next_due = due + audio_cycle;
    ++p.record.cycles;
    // Raised before the lock is given up, so a stop that comes between taking the job and running
    // it still waits for it.
    ++p.in_flight;

    return [this, cycle] {
        ca::AudioBufferList input{static_cast<std::uint32_t>(cycle->buffers.size()), cycle->buffers.data()};
        ca::AudioBufferList output{};
        // The output list is empty, as these procedures only record; `now` also serves as the
        // output time.
        cycle->proc(cycle->device, &cycle->now, &input, &cycle->input_time, &output, &cycle->now, cycle->client);
        std::lock_guard lock(core_.mutex());
        // Found by handle, without asking whether it is alive or started, so that a stop or
        // destroy waiting in `wait_idle` sees the count reach 0.
        for (auto& p : io_procs_) {
            if (p->handle.get() == cycle->id) --p->in_flight;
        }
        idle_.notify_all();
    };
}

}  // namespace tandrel::platform::sim
