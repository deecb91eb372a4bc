/*
 * Drives the simulated media host in virtual time and keeps copies of what it delivers, so that
 * tests can examine sound and pictures after the callbacks have returned. A test builds its source
 * with the tap, aggregate device or window stream helpers, then advances the clock and pumps the
 * host. The two collectors receive the deliveries, reduce them to plain values and append them
 * under a mutex, and their getters return copies under the same mutex. Setup helpers report a
 * refusal as a test failure at once, but the test goes on, so callers may get a null stream.
 */
#include "media_fixture.hpp"

#include "platform/core_media.hpp"
#include "platform/core_video.hpp"
#include "platform/tap_description.hpp"

#include <cstring>

namespace tandrel::platform::sim::testing {

// Pumping after each small advance lets the host deliver at intermediate times instead of all at
// the end. The step must be positive, or the loop does not finish.
void MediaHostFixture::run_for(runtime::Duration total, runtime::Duration step) {
    for (runtime::Duration done{0}; done < total; done += step) {
        // The last step is cut to what remains: a total of 25 ms in steps of 10 ms advances by 10,
        // 10 and 5.
        clock->advance(std::min(step, total - done));
        host().media().pump();
    }
}

ca::OSStatus CycleRecorder::proc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* input,
                                 const ca::AudioTimeStamp* input_time, ca::AudioBufferList*, const ca::AudioTimeStamp*,
                                 void* client_data) {
    // The recorder itself must be registered as the client data, and must outlive the procedure's
    // registration.
    auto* self = static_cast<CycleRecorder*>(client_data);
    Cycle cycle;
    cycle.sample_time = input_time->sample_time;
    cycle.host_time = input_time->host_time;
    cycle.flags = input_time->flags;
    // A callback without input is still recorded, as a cycle with no buffers, so the number of
    // cycles matches the number of callbacks.
    for (std::uint32_t b = 0; input != nullptr && b < input->number_buffers; ++b) {
        const auto& buffer = input->buffers[b];
        Cycle::Buffer copy;
        copy.channels = buffer.number_channels;
        // The size counts samples over all interleaved channels: 3,840 bytes give 960 floats,
        // which is 480 frames of stereo. A buffer without data keeps its size and reads as zeros.
        copy.samples.resize(buffer.data_byte_size / sizeof(float));
        if (buffer.data != nullptr) std::memcpy(copy.samples.data(), buffer.data, copy.samples.size() * sizeof(float));
        cycle.buffers.push_back(std::move(copy));
    }
    // The samples are copied before the lock is taken, so a test calling cycles() holds up the
    // delivering thread only for the append.
    std::lock_guard lock(self->mutex_);
    self->cycles_.push_back(std::move(cycle));
    return ca::status::ok;
}

std::vector<Cycle> CycleRecorder::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

ca::AudioObjectID create_tap(const std::vector<ca::AudioObjectID>& processes, std::string* uuid) {
    ns::Array numbers;
    for (const auto process : processes) numbers.push_back(ns::number_with_unsigned_int(process));
    auto description = ca::TapDescription::init_stereo_mixdown_of_processes(ns::array_with_objects(std::move(numbers)));
    description->set_private(true);
    ca::AudioObjectID tap = 0;
    EXPECT_EQ(ca::AudioHardwareCreateProcessTap(description.get(), &tap), ca::status::ok);
    // The description's identifier, not the numeric object id, is what create_aggregate needs to
    // include this tap. Callers that don't build an aggregate can pass null.
    if (uuid) *uuid = description->uuid_string();
    return tap;
}

// Either part may be left out. Its list is then present but empty, so the same description serves
// for a device with only a microphone, only a tap, or both.
ca::AudioObjectID create_aggregate(const std::optional<std::string>& subdevice_uid,
                                   const std::optional<std::string>& tap_uuid) {
    auto entry = [](const std::string& uid) { return ns::dictionary_with_objects({{"uid", ns::string_with_utf8(uid)}}); };
    ns::Array subdevices, taps;
    if (subdevice_uid) subdevices.push_back(entry(*subdevice_uid));
    if (tap_uuid) taps.push_back(entry(*tap_uuid));
    auto description = ns::dictionary_with_objects({
        {"uid", ns::string_with_utf8(ns::new_uuid_string())},
        {"private", ns::number_with_bool(true)},
        {"subdevices", ns::array_with_objects(std::move(subdevices))},
        {"taps", ns::array_with_objects(std::move(taps))},
    });
    ca::AudioObjectID device = 0;
    EXPECT_EQ(ca::AudioHardwareCreateAggregateDevice(description, &device), ca::status::ok);
    return device;
}

namespace {

// A sample buffer's presentation time in nanoseconds; -1 without a timescale.
std::int64_t presentation_nanoseconds(core_media::CMSampleBufferRef buffer) {
    const auto time = core_media::CMSampleBufferGetPresentationTimeStamp(buffer);
    return time.timescale > 0
               ? static_cast<std::int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale)
               : -1;
}

}  // namespace

// Sound and pictures take separate paths. Each reads what it needs while the buffer is at hand and
// locks only to store the result, so no reference to the buffer is kept.
void FrameCollector::did_output_sample_buffer(core_media::CMSampleBufferRef buffer, sck::OutputType type) {
    namespace cm = core_media;
    namespace cv = core_video;
    // Microphone buffers take this path as well as the stream's own audio; the stored type tells
    // them apart.
    if (type != sck::OutputType::screen) {
        ca::AudioBufferList list{};
        cm::CMBlockBufferRef block = nullptr;
        // A buffer whose audio list cannot be obtained leaves no entry, so it does not show in the
        // counts.
        if (cm::CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(buffer, &list, &block) != cm::status::ok) return;
        std::size_t frames = 0;
        std::optional<float> first;
        if (list.number_buffers > 0 && list.buffers[0].number_channels > 0) {
            // The first buffer is enough to count frames in either layout. Interleaved stereo of
            // 3,840 bytes gives 3,840 / 4 / 2 = 480; with one channel per buffer, 1,920 bytes give
            // 480 too.
            frames = list.buffers[0].data_byte_size / sizeof(float) / list.buffers[0].number_channels;
            if (frames > 0) {
                float sample = 0;
                std::memcpy(&sample, list.buffers[0].data, sizeof sample);
                first = sample;
            }
        }
        // The list points into memory held by this retained block, so the release has to follow
        // the last read of the samples.
        cm::CMBlockBufferRelease(block);
        std::lock_guard lock(mutex_);
        audio_.push_back({type, presentation_nanoseconds(buffer), frames});
        // Microphone sound and empty buffers leave the previous value in place.
        if (type == sck::OutputType::audio && first) newest_sound_ = first;
        return;
    }
    // A frame is stored even when it has no image or its pixels cannot be locked; its marks then
    // keep their initial value. The number of frames is therefore the number of deliveries, not of
    // readable pictures.
    DeliveredFrame frame;
    frame.nanoseconds = presentation_nanoseconds(buffer);
    if (auto* pixels = cm::CMSampleBufferGetImageBuffer(buffer)) {
        // The plane's address is valid only between lock and unlock, so the marks are read inside.
        // The unlock must pass the same read-only flag as the lock.
        if (cv::CVPixelBufferLockBaseAddress(pixels, cv::lock_read_only) == cv::success) {
            const auto* luma = static_cast<const std::uint8_t*>(cv::CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
            // Rows may be padded beyond the picture's width, so the span covers stride times rows
            // and the reader gets the stride separately.
            const auto stride = cv::CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
            const auto rows = cv::CVPixelBufferGetHeightOfPlane(pixels, 0);
            if (luma != nullptr) {
                frame.marks = read_marks(std::span(luma, stride * rows),
                                         static_cast<std::uint32_t>(cv::CVPixelBufferGetWidth(pixels)),
                                         static_cast<std::uint32_t>(cv::CVPixelBufferGetHeight(pixels)), stride);
            }
            cv::CVPixelBufferUnlockBaseAddress(pixels, cv::lock_read_only);
        }
    }
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
}

std::vector<DeliveredFrame> FrameCollector::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::size_t> FrameCollector::audio_frames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> frames;
    for (const auto& buffer : audio_) frames.push_back(buffer.frames);
    return frames;
}

std::vector<DeliveredAudio> FrameCollector::audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
}

// Empty until a non-empty buffer of the stream's own audio has arrived.
std::optional<float> FrameCollector::newest_sound() const {
    std::lock_guard lock(mutex_);
    return newest_sound_;
}

std::shared_ptr<sck::Stream> start_window_stream(std::uint32_t window_id, std::uint32_t width, std::uint32_t height,
                                                 std::int64_t interval_value, std::int32_t interval_timescale,
                                                 const std::shared_ptr<sck::StreamOutput>& output,
                                                 const std::vector<sck::OutputType>& types) {
    sck::Error error;
    sck::Window window;
    window.window_id = window_id;
    auto filter = sck::ContentFilter::init_with_desktop_independent_window(window, &error);
    if (!filter) {
        ADD_FAILURE() << "no filter: " << error.text;
        return nullptr;
    }
    auto configuration = sck::StreamConfiguration::create();
    configuration->set_width(width);
    configuration->set_height(height);
    configuration->set_pixel_format(core_video::pixel_format::nv12_video_range);
    // The interval is a fraction of a second: 1 over 20 means at least 50 ms between frames. A
    // timescale of zero or less leaves the configuration's default.
    if (interval_timescale > 0) {
        configuration->set_minimum_frame_interval({interval_value, interval_timescale, core_media::time_flag::valid, 0});
    }
    // Capture of sound is switched on in the configuration before the stream is made from it; the
    // outputs are attached afterwards, before the start, so that the first delivery finds them.
    for (const auto type : types) {
        if (type == sck::OutputType::audio) configuration->set_captures_audio(true);
        if (type == sck::OutputType::microphone) {
            EXPECT_TRUE(configuration->set_capture_microphone(true, &error));
        }
    }
    auto stream = sck::Stream::init_with_filter(filter, configuration, nullptr, &error);
    if (!stream) {
        ADD_FAILURE() << "no stream: " << error.text;
        return nullptr;
    }
    for (const auto type : types) EXPECT_TRUE(stream->add_stream_output(output, type, nullptr, &error)) << error.text;
    std::optional<std::string> refusal;
    // The block writes to a local variable that is read straight after, so this relies on the
    // completion running before start_capture returns.
    stream->start_capture(sck::CompletionBlock{[&](const sck::Error* e) {
        if (e) refusal = e->text;
    }});
    if (refusal) {
        ADD_FAILURE() << "not started: " << *refusal;
        return nullptr;
    }
    return stream;
}

// The caller's pointer is cleared even when the stop is refused, and a null stream is accepted, so
// a second call does nothing.
void stop_stream(std::shared_ptr<sck::Stream>& stream) {
    if (!stream) return;
    std::optional<std::string> refusal;
    stream->stop_capture(sck::CompletionBlock{[&](const sck::Error* e) {
        if (e) refusal = e->text;
    }});
    // The streamed message is evaluated only when the expectation fails, so the optional is
    // dereferenced only when it holds a text.
    EXPECT_FALSE(refusal) << *refusal;
    stream.reset();
}

}  // namespace tandrel::platform::sim::testing
