#pragma once

// One CoreAudio IO callback on one device, turning each cycle's input buffers into interleaved stereo at
// 48 kHz stamped in host-clock milliseconds. Releasing the input stops and destroys its IO procedure
// before the client the callback reads is freed.

#include "capture/reporter.hpp"
#include "capture/samples.hpp"
#include "capture/stereo_resampler.hpp"
#include "common/result.hpp"
#include "platform/audio_hardware.hpp"
#include "records/audio_source.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tandrel::capture {

namespace ca = ::tandrel::platform::core_audio;

struct Client {
    // The input's own buffers are the last n of each cycle (an aggregate device lists its sub-device's
    // buffers first); absent: all of them.
    std::optional<std::size_t> expected_buffers;
    SampleFormat format = SampleFormat::F32;
    bool interleaved = true;
    std::shared_ptr<Reporter> reporter;
    std::mutex resampler_mutex;
    std::optional<StereoResampler> resampler;
    records::AudioSource source = records::AudioSource::Mic;
};

// What the program reads from a 40-byte stream description.
struct StreamFormat {
    SampleFormat format = SampleFormat::F32;
    bool interleaved = true;
    double rate = 48'000;
    std::uint32_t channels = 1;
};
StreamFormat stream_format_of(const ca::StreamDescription& description);

class DeviceInput {
public:
    // Fails with "AudioDeviceCreateIOProcID failed with {}" or "AudioDeviceStart failed with {}",
    // leaving no IO procedure behind.
    static Result<DeviceInput> start(ca::AudioObjectID device, std::unique_ptr<Client> client);

    DeviceInput(DeviceInput&& other) noexcept;
    DeviceInput& operator=(DeviceInput&& other) noexcept;
    ~DeviceInput() { release(); }

    ca::AudioObjectID device() const { return device_; }

private:
    DeviceInput(ca::AudioDeviceIOProcID proc_id, std::unique_ptr<Client> client, ca::AudioObjectID device)
        : proc_id_(proc_id), client_(std::move(client)), device_(device) {}
    void release();

    ca::AudioDeviceIOProcID proc_id_ = nullptr;
    std::unique_ptr<Client> client_;
    ca::AudioObjectID device_ = 0;
};

// The IO callback; the client data is a Client. Always answers 0.
ca::OSStatus io_proc(ca::AudioObjectID device, const ca::AudioTimeStamp* now, const ca::AudioBufferList* input,
                     const ca::AudioTimeStamp* input_time, ca::AudioBufferList* output,
                     const ca::AudioTimeStamp* output_time, void* client_data);

// The system object's device for a selector ('dIn ', 'dOut'); none on a read error or id 0.
std::optional<ca::AudioObjectID> default_device(std::uint32_t selector);

}  // namespace tandrel::capture
