#pragma once

// What the media tests of the simulated host share: a host on virtual time that must leave no platform
// object alive, an IO procedure that keeps every cycle it is handed, and the few builders (taps,
// aggregate devices, window streams) written the way capture code calls them.

#include "platform/audio_hardware.hpp"
#include "platform/foundation.hpp"
#include "platform/live_objects.hpp"
#include "platform/screen_capture_kit.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/painter.hpp"
#include "runtime/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::platform::sim::testing {

namespace ca = core_audio;

class MediaHostFixture : public ::testing::Test {
protected:
    void TearDown() override {
        host_.reset();
        EXPECT_THAT(live_objects(), ::testing::IsEmpty());
    }
    Host& host() { return **host_; }
    // Moves virtual time by `total` in steps of `step`, delivering what is due after each step.
    void run_for(runtime::Duration total, runtime::Duration step);

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    std::optional<ScopedHost> host_{std::in_place, clock};
};

// One IO cycle as the procedure saw it: its input time and each input buffer as floats.
struct Cycle {
    double sample_time = 0;
    std::uint64_t host_time = 0;
    std::uint32_t flags = 0;
    struct Buffer {
        std::uint32_t channels = 0;
        std::vector<float> samples;
    };
    std::vector<Buffer> buffers;
};

class CycleRecorder {
public:
    static ca::OSStatus proc(ca::AudioObjectID device, const ca::AudioTimeStamp* now, const ca::AudioBufferList* input,
                             const ca::AudioTimeStamp* input_time, ca::AudioBufferList* output,
                             const ca::AudioTimeStamp* output_time, void* client_data);
    std::vector<Cycle> cycles() const;

private:
    mutable std::mutex mutex_;
    std::vector<Cycle> cycles_;
};

// A private tap on these process objects; ends the test on failure.
ca::AudioObjectID create_tap(const std::vector<ca::AudioObjectID>& processes, std::string* uuid);
// A private aggregate device of an optional sub-device and an optional tap.
ca::AudioObjectID create_aggregate(const std::optional<std::string>& subdevice_uid,
                                   const std::optional<std::string>& tap_uuid);

// One delivered frame: its time in nanoseconds and its painted marks, if any.
struct DeliveredFrame {
    std::int64_t nanoseconds = 0;
    std::optional<FrameMarks> marks;
};

// One delivered audio buffer: its output, its time in nanoseconds and its frame count.
struct DeliveredAudio {
    sck::OutputType type = sck::OutputType::audio;
    std::int64_t nanoseconds = 0;
    std::size_t frames = 0;
};

class FrameCollector final : public sck::StreamOutput {
public:
    void did_output_sample_buffer(core_media::CMSampleBufferRef buffer, sck::OutputType type) override;
    std::vector<DeliveredFrame> frames() const;
    // Frames of the microphone and audio outputs: the frame count of each buffer's first channel.
    std::vector<std::size_t> audio_frames() const;
    std::vector<DeliveredAudio> audio() const;
    // The first sample of the newest buffer of the audio output (not the microphone's), once one came.
    std::optional<float> newest_sound() const;

private:
    mutable std::mutex mutex_;
    std::vector<DeliveredFrame> frames_;
    std::vector<DeliveredAudio> audio_;
    std::optional<float> newest_sound_;
};

// A started window stream with the given minimum frame interval (a CMTime of value/timescale; 0/0 leaves
// it unset) and outputs; null, with a test failure, when the host refused.
std::shared_ptr<sck::Stream> start_window_stream(std::uint32_t window_id, std::uint32_t width, std::uint32_t height,
                                                 std::int64_t interval_value, std::int32_t interval_timescale,
                                                 const std::shared_ptr<sck::StreamOutput>& output,
                                                 const std::vector<sck::OutputType>& types);
void stop_stream(std::shared_ptr<sck::Stream>& stream);

}  // namespace tandrel::platform::sim::testing
