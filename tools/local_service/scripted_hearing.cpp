/*
 * Plays back a prepared script as if it were recognised speech, with the number of received
 * samples as its clock. Each chunk passed to audio moves that clock on; the current utterance's
 * words come out as partial transcripts once their end times are reached, and as a committed pair
 * after a stretch of silence or on commit. In where_sound mode an utterance is skipped unless
 * there was sound under its first word. The message builders at the end also serve the
 * pocketsphinx recogniser, so both kinds of hearing send the same JSON.
 */
#include "local_service/hearing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tandrel::local_service {

namespace {

// The service's silence threshold: an utterance ends this long after its last word.
constexpr double kSilenceSeconds = 1.0;
// Where the script must find sound: -30 dBFS, far above what an echo canceller leaves of the other side.
constexpr int kSoundPeak = 1036;
// The loudness of the audio is kept per 10 ms.
constexpr std::size_t kBlockSamples = 160;

std::string joined(const ScriptedUtterance& words, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += words[i].text;
    }
    return text;
}

class ScriptedHearing final : public Hearing {
public:
    ScriptedHearing(ConnectionScript script, Emit emit, Audibility audibility)
        : script_(std::move(script)), emit_(std::move(emit)), audibility_(audibility) {}

    void audio(std::span<const std::int16_t> samples) override {
        // Must run before received_samples_ grows, since keep_peaks takes it as the position of
        // the first new sample.
        if (audibility_ == Audibility::where_sound) keep_peaks(samples);
        received_samples_ += samples.size();
        const double heard = static_cast<double>(received_samples_) / 16000.0;
        // One large chunk can finish several utterances, so the loop goes on until one still needs
        // more audio or the script ends.
        while (next_ < script_.size()) {
            const auto& utterance = script_[next_];
            if (utterance.empty()) {
                ++next_;
                continue;
            }
            if (audibility_ == Audibility::where_sound && shown_ == 0) {
                // Decided once its first word has been received in full: sound under it, or the utterance is
                // another connection's.
                if (utterance.front().end > heard) break;
                if (!sound_between(utterance.front().start, utterance.front().end)) {
                    ++next_;
                    continue;
                }
            }
            std::size_t words = 0;
            while (words < utterance.size() && utterance[words].end <= heard) ++words;
            // Words that complete within the same chunk share one partial, and a chunk that
            // completes none sends nothing.
            if (words > shown_) {
                shown_ = words;
                emit_(partial_message(joined(utterance, words)));
            }
            // A last word ending at 2.4 s is committed once 3.4 s of audio has been received.
            if (heard < utterance.back().end + kSilenceSeconds) break;
            finish(utterance.size());
        }
    }

    // Commits the words shown so far; finish then moves on to the next utterance, so words not yet
    // shown are dropped.
    void commit() override {
        if (next_ >= script_.size() || shown_ == 0) return;
        finish(shown_);
    }

private:
    void keep_peaks(std::span<const std::int16_t> samples) {
        std::uint64_t at = received_samples_;
        for (const std::int16_t sample : samples) {
            const auto block = static_cast<std::size_t>(at / kBlockSamples);
            if (block >= peaks_.size()) peaks_.resize(block + 1, 0);
            peaks_[block] = std::max(peaks_[block], std::abs(static_cast<int>(sample)));
            ++at;
        }
    }

    bool sound_between(double start, double end) const {
        // Rounded outwards so that partly covered blocks count: 0.505 s to 0.731 s gives 50 and
        // 74, so blocks 50 to 73 are looked at.
        const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(start * 16000.0 / kBlockSamples)));
        const auto last = static_cast<std::size_t>(std::max(0.0, std::ceil(end * 16000.0 / kBlockSamples)));
        for (std::size_t block = first; block < last && block < peaks_.size(); ++block) {
            if (peaks_[block] > kSoundPeak) return true;
        }
        return false;
    }

    void finish(std::size_t words) {
        const auto& utterance = script_[next_];
        std::vector<HeardWord> heard;
        for (std::size_t i = 0; i < words; ++i) heard.push_back(HeardWord{utterance[i].text, utterance[i].start, utterance[i].end});
        for (auto& message : committed_messages(heard)) emit_(std::move(message));
        ++next_;
        // With no words shown, audio decides afresh whether the next utterance has sound under it.
        shown_ = 0;
    }

    ConnectionScript script_;
    Emit emit_;
    Audibility audibility_;
    std::vector<int> peaks_;  // the loudest sample of each 10 ms received, where sound decides
    std::uint64_t received_samples_ = 0;
    std::size_t next_ = 0;   // the utterance being heard
    std::size_t shown_ = 0;  // its words shown so far
};

}  // namespace

std::string partial_message(const std::string& text) {
    nlohmann::ordered_json message;
    message["message_type"] = "partial_transcript";
    message["text"] = text;
    return message.dump();
}

// The plain message comes first, the timed one second. With "hi" at 0.0 to 0.2 and "all" at 0.5 to
// 0.7 the text is "hi all", and the timed list holds hi, a spacing item from 0.2 to 0.5, and all.
std::vector<std::string> committed_messages(const std::vector<HeardWord>& words) {
    std::string text;
    auto list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text += ' ';
            list.push_back({{"text", " "}, {"start", words[i - 1].end}, {"end", words[i].start}, {"type", "spacing"}});
        }
        text += words[i].text;
        list.push_back({{"text", words[i].text}, {"start", words[i].start}, {"end", words[i].end}, {"type", "word"}});
    }
    nlohmann::ordered_json committed;
    committed["message_type"] = "committed_transcript";
    committed["text"] = text;
    nlohmann::ordered_json timed;
    timed["message_type"] = "committed_transcript_with_timestamps";
    timed["text"] = text;
    timed["language_code"] = "en";
    timed["words"] = std::move(list);
    return {committed.dump(), timed.dump()};
}

std::unique_ptr<Hearing> scripted_hearing(ConnectionScript script, Emit emit, Audibility audibility) {
    return std::make_unique<ScriptedHearing>(std::move(script), std::move(emit), audibility);
}

}  // namespace tandrel::local_service
