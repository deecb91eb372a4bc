/*
 * Reads a device through a CoreAudio IO procedure and passes its audio to a sink.
 * DeviceInput::start registers io_proc with the Client's address, and the system then calls it
 * with each cycle's buffers. A cycle is decoded to floats, interleaved as stereo, resampled if the
 * client has a resampler, and handed to the reporter's sink with its host time. DeviceInput owns
 * the Client, so the procedure has to be gone before the Client is freed.
 */
#include "capture/device_input.hpp"

#include "capture/timestamps.hpp"

#include <span>
#include <vector>

namespace tandrel::capture {

// The float flag wins whatever the bit depth, and a depth other than 16 or 32 is read as F32 too.
// 16 bits without that flag at 44100 Hz gives I16 at 44100; a rate or channel count of 0 becomes
// 48000 or 1.
StreamFormat stream_format_of(const ca::StreamDescription& description) {
    StreamFormat format;
    if ((description.format_flags & ca::format_flag::is_float) != 0) {
        format.format = SampleFormat::F32;
    } else if (description.bits_per_channel == 16) {
        format.format = SampleFormat::I16;
    } else if (description.bits_per_channel == 32) {
        format.format = SampleFormat::I32;
    } else {
        format.format = SampleFormat::F32;
    }
    format.interleaved = (description.format_flags & ca::format_flag::non_interleaved) == 0;
    format.rate = description.sample_rate > 0 ? description.sample_rate : 48'000;
    format.channels = description.channels_per_frame > 0 ? description.channels_per_frame : 1;
    return format;
}

Result<DeviceInput> DeviceInput::start(ca::AudioObjectID device, std::unique_ptr<Client> client) {
    ca::AudioDeviceIOProcID proc_id = nullptr;
    // The raw pointer stays valid when the unique_ptr later moves into the DeviceInput, since the
    // Client itself stays where it is.
    if (const auto status = ca::AudioDeviceCreateIOProcID(device, &io_proc, client.get(), &proc_id);
        status != ca::status::ok) {
        return fail("AudioDeviceCreateIOProcID failed with {}", status);
    }
    if (const auto status = ca::AudioDeviceStart(device, proc_id); status != ca::status::ok) {
        // No DeviceInput exists yet whose release would destroy the procedure, so it is done here,
        // before client is freed on return.
        ca::AudioDeviceDestroyIOProcID(device, proc_id);
        return fail("AudioDeviceStart failed with {}", status);
    }
    return DeviceInput(proc_id, std::move(client), device);
}

// The null left in other makes its release skip the stop and destroy, so the procedure has a
// single owner.
DeviceInput::DeviceInput(DeviceInput&& other) noexcept
    : proc_id_(std::exchange(other.proc_id_, nullptr)), client_(std::move(other.client_)), device_(other.device_) {}

DeviceInput& DeviceInput::operator=(DeviceInput&& other) noexcept {
    if (this != &other) {
        // Overwriting proc_id_ first would lose the id needed to stop the current procedure.
        release();
        proc_id_ = std::exchange(other.proc_id_, nullptr);
        client_ = std::move(other.client_);
        device_ = other.device_;
    }
    return *this;
}

void DeviceInput::release() {
    if (proc_id_ != nullptr) {
        // Stop waits for a callback in flight, so the client is not freed under it.
        ca::AudioDeviceStop(device_, proc_id_);
        ca::AudioDeviceDestroyIOProcID(device_, proc_id_);
        proc_id_ = nullptr;
    }
    client_.reset();
}

ca::OSStatus io_proc(ca::AudioObjectID /*device*/, const ca::AudioTimeStamp* /*now*/, const ca::AudioBufferList* input,
                     const ca::AudioTimeStamp* input_time, ca::AudioBufferList* /*output*/,
                     const ca::AudioTimeStamp* /*output_time*/, void* client_data) {
    auto* client = static_cast<Client*>(client_data);
    // Without a valid host time the cycle cannot be stamped, so it is dropped whole.
    if (client == nullptr || input_time == nullptr ||
        (input_time->flags & ca::time_stamp_flag::host_time_valid) == 0) {
        return 0;
    }
    try {
        std::span<const ca::AudioBuffer> buffers;
        if (input != nullptr && input->buffers != nullptr) buffers = {input->buffers, input->number_buffers};
        // With 3 buffers and 1 expected, only the third is kept; with fewer than expected, all
        // stay.
        if (client->expected_buffers && buffers.size() >= *client->expected_buffers) {
            buffers = buffers.last(*client->expected_buffers);
        }
        std::vector<std::span<const std::byte>> present;
        std::vector<std::uint32_t> channels;
        for (const auto& buffer : buffers) {
            // A buffer without data is left out of both lists, which keeps present and channels
            // matched by index.
            if (buffer.data == nullptr) continue;
            present.emplace_back(static_cast<const std::byte*>(buffer.data), buffer.data_byte_size);
            channels.push_back(buffer.number_channels);
        }
        std::vector<std::vector<float>> decoded;
        std::vector<ChannelBuffer> groups;
        if (!present.empty()) {
            // Interleaved input is read from the first present buffer alone, with that buffer's
            // channel count; otherwise each buffer counts as one channel.
            if (client->interleaved) {
                decoded.push_back(decode_samples(present.front(), client->format));
                groups.push_back(ChannelBuffer{decoded.back(), channels.front()});
            } else {
                // Reserved up front so that decoded does not reallocate while groups is built from
                // its elements.
                decoded.reserve(present.size());
                for (const auto& bytes : present) {
                    decoded.push_back(decode_samples(bytes, client->format));
                    groups.push_back(ChannelBuffer{decoded.back(), 1});
                }
            }
        }
        auto samples = interleave_stereo(groups);
        {
            // The lock covers the resampling only and is released before the sink is called.
            std::lock_guard lock(client->resampler_mutex);
            if (client->resampler) samples = client->resampler->process(samples);
        }
        if (samples.empty() || !client->reporter) return 0;
        const auto pts = host_time_ms(input_time->host_time);
        if (const auto& sink = client->reporter->sink()) sink->audio(client->source, pts, std::move(samples));
    } catch (...) {
        // A real-time callback has nowhere to report to; the cycle is lost.
    }
    return 0;
}

std::optional<ca::AudioObjectID> default_device(std::uint32_t selector) {
    const ca::PropertyAddress address{selector, ca::scope::global, ca::main_element};
    ca::AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    if (ca::AudioObjectGetPropertyData(ca::system_object, &address, 0, nullptr, &size, &device) != ca::status::ok) {
        return std::nullopt;
    }
    if (device == 0) return std::nullopt;
    return device;
}

}  // namespace tandrel::capture
