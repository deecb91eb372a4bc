#include "local_service/hearing.hpp"

#include "diagnostics/diagnostics.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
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

// What a hearing and its worker share. The worker outlives the hearing: its decoder's start or end may still
// be under way (behind other connections' ones) when the connection ends.
struct Lane {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> queue;
    bool stopping = false;
    Emit emit;  // empty once the hearing has ended; called only under `mutex`, so never after the end
    std::atomic<bool> done{false};  // the worker has nothing left to do but return
};

// Workers of ended hearings, which finish in the background; the service's thread never waits for them.
struct EndingWorkers {
    struct Ending {
        std::thread thread;
        std::shared_ptr<const Lane> lane;
    };
    std::mutex mutex;
    std::vector<Ending> ending;
    std::mutex joining;  // one joiner at a time, so that each returns only once every worker before it is joined

    // The library's lock is made first, so that it outlives this list and the workers its end still joins.
    EndingWorkers() { library_lock(); }
    // The last resort of a process that ends without joining: its workers are not cut off mid-load.
    ~EndingWorkers() { join(); }

    void add(std::thread thread, std::shared_ptr<const Lane> lane) {
        std::lock_guard lock(mutex);
        // Those that have finished are joined (each at once) now, so that a long run keeps the list short.
        std::erase_if(ending, [](Ending& e) {
            if (!e.lane->done) return false;
            e.thread.join();
            return true;
        });
        ending.push_back(Ending{std::move(thread), std::move(lane)});
    }

    void join() {
        std::lock_guard one_at_a_time(joining);
        std::vector<Ending> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(ending);
        }
        for (auto& e : taken) e.thread.join();
    }
};

EndingWorkers& ending_workers() {
    static EndingWorkers workers;
    return workers;
}

// The decoder runs on a thread of its own: decoding is slower than the service's thread may be held up, and
// so is a decoder's start or end.
class Recognition {
public:
    Recognition(std::shared_ptr<Lane> lane, std::string model) : lane_(std::move(lane)), model_(std::move(model)) {}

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

private:
    // None once the connection has ended: what it left unheard is dropped, since nobody can be told what it
    // says.
    std::optional<Work> next() {
        std::unique_lock lock(lane_->mutex);
        lane_->wake.wait(lock, [&] { return lane_->stopping || !lane_->queue.empty(); });
        if (lane_->stopping) return std::nullopt;
        Work work = std::move(lane_->queue.front());
        lane_->queue.pop_front();
        return work;
    }

    void emit(std::string message) {
        std::lock_guard lock(lane_->mutex);
        if (lane_->emit) lane_->emit(std::move(message));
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
                emit(partial_message(text));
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
            for (auto& message : committed_messages(words)) emit(std::move(message));
        }
        in_utterance_ = false;
        ps_start_utt(decoder);
    }

    const std::shared_ptr<Lane> lane_;
    const std::string model_;
    std::uint64_t samples_ = 0;
    bool in_utterance_ = false;
    double last_partial_at_ = 0;
    std::string last_partial_;
};

class RecognisingHearing final : public Hearing {
public:
    RecognisingHearing(Emit emit, std::string model) : lane_(std::make_shared<Lane>()) {
        lane_->emit = std::move(emit);
        worker_ = std::thread([lane = lane_, model = std::move(model)]() mutable {
            Recognition(lane, std::move(model)).run();
            lane->done = true;
        });
    }

    // Waits for no decoder: the worker is handed to the ending workers. Once this returns it emits nothing.
    ~RecognisingHearing() override {
        Emit ended;
        {
            std::lock_guard lock(lane_->mutex);
            lane_->stopping = true;
            ended.swap(lane_->emit);
        }
        lane_->wake.notify_all();
        ending_workers().add(std::move(worker_), lane_);
    }

    void audio(std::span<const std::int16_t> samples) override {
        push(Work(std::vector<std::int16_t>(samples.begin(), samples.end())));
    }
    void commit() override { push(Work(Commit{})); }

private:
    void push(Work work) {
        {
            std::lock_guard lock(lane_->mutex);
            lane_->queue.push_back(std::move(work));
        }
        lane_->wake.notify_all();
    }

    const std::shared_ptr<Lane> lane_;
    std::thread worker_;
};

}  // namespace

void join_ending_recognisers() { ending_workers().join(); }

std::unique_lock<std::mutex> hold_recognisers() { return std::unique_lock(library_lock()); }

std::unique_ptr<Hearing> recognising_hearing(Emit emit, std::string model) {
    return std::make_unique<RecognisingHearing>(std::move(emit), std::move(model));
}

}  // namespace tandrel::local_service
