#include "local_service/hearing.hpp"

#include "diagnostics/diagnostics.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel::local_service {

namespace {

constexpr double kSampleRate = 16000.0;
// Pocketsphinx counts 100 feature frames a second.
constexpr double kFrameSeconds = 0.01;
// A partial transcript goes out at most this often (in audio seconds) while an utterance runs.
constexpr double kPartialEvery = 0.5;

struct Commit {};
using Work = std::variant<std::vector<std::int16_t>, Commit>;

// The speech library keeps state of the whole process, which every decoder's start and end touch: its log
// (one FILE, which a start that names a log file closes and replaces, so two starts at once closed the same
// FILE twice) and its debug level. Every start and end holds this lock.
std::mutex& library_lock() {
    static std::mutex lock;
    return lock;
}

// Under library_lock: the library's log is switched off once, before the first decoder starts, and no decoder
// names a log file of its own, so none opens or closes one.
void silence_library_log() {
    static bool silenced = false;
    if (silenced) return;
    err_set_logfp(nullptr);
    silenced = true;
}

struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
};

Decoder start_decoder(const std::string& model) {
    const std::string hmm = fmt::format("{}/en-us", model);
    const std::string lm = fmt::format("{}/en-us.lm.bin", model);
    const std::string dict = fmt::format("{}/cmudict-en-us.dict", model);
    std::lock_guard lock(library_lock());
    silence_library_log();
    Decoder started;
    started.config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), nullptr);
    if (started.config) started.decoder = ps_init(started.config);
    if (!started.decoder && started.config) {
        cmd_ln_free_r(started.config);
        started.config = nullptr;
    }
    return started;
}

void end_decoder(Decoder& decoder) {
    std::lock_guard lock(library_lock());
    ps_free(decoder.decoder);
    cmd_ln_free_r(decoder.config);
    decoder = Decoder{};
}

// The decoder runs on a thread of its own: decoding is slower than the service's thread may be held up.
class RecognisingHearing final : public Hearing {
public:
    RecognisingHearing(Emit emit, std::string model) : emit_(std::move(emit)), model_(std::move(model)) {
        worker_ = std::thread([this] { run(); });
    }

    ~RecognisingHearing() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    void audio(std::span<const std::int16_t> samples) override {
        push(Work(std::vector<std::int16_t>(samples.begin(), samples.end())));
    }
    void commit() override { push(Work(Commit{})); }

private:
    void push(Work work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

    // None once the connection has ended: what it left unheard is dropped, since nobody can be told what it
    // says, and the end (which the service's thread waits for) waits for no decoding of it.
    std::optional<Work> next() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return std::nullopt;
        Work work = std::move(queue_.front());
        queue_.pop_front();
        return work;
    }

    void run() {
        Decoder started = start_decoder(model_);
        if (!started.decoder) {
            diagnostics::write("local service: the speech recogniser could not load its model from {}", model_);
            // The connection goes on without recognition: its audio is taken and dropped.
            while (next()) {
            }
            return;
        }
        ps_decoder_t* decoder = started.decoder;
        ps_start_utt(decoder);
        while (auto work = next()) {
            if (auto* samples = std::get_if<std::vector<std::int16_t>>(&*work)) {
                hear(decoder, *samples);
            } else if (in_utterance_) {
                end_utterance(decoder);
            }
        }
        ps_end_utt(decoder);
        end_decoder(started);
    }

    double position() const { return static_cast<double>(samples_) / kSampleRate; }

    void hear(ps_decoder_t* decoder, const std::vector<std::int16_t>& samples) {
        ps_process_raw(decoder, samples.data(), samples.size(), FALSE, FALSE);
        const double chunk_start = position();
        samples_ += samples.size();
        const bool speech = ps_get_in_speech(decoder) != 0;
        if (speech && !in_utterance_) {
            in_utterance_ = true;
            last_partial_at_ = chunk_start;
            last_partial_.clear();
        }
        if (!in_utterance_) return;
        if (!speech) {
            end_utterance(decoder);
            return;
        }
        if (position() - last_partial_at_ >= kPartialEvery) {
            last_partial_at_ = position();
            const char* hypothesis = ps_get_hyp(decoder, nullptr);
            std::string text = hypothesis ? hypothesis : "";
            if (!text.empty() && text != last_partial_) {
                last_partial_ = text;
                emit_(partial_message(text));
            }
        }
    }

    void end_utterance(ps_decoder_t* decoder) {
        ps_end_utt(decoder);
        std::vector<HeardWord> words;
        for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
            std::string word = ps_seg_word(seg);
            if (word.empty() || word[0] == '<' || word[0] == '[') continue;  // silence, sentence marks, noise
            if (auto variant = word.find('('); variant != std::string::npos) word.erase(variant);
            int first = 0;
            int last = 0;
            ps_seg_frames(seg, &first, &last);
            // The decoder counts frames from the first sample it was given, across utterances.
            const double start = std::min(first * kFrameSeconds, position());
            const double end = std::min((last + 1) * kFrameSeconds, position());
            words.push_back(HeardWord{std::move(word), start, std::max(start, end)});
        }
        if (!words.empty()) {
            for (auto& message : committed_messages(words)) emit_(std::move(message));
        }
        in_utterance_ = false;
        ps_start_utt(decoder);
    }

    Emit emit_;
    const std::string model_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    bool stopping_ = false;
    // The decoder's own state, on the worker thread only.
    std::uint64_t samples_ = 0;
    bool in_utterance_ = false;
    double last_partial_at_ = 0;
    std::string last_partial_;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<Hearing> recognising_hearing(Emit emit, std::string model) {
    return std::make_unique<RecognisingHearing>(std::move(emit), std::move(model));
}

}  // namespace tandrel::local_service
