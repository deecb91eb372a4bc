/*
 * Makes the looped sound of a two-person call. Both lines are spoken by espeak-ng, converted by
 * sox and read back as mono samples. They are then levelled and laid one after the other on a
 * common timeline, and the microphone track is mixed from the user and a filtered echo of the far
 * side. Whatever is computed across the loop's end wraps to its start, so that the sound can
 * repeat without a seam.
 */
#include "conversation.hpp"

#include "run_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tandrel::demo {

namespace {

// Delays are in samples: 40 ms at 48 kHz is 1,920 and 65 ms is 3,120.
struct Reflection {
    std::size_t delay;
    float gain;
};
constexpr Reflection kReflections[] = {{40 * kRate / 1000, 0.30f}, {65 * kRate / 1000, 0.12f}};
constexpr float kLowPass = 0.55f;  // weight of the previous output sample

}  // namespace

void normalise(std::vector<float>& samples, float peak) {
    float loudest = 0;
    for (float s : samples) loudest = std::max(loudest, std::fabs(s));
    // Silence has no peak to scale from and would divide by zero, so it stays as it is. Quiet
    // input is raised as well as loud input lowered: a peak of 0.3 with a target of 0.6 doubles
    // each sample.
    if (loudest <= 0) return;
    for (float& s : samples) s *= peak / loudest;
}

std::vector<float> echo_of(const std::vector<float>& far) {
    const std::size_t size = far.size();
    std::vector<float> echo(size, 0.0f);
    if (size == 0) return echo;
    for (std::size_t i = 0; i < size; ++i) {
        float sum = 0;
        // The size is added before subtracting because the indices are unsigned and would wrap
        // below zero. With 4,800 samples and a delay of 1,920, sample 0 reads sample 2,880 from
        // the loop's end. Reducing the delay first keeps this right for loops shorter than the
        // delay.
        for (const auto& r : kReflections) sum += r.gain * far[(i + size - r.delay % size) % size];
        echo[i] = sum;
    }
    // The low-pass runs twice around the loop so that its start carries the end's state, as a looped
    // sound that has been playing for a while would.
    float state = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < size; ++i) {
            state = kLowPass * state + (1.0f - kLowPass) * echo[i];
            // The first round just warms up the state. Storing its output too would make the
            // second round filter samples that are already filtered.
            if (round == 1) echo[i] = state;
        }
    }
    return echo;
}

Conversation make_conversation(std::vector<float> far_speech, std::vector<float> user_speech) {
    constexpr std::size_t pause = 600 * kRate / 1000;
    normalise(far_speech, 0.6f);
    normalise(user_speech, 0.5f);
    std::size_t length = far_speech.size() + pause + user_speech.size() + pause;
    // Rounds up to whole blocks, so that the loop's end falls on a block boundary. 129,700 samples
    // need 271 blocks and become 130,080, the extra ones being silence after the last pause.
    length = (length + kBlock - 1) / kBlock * kBlock;

    Conversation c;
    c.far.assign(length, 0.0f);
    c.user.assign(length, 0.0f);
    std::copy(far_speech.begin(), far_speech.end(), c.far.begin());
    std::copy(user_speech.begin(), user_speech.end(), c.user.begin() + static_cast<std::ptrdiff_t>(far_speech.size() + pause));
    c.echo = echo_of(c.far);
    c.microphone.resize(length);
    // No clamping is needed: the user peaks at 0.5, and the echo at no more than 0.6 * (0.30 +
    // 0.12) = 0.252, as the low-pass weights add up to 1. The sum stays below 1.
    for (std::size_t i = 0; i < length; ++i) c.microphone[i] = c.user[i] + c.echo[i];
    return c;
}

// Both file names come from the name argument, so two voices made in the same folder need
// different names or the second overwrites the first.
Result<std::vector<float>> speak(const std::string& text, const std::string& voice, const std::string& name,
                                 const std::filesystem::path& folder) {
    const auto wav = folder / (name + ".wav");
    const auto raw = folder / (name + ".f32");
    if (auto spoken = run_checked({"espeak-ng", "-v", voice, "-s", "160", "-w", wav.string(), text}); !spoken) {
        return spoken.error().context("could not make the voice {}", name);
    }
    // espeak-ng reports a file it could not write only on its error output, and still exits with 0.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(wav, missing)) return fail("could not make the voice {}: espeak-ng wrote nothing", name);
    if (auto converted = run_checked({"sox", "-V1", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32",
                                      "-L", "-r", "48000", "-c", "2", raw.string()});
        !converted) {
        return converted.error().context("could not convert the voice {}", name);
    }
    std::ifstream in(raw, std::ios::binary);
    if (!in) return fail("could not read {}", raw.string());
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A stereo frame is 8 bytes, and an incomplete one at the end is dropped by the division.
    const std::size_t frames = bytes.size() / (2 * sizeof(float));
    if (frames == 0) return fail("the voice {} came out empty", name);
    std::vector<float> left(frames);
    // Copies the first float of each frame, which is the left channel. memcpy avoids reading
    // floats through a char buffer, but the bytes keep their order, so this relies on a
    // little-endian machine to match sox's -L.
    for (std::size_t i = 0; i < frames; ++i) std::memcpy(&left[i], bytes.data() + i * 2 * sizeof(float), sizeof(float));
    return left;
}

Result<Conversation> make_call_voices(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not create {}: {}", folder.string(), error.message());
    auto far = speak("Thanks for joining, everyone. Before the design review, let us go through the numbers "
                     "for the last quarter.",
                     "en-gb", "far-side", folder);
    if (!far) return far.error();
    auto user = speak("Sounds good. I have the slides ready, and I can share my screen in a minute.", "en-us+f3",
                      "user", folder);
    if (!user) return user.error();
    // The speech is moved in because make_conversation takes it by value and rescales its own
    // copies.
    return make_conversation(std::move(*far), std::move(*user));
}

}  // namespace tandrel::demo
