/*
 * Defines a voice as a function of sample index and rate, so a sample can be computed at any
 * position without playing what comes before it. Tones are calculated, while recordings are held
 * as 48 kHz mono and looped. The WAV reader produces such a recording by collecting the format and
 * data chunks, decoding the first channel and resampling it.
 */
#include "platform/sim/voice.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace tandrel::platform::sim {

Voice Voice::tone(double frequency, double amplitude) {
    Voice voice;
    voice.kind = Kind::tone;
    voice.frequency = frequency;
    voice.amplitude = amplitude;
    return voice;
}

Voice Voice::speech(std::vector<float> samples_48k) {
    Voice voice;
    voice.kind = Kind::samples;
    voice.samples = std::make_shared<const std::vector<float>>(std::move(samples_48k));
    return voice;
}

float Voice::at(std::int64_t index, double rate) const {
    switch (kind) {
        case Kind::silence: return 0.0f;
        case Kind::tone: {
            // The phase is reduced per whole period first, so long runs keep their precision.
            const double period = rate / frequency;
            // At 48000 a 1000 Hz tone has a period of 48 samples, so index 60 leaves 12, phase
            // 0.25, the peak of the sine.
            const double phase = std::fmod(static_cast<double>(index), period) / period;
            return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * phase));
        }
        case Kind::samples: {
            if (!samples || samples->empty()) return 0.0f;
            // Maps the index to the stored 48 kHz timeline by nearest sample: index 100 at 24000
            // reads sample 200.
            const auto at48 = static_cast<std::int64_t>(std::llround(static_cast<double>(index) * 48'000.0 / rate));
            const auto size = static_cast<std::int64_t>(samples->size());
            // The second modulo keeps negative positions in range, since % keeps the sign: with 5
            // samples, -1 becomes 4 and 7 becomes 2.
            return (*samples)[static_cast<std::size_t>(((at48 % size) + size) % size)];
        }
    }
    return 0.0f;
}

namespace {

std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift, so a high top byte cannot overflow a signed int.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

Result<Voice> read_wav_voice(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not open {}", path.string());
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("{} is not a WAV file", path.string());
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t data_size = 0;
    // Chunks may come in any order and unknown ones are stepped over; the condition guarantees a
    // full 8-byte chunk header before it is read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const auto size = le32(bytes.data() + at + 4);
        const auto* body = bytes.data() + at + 8;
        // A declared size that runs past the end of the file is cut to the bytes present, so a
        // truncated recording still yields its samples.
        const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            data = body;
            data_size = available;
        }
        at += 8 + size + (size & 1);
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (data == nullptr || channels == 0 || rate == 0 || (!pcm16 && !float32)) {
        return fail("{} holds no 16-bit or float PCM", path.string());
    }
    // The loop steps by whole frames but decodes only the first channel: 16-bit stereo advances 4
    // bytes and reads 2. An incomplete last frame is dropped.
    const std::size_t frame = channels * (bits / 8u);
    std::vector<float> source;
    for (std::size_t at = 0; at + frame <= data_size; at += frame) {
        if (pcm16) {
            source.push_back(static_cast<float>(static_cast<std::int16_t>(le16(data + at))) / 32768.0f);
        } else {
            float value;
            // Copied bytewise because the data chunk need not be aligned for a float.
            std::memcpy(&value, data + at, 4);
            source.push_back(value);
        }
    }
    std::vector<float> at48;
    // 441 samples at 44100 become 480. An empty source gives 0, so the loop never evaluates
    // source.size() - 1 on it.
    const auto out_count = static_cast<std::size_t>(static_cast<double>(source.size()) * 48'000.0 / rate);
    at48.reserve(out_count);
    for (std::size_t i = 0; i < out_count; ++i) {
        // The nearest source sample: truncating would play recorded speech up to one sample late.
        const auto nearest = static_cast<std::size_t>(std::llround(static_cast<double>(i) * rate / 48'000.0));
        // Rounding can land one past the end: 2 samples at 24000 give 4 outputs, and the last asks
        // for 1.5, rounded to 2, which is held at 1.
        const auto from = std::min(source.size() - 1, nearest);
        at48.push_back(source[from]);
    }
    return Voice::speech(std::move(at48));
}

}  // namespace tandrel::platform::sim
