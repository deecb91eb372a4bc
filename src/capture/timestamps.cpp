/*
 * Converts media times and host clock ticks to whole milliseconds, refusing media times that
 * cannot be expressed.
 */
#include "capture/timestamps.hpp"

#include "platform/audio_hardware.hpp"

#include <limits>

namespace tandrel::capture {

std::optional<std::int64_t> presentation_ms(const ::tandrel::platform::core_media::CMTime& time) {
    if (time.timescale < 1) return std::nullopt;
    // A nanosecond timescale would overflow 64 bits in the product after about 107 days. A value
    // of 1001 at timescale 600 gives 1668.
    const __int128 ms = static_cast<__int128>(time.value) * 1000 / time.timescale;
    if (ms > std::numeric_limits<std::int64_t>::max() || ms < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ms);
}

std::int64_t host_time_ms(std::uint64_t host_time) {
    const auto nanos = ::tandrel::platform::core_audio::AudioConvertHostTimeToNanos(host_time);
    return static_cast<std::int64_t>(nanos / 1'000'000u);
}

}  // namespace tandrel::capture
