/*
 * Renders voices into mono samples and packs those into the bytes of a stream format. A cycle is
 * made by taking its length from the rate, filling a mono vector for that many frames, and
 * encoding it. No playback position is kept here: the caller passes the index of the first sample,
 * and advancing it by the frames rendered keeps consecutive cycles continuous. The setters take
 * the core's mutex themselves, while the rendering methods read the same maps and rely on the
 * caller holding it.
 */
#include "platform/sim/sounds.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel::platform::sim {

namespace ca = core_audio;

// Rounds to whole frames: 44100 gives 441, 11025 gives 110 (from 110.25), and a rate of 0 still
// gives 1.
std::size_t frames_per_cycle(double rate) {
    return static_cast<std::size_t>(std::max<long long>(1, std::llround(rate * 0.01)));
}

std::vector<AudioData> encode(const std::vector<float>& mono, const ca::StreamDescription& format) {
    const std::uint32_t channels = std::max<std::uint32_t>(1, format.channels_per_frame);
    const bool is_float = (format.format_flags & ca::format_flag::is_float) != 0;
    const bool interleaved = (format.format_flags & ca::format_flag::non_interleaved) == 0;
    // Float samples are written as 32 bits whatever the format's bits_per_channel says.
    const std::uint32_t bits = is_float ? 32 : format.bits_per_channel;
    auto value = [&](std::size_t frame, std::uint32_t channel) {
        return channel == 0 ? mono[frame] : mono[frame] * 0.5f;
    };
    auto put = [&](std::vector<std::uint8_t>& out, float v) {
        // Mixed voices are summed without a limit, so two at 0.8 arrive as 1.6 and are held at 1.0
        // here; the integer conversions below would overflow otherwise.
        v = std::clamp(v, -1.0f, 1.0f);
        if (bits == 16) {
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
            const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
            out.insert(out.end(), p, p + 2);
        } else if (bits == 32 && !is_float) {
            // Scaled in double because float cannot hold 2147483647: it would round up to
            // 2147483648, one past the largest int32.
            const auto s = static_cast<std::int32_t>(std::llround(static_cast<double>(v) * 2147483647.0));
            const auto* p = reinterpret_cast<const std::uint8_t*>(&s);
            out.insert(out.end(), p, p + 4);
        } else {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            out.insert(out.end(), p, p + 4);
        }
    };
    std::vector<AudioData> buffers;
    if (interleaved) {
        AudioData data;
        data.channels = channels;
        for (std::size_t f = 0; f < mono.size(); ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) put(data.bytes, value(f, c));
        }
        buffers.push_back(std::move(data));
    } else {
        for (std::uint32_t c = 0; c < channels; ++c) {
            AudioData data;
            data.channels = 1;
            for (std::size_t f = 0; f < mono.size(); ++f) put(data.bytes, value(f, c));
            buffers.push_back(std::move(data));
        }
    }
    return buffers;
}

std::int64_t nanos_of(runtime::Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Sounds::Sounds(Core& core, AudioObjects& objects) : core_(core), objects_(objects) {}

void Sounds::set_voice(std::int32_t pid, Voice voice) {
    std::lock_guard lock(core_.mutex());
    // Mixing skips a pid without an audio object, so the object is registered under the same lock
    // that stores the voice.
    objects_.register_audio_locked(pid);
    voices_[pid] = std::move(voice);
}

void Sounds::set_device_voice(const std::string& uid, Voice voice) {
    std::lock_guard lock(core_.mutex());
    device_voices_[uid] = std::move(voice);
}

std::vector<float> Sounds::mix(std::size_t frames, std::int64_t first, double rate,
                               const std::function<bool(std::int32_t, ca::AudioObjectID)>& heard) const {
    std::vector<float> mono(frames, 0.0f);
    for (const auto& [pid, voice] : voices_) {
        // The object is looked up first because the filter is given its id as well as the pid.
        const auto object = objects_.process_object_locked(pid);
        if (!object || !heard(pid, *object)) continue;
        for (std::size_t f = 0; f < frames; ++f) mono[f] += voice.at(first + static_cast<std::int64_t>(f), rate);
    }
    return mono;
}

std::vector<float> Sounds::device_mono(const std::string& uid, std::size_t frames, std::int64_t first,
                                       double rate) const {
    std::vector<float> mono(frames, 0.0f);
    if (auto it = device_voices_.find(uid); it != device_voices_.end()) {
        for (std::size_t f = 0; f < frames; ++f) mono[f] = it->second.at(first + static_cast<std::int64_t>(f), rate);
    }
    return mono;
}

}  // namespace tandrel::platform::sim
