#include "local_service/hearing.hpp"

#include <pocketsphinx.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel::local_service {

namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us";
constexpr double kSampleRate = 16000.0;
// Pocketsphinx counts 100 feature frames a second.
constexpr double kFrameSeconds = 0.01;
// A partial transcript goes out at most this often (in audio seconds) while an utterance runs.
constexpr double kPartialEvery = 0.5;

struct Commit {};
using Work = std::variant<std::vector<std::int16_t>, Commit>;

// The decoder runs on a thread of its own: decoding is slower than the service's thread may be held up.
class RecognisingHearing final : public Hearing {
public:
    explicit RecognisingHearing(Emit emit) : emit_(std::move(emit)) { worker_ = std::thread([this] { run(); }); }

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

    std::optional<Work> next() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        Work work = std::move(queue_.front());
        queue_.pop_front();
        return work;
    }

    void run() {
        const std::string hmm = fmt::format("{}/en-us", kModel);
        const std::string lm = fmt::format("{}/en-us.lm.bin", kModel);
        const std::string dict = fmt::format("{}/cmudict-en-us.dict", kModel);
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null", nullptr);
        ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
        if (!decoder) {
            std::fprintf(stderr, "local service: the speech recogniser could not load its model from %s\n", kModel);
            if (config) cmd_ln_free_r(config);
            while (next()) {
            }
            return;
        }
        ps_start_utt(decoder);
        while (auto work = next()) {
            if (auto* samples = std::get_if<std::vector<std::int16_t>>(&*work)) {
                hear(decoder, *samples);
            } else if (in_utterance_) {
                end_utterance(decoder);
            }
        }
        ps_end_utt(decoder);
        ps_free(decoder);
        cmd_ln_free_r(config);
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

std::unique_ptr<Hearing> recognising_hearing(Emit emit) { return std::make_unique<RecognisingHearing>(std::move(emit)); }

}  // namespace tandrel::local_service
