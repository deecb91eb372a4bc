/*
 * Records an app's sound, or that of the whole system, through a Core Audio process tap, with the
 * microphone beside it. start_audio_capture builds a chain in fixed order: the tap, an aggregate
 * device containing it, an input on that device, the microphone, and last the supervisor that owns
 * them. The supervisor's ticks aim the tap at the app's current processes and change microphones
 * when the default input changes. Both sources share one Reporter, which is stopped before the
 * devices are released.
 */
#include "capture/audio_capture.hpp"

#include "capture/resampling_notice.hpp"
#include "detection/apps.hpp"
#include "detection/system.hpp"
#include "platform/core_foundation.hpp"
#include "platform/four_char.hpp"
#include "platform/process_info.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tandrel::capture {

namespace ca = ::tandrel::platform::core_audio;
namespace cf = ::tandrel::platform::cf;
namespace ns = ::tandrel::platform::ns;
namespace process = ::tandrel::platform::process;

namespace {

// follow_app compares process lists with ==, so they need one order and no duplicates: {7, 3, 7}
// becomes {3, 7}.
void sort_unique(std::vector<std::uint32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Processes can end between the listing and the read, so an object that cannot be read is skipped.
// A failed listing gives an empty result, the same as no processes.
std::vector<detection::system::AudioProcessObject> readable_process_objects() {
    std::vector<detection::system::AudioProcessObject> objects;
    auto ids = detection::system::read_process_ids();
    if (!ids) return objects;
    for (const auto id : *ids) {
        if (auto object = detection::system::read_process_object(id)) objects.push_back(std::move(*object));
    }
    return objects;
}

// The default output device's UID; none when there is no device or it cannot be read.
std::optional<std::string> default_output_uid() {
    const auto device = default_device(ca::selector::default_output_device);
    if (!device) return std::nullopt;
    const ca::PropertyAddress address{ca::selector::device_uid, ca::scope::global, ca::main_element};
    cf::StringRef string = nullptr;
    std::uint32_t size = sizeof string;
    if (ca::AudioObjectGetPropertyData(*device, &address, 0, nullptr, &size, &string) != ca::status::ok) {
        return std::nullopt;
    }
    // The property read hands over a string reference that the caller must release; the owner does
    // so after the text is copied.
    cf::OwnedString owned{string};
    return cf::string_text(owned.get());
}

}  // namespace

// An app's sound may come from helper processes with other bundle ids. resolve_call_app is given
// the parent and responsible process lookups, and an object counts when the app it resolves to has
// the wanted id.
std::vector<std::uint32_t> app_process_objects(const std::string& bundle_id) {
    std::vector<std::uint32_t> ids;
    for (const auto& object : readable_process_objects()) {
        const auto* app = detection::apps::resolve_call_app({object.bundle_id, object.pid},
                                                            detection::system::parent_process,
                                                            detection::system::responsible_process);
        if (app != nullptr && app->id == bundle_id) ids.push_back(object.object);
    }
    sort_unique(ids);
    return ids;
}

// Finds this program's own audio objects, so that a tap on the whole system can leave them out.
std::vector<std::uint32_t> own_process_objects() {
    const auto own = process::current_pid();
    std::vector<std::uint32_t> ids;
    for (const auto& object : readable_process_objects()) {
        bool ours = object.pid == own;
        if (!ours && object.pid >= 2) {
            const auto responsible = process::responsibility_get_pid_responsible_for_pid(object.pid);
            // A helper counts as ours when the system names this process as responsible for it:
            // with own pid 500, a process 620 whose responsible pid is 500 is included. Values
            // below 2 are no usable answer.
            ours = responsible >= 2 && responsible != object.pid && responsible == own;
        }
        if (ours) ids.push_back(object.object);
    }
    sort_unique(ids);
    return ids;
}

AudioSupervisor::AudioSupervisor(ProcessTap tap, std::optional<Microphone> microphone,
                                 std::optional<std::string> app, std::shared_ptr<Reporter> reporter)
    : tap_(std::move(tap)), microphone_(std::move(microphone)), app_(std::move(app)), reporter_(std::move(reporter)) {}

void AudioSupervisor::run(runtime::Receiver<StopMessage> stop) {
    for (;;) {
        // The wait for a stop message doubles as the tick's timer. A closed channel ends the loop
        // too, so dropping the sender is enough to stop the capture.
        if (stop.recv_for(tick_interval) || stop.is_closed()) break;
        try {
            // An exception ends only this tick; the next one tries again after the usual wait.
            tick();
        } catch (const std::exception& error) {
            diagnostics::write("capture: the supervisor tick failed: {}", error.what());
        }
    }
    // Reporting stops first, so audio still arriving during the teardown is not passed on.
    if (reporter_) reporter_->stop();
    microphone_.reset();
    {
        // Moving the receiver into this scope destroys it at the closing brace, so the channel is
        // gone before finish() starts to release the tap.
        auto released = std::move(stop);
    }
    finish();
}

void AudioSupervisor::tick() {
    follow_app();
    follow_microphone();
}

void AudioSupervisor::follow_app() {
    if (!app_ || !tap_) return;
    auto listed = app_process_objects(*app_);
    // An app with no audio processes leaves the tap as it is. A tap that began on the whole system
    // stays there until the app appears, and one already aimed at the app does not widen again.
    if (listed.empty()) return;
    // An exclusive tap lists the processes it leaves out, so equal lists mean "nothing to do" only
    // when the tap is not exclusive.
    if (!tap_->exclusive && listed == tap_->processes) return;
    tap_->description->set_exclusive(false);
    tap_->description->set_processes(numbers(listed));
    const ca::PropertyAddress address{ca::selector::tap_description, ca::scope::global, ca::main_element};
    // The property's value is the description's pointer itself, hence the address of a pointer and
    // the size of one.
    const ca::TapDescription* reference = tap_->description.get();
    const auto status = ca::AudioObjectSetPropertyData(tap_->tap, &address, 0, nullptr, sizeof reference, &reference);
    if (status != ca::status::ok) {
        diagnostics::write("capture: following the audio of {} failed: {}", *app_, fmt::format("updating the tap failed with {}", status));
        // The recorded list and mode stay unchanged, so the comparison above still sees a
        // difference and the next tick tries the update again.
        return;
    }
    tap_->processes = std::move(listed);
    tap_->exclusive = false;
}

// Without a readable default input the current microphone is kept. When none is running, each tick
// with a default device tries to start one, so a failed start at the beginning is made good later.
void AudioSupervisor::follow_microphone() {
    const auto device = default_device(ca::selector::default_input_device);
    if (!device) return;
    if (microphone_ && microphone_->device == *device) return;
    // The old microphone is released before the new one starts, so the two do not feed the
    // reporter together.
    microphone_.reset();
    microphone_ = start_microphone(reporter_);
}

// Called at the end of run() and also when no thread could be started. It can follow the partial
// teardown in run(), since resetting an empty member does nothing.
void AudioSupervisor::finish() {
    // Nothing reaches the sink once the capture's owner stops it.
    if (reporter_) reporter_->stop();
    microphone_.reset();
    tap_.reset();
    reporter_.reset();
}

std::variant<CaptureHandle, CaptureError> start_audio_capture(const std::optional<std::string>& bundle_id,
                                                              std::shared_ptr<records::CaptureSink> sink,
                                                              const SupervisorSpawner& spawn) {
    return start_audio_capture(bundle_id, std::make_shared<Reporter>(std::move(sink)), spawn);
}

std::variant<CaptureHandle, CaptureError> start_audio_capture(const std::optional<std::string>& bundle_id,
                                                              std::shared_ptr<Reporter> reporter,
                                                              const SupervisorSpawner& spawn) {

    std::vector<std::uint32_t> processes;
    if (bundle_id) processes = app_process_objects(*bundle_id);
    // An empty list means that no app was asked for or that it has no audio process yet. Both
    // cases record the whole system except this program; follow_app narrows the tap once the app
    // appears.
    const bool exclusive = processes.empty();
    if (exclusive) processes = own_process_objects();

    auto description = exclusive ? ca::TapDescription::init_stereo_global_tap_but_exclude_processes(numbers(processes))
                                 : ca::TapDescription::init_stereo_mixdown_of_processes(numbers(processes));
    description->set_private(true);
    description->set_name("Tandrel");

    ca::AudioObjectID tap_id = 0;
    if (const auto status = ca::AudioHardwareCreateProcessTap(description.get(), &tap_id); status != ca::status::ok) {
        return CaptureError::other(fmt::format("AudioHardwareCreateProcessTap failed with {}", status));
    }
    // From here a local object holds the tap, so the error returns below destroy it on their way
    // out. The process list is kept for follow_app's comparison.
    ProcessTap tap(tap_id, description, exclusive, processes);

    const ca::PropertyAddress format_address{ca::selector::tap_format, ca::scope::global, ca::main_element};
    ca::StreamDescription tap_format;
    std::uint32_t format_size = sizeof tap_format;
    if (const auto status = ca::AudioObjectGetPropertyData(tap_id, &format_address, 0, nullptr, &format_size, &tap_format);
        status != ca::status::ok) {
        return CaptureError::other(
            fmt::format("reading {} failed with {}", ::tandrel::platform::hex_code(ca::selector::tap_format), status));
    }
    // The aggregate device refers to the tap by this UUID, not by its object id.
    const std::string tap_uuid = description->uuid_string();

    const auto output_uid = default_output_uid();
    ns::Array subdevices;
    // Without a readable output device the aggregate is built from the tap alone, and the "master"
    // entry, which names the device that sets the clock, is left out as well.
    if (output_uid) subdevices.push_back(dictionary({{"uid", ns::string_with_utf8(*output_uid)}}));
    std::vector<std::pair<std::string, ns::Ref>> entries{
        {"uid", ns::string_with_utf8(ns::new_uuid_string())},
        {"name", ns::string_with_utf8("Tandrel")},
        {"private", ns::number_with_bool(true)},
        {"stacked", ns::number_with_bool(false)},
        {"tapautostart", ns::number_with_bool(true)},
        {"subdevices", ns::array_with_objects(std::move(subdevices))},
        {"taps", ns::array_with_objects(
                     {dictionary({{"uid", ns::string_with_utf8(tap_uuid)}, {"drift", ns::number_with_bool(true)}})})},
    };
    if (output_uid) entries.emplace_back("master", ns::string_with_utf8(*output_uid));
    const auto aggregate_description = dictionary(std::move(entries));
    if (const auto status = ca::AudioHardwareCreateAggregateDevice(aggregate_description, &tap.aggregate);
        status != ca::status::ok) {
        // No device was made, so the id is put back to zero before the tap is destroyed.
        tap.aggregate = 0;
        return CaptureError::other(fmt::format("AudioHardwareCreateAggregateDevice failed with {}", status));
    }

    const auto format = stream_format_of(tap_format);
    auto client = std::make_unique<Client>();
    // The resampler exists only when the tap's rate calls for it, and the client must be complete
    // before DeviceInput::start takes it over.
    if (needs_resampling(format.rate)) {
        diagnostics::write(resampling_notice(records::AudioSource::App, format.rate, format.format));
        client->resampler.emplace(format.rate);
    }
    // Interleaved audio arrives in one buffer, planar audio in one per channel: stereo gives 1 or
    // 2.
    client->expected_buffers = format.interleaved ? 1 : format.channels;
    client->format = format.format;
    client->interleaved = format.interleaved;
    client->reporter = reporter;
    client->source = records::AudioSource::App;
    auto input = DeviceInput::start(tap.aggregate, std::move(client));
    if (!input) return CaptureError::other(input.error().message);
    tap.input = std::move(*input);

    // The result is not checked: a capture without a microphone still records the app, and the
    // supervisor keeps trying.
    auto microphone = start_microphone(reporter);

    auto supervisor = std::make_shared<AudioSupervisor>(std::move(tap), std::move(microphone), bundle_id, reporter);
    auto [stop_sender, stop_receiver] = runtime::unbounded_channel<StopMessage>();
    // The shared pointers let the callable be copied without copying the receiver. run() moves the
    // receiver out, so the callable is good for one run.
    auto thread = spawn([supervisor, receiver = std::make_shared<runtime::Receiver<StopMessage>>(
                                         std::move(stop_receiver))]() mutable { supervisor->run(std::move(*receiver)); });
    if (!thread) {
        // With no thread there is no run() to end the capture, so the supervisor is shut down here
        // before the error is returned.
        supervisor->finish();
        return CaptureError::other(thread.error().message);
    }
    return CaptureHandle(std::move(stop_sender), std::move(*thread), 0);
}

}  // namespace tandrel::capture
