#pragma once

// What turns one realtime connection's audio into the service's transcript messages: a script (exact tests)
// or the recogniser. Fed on the service's thread; messages go out through `Emit`, possibly from another thread
// (the recogniser's), which the connection hands back to its own.

#include "local_service/local_service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace tandrel::local_service {

using Emit = std::function<void(std::string message)>;

class Hearing {
public:
    virtual ~Hearing() = default;
    // 16 kHz mono samples, in arrival order.
    virtual void audio(std::span<const std::int16_t> samples) = 0;
    // The client asks to finalise what was heard so far.
    virtual void commit() = 0;
};

// A committed utterance's words, with connection times in seconds.
struct HeardWord {
    std::string text;
    double start = 0;
    double end = 0;
};

std::string partial_message(const std::string& text);
// "committed_transcript", then "committed_transcript_with_timestamps" with the words and the blanks between
// them (type "spacing").
std::vector<std::string> committed_messages(const std::vector<HeardWord>& words);

// Whether a scripted utterance is heard whatever the audio (exact tests), or only where the audio under its
// first word has sound.
enum class Audibility { always, where_sound };

std::unique_ptr<Hearing> scripted_hearing(ConnectionScript script, Emit emit, Audibility audibility = Audibility::always);
// Where the recogniser's US English model is installed.
inline constexpr const char* kRecogniserModel = "/usr/share/pocketsphinx/model/en-us";

// Pocketsphinx with the US English model in `model` (the folder that holds its acoustic model, language model
// and dictionary); one that cannot load it hears nothing.
std::unique_ptr<Hearing> recognising_hearing(Emit emit, std::string model = kRecogniserModel);
// A recogniser's end waits for nothing: its decoder may still be loading (or freeing), on a thread that
// finishes in the background and emits nothing more. This waits for every recogniser ended so far to finish;
// call it where waiting is fine and before the process ends (the service does once its thread has stopped).
void join_ending_recognisers();
// While held, no recogniser's decoder starts or ends (for tests of what must not wait for them).
std::unique_lock<std::mutex> hold_recognisers();

}  // namespace tandrel::local_service
