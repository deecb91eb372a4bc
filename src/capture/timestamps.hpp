#pragma once

// Milliseconds on the capture clock, for every sample handed to the sink.

#include "platform/core_media.hpp"

#include <cstdint>
#include <optional>

namespace tandrel::capture {

// value x 1000 / timescale in 128-bit arithmetic, truncated toward zero; none when the timescale is
// below 1 or the result does not fit 64 bits.
std::optional<std::int64_t> presentation_ms(const ::tandrel::platform::core_media::CMTime& time);

// Host clock ticks to milliseconds, truncated.
std::int64_t host_time_ms(std::uint64_t host_time);

}  // namespace tandrel::capture
