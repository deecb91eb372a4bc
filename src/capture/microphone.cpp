/*
 * Starts an input on the default input device in the format its first stream reports. start_on
 * lists the device's input streams, reads the first one's virtual format, fills a Client from it
 * and hands that to DeviceInput::start. Its errors come back as results, which start_microphone
 * turns into a diagnostics line and an empty optional, so its caller sees only whether there is a
 * microphone.
 */
#include "capture/microphone.hpp"

#include "capture/resampling_notice.hpp"
#include "platform/four_char.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tandrel::capture {

namespace ca = ::tandrel::platform::core_audio;
using ::tandrel::platform::hex_code;

namespace {

Result<Microphone> start_on(ca::AudioObjectID device, std::shared_ptr<Reporter> reporter) {
    const ca::PropertyAddress streams_address{ca::selector::device_streams, ca::scope::input, ca::main_element};
    std::uint32_t size = 0;
    // The number of streams differs between devices, so the size is asked first and the buffer
    // made to fit.
    if (const auto status = ca::AudioObjectGetPropertyDataSize(device, &streams_address, 0, nullptr, &size);
        status != ca::status::ok) {
        return fail("sizing {} failed with {}", hex_code(ca::selector::device_streams), status);
    }
    std::vector<std::uint8_t> bytes(size, 0);
    std::uint32_t returned = size;
    if (const auto status =
            ca::AudioObjectGetPropertyData(device, &streams_address, 0, nullptr, &returned, bytes.data());
        status != ca::status::ok) {
        return fail("reading {} failed with {}", hex_code(ca::selector::device_streams), status);
    }
    // The list can change between the two calls, so the smaller size counts. Below the size of one
    // id there is no stream to copy out.
    if (std::min(size, returned) < sizeof(ca::AudioObjectID)) return fail("the microphone has no input stream");
    ca::AudioObjectID stream = 0;
    // Only the first stream id is used; memcpy takes it from the raw bytes without relying on
    // their alignment.
    std::memcpy(&stream, bytes.data(), sizeof stream);

    const ca::PropertyAddress format_address{ca::selector::stream_virtual_format, ca::scope::global, ca::main_element};
    ca::StreamDescription description;
    std::uint32_t format_size = sizeof description;
    if (const auto status = ca::AudioObjectGetPropertyData(stream, &format_address, 0, nullptr, &format_size, &description);
        status != ca::status::ok) {
        return fail("reading {} failed with {}", hex_code(ca::selector::stream_virtual_format), status);
    }
    const auto format = stream_format_of(description);

    // expected_buffers stays absent, so io_proc uses all the buffers of a cycle.
    auto client = std::make_unique<Client>();
    client->format = format.format;
    client->interleaved = format.interleaved;
    client->reporter = std::move(reporter);
    client->source = records::AudioSource::Mic;
    if (needs_resampling(format.rate)) {
        diagnostics::write(resampling_notice(records::AudioSource::Mic, format.rate, format.format));
        // The resampler has to be in place before the input starts, because the callback may run
        // as soon as the device does.
        client->resampler.emplace(format.rate);
    }
    auto input = DeviceInput::start(device, std::move(client));
    if (!input) return std::move(input).error();
    return Microphone{std::move(*input), device};
}

}  // namespace

std::optional<Microphone> start_microphone(const std::shared_ptr<Reporter>& reporter) {
    const auto device = default_device(ca::selector::default_input_device);
    if (!device) return std::nullopt;
    auto microphone = start_on(*device, reporter);
    if (!microphone) {
        diagnostics::write("capture: the microphone did not start: {}", microphone.error().message);
        return std::nullopt;
    }
    return std::move(*microphone);
}

}  // namespace tandrel::capture
