#pragma once

// The simulated call's sound: the far side speaks, then the user answers, over and over. The microphone
// hears the user and, through a short synthetic echo path, the far side coming out of the speakers. All
// three are mono 48 kHz loops of one length, so a voice that loops keeps the three in step.

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tandrel::demo {

inline constexpr std::size_t kRate = 48'000;  // samples a second of every voice
inline constexpr std::size_t kBlock = 480;  // 10 ms at 48 kHz, the capture's audio block

struct Conversation {
    std::vector<float> far;         // what the call plays
    std::vector<float> user;        // what the user says
    std::vector<float> microphone;  // user + echo of far
    std::vector<float> echo;        // the echo alone, as the microphone hears it
};

// The echo path from the speakers to the microphone: two reflections (40 ms, 65 ms) softened by a
// one-pole low-pass, applied around the loop.
std::vector<float> echo_of(const std::vector<float>& far);

// Scales `samples` so that the loudest one reaches `peak`.
void normalise(std::vector<float>& samples, float peak);

// Lays out far-side speech, a pause, the user's speech and a pause; pads to whole blocks.
Conversation make_conversation(std::vector<float> far_speech, std::vector<float> user_speech);

// Speaks `text` with espeak-ng in `voice` and turns it, with sox, into f32le 48 kHz stereo in `folder`;
// answers the left channel.
Result<std::vector<float>> speak(const std::string& text, const std::string& voice, const std::string& name,
                                 const std::filesystem::path& folder);

// The two voices of the demo's call, made in `folder`.
Result<Conversation> make_call_voices(const std::filesystem::path& folder);

}  // namespace tandrel::demo
