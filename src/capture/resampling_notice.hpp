#pragma once

#include "capture/samples.hpp"
#include "records/audio_source.hpp"

#include <string>

namespace tandrel::capture {

// Audio off 48 kHz by more than this is resampled.
inline constexpr double resampling_tolerance_hz = 0.5;
bool needs_resampling(double rate);

// "44100" for a whole rate, "44100.5" otherwise.
std::string rate_text(double rate);

// Printed once when a source starts being resampled.
std::string resampling_notice(records::AudioSource source, double rate, SampleFormat format);

}  // namespace tandrel::capture
