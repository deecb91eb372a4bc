#include "local_service/hearing.hpp"

#include <utility>

namespace tandrel::local_service {

namespace {

// The service's silence threshold: an utterance ends this long after its last word.
constexpr double kSilenceSeconds = 1.0;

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
    ScriptedHearing(ConnectionScript script, Emit emit) : script_(std::move(script)), emit_(std::move(emit)) {}

    void audio(std::span<const std::int16_t> samples) override {
        received_samples_ += samples.size();
        const double heard = static_cast<double>(received_samples_) / 16000.0;
        while (next_ < script_.size()) {
            const auto& utterance = script_[next_];
            if (utterance.empty()) {
                ++next_;
                continue;
            }
            std::size_t words = 0;
            while (words < utterance.size() && utterance[words].end <= heard) ++words;
            if (words > shown_) {
                shown_ = words;
                emit_(partial_message(joined(utterance, words)));
            }
            if (heard < utterance.back().end + kSilenceSeconds) break;
            finish(utterance.size());
        }
    }

    void commit() override {
        if (next_ >= script_.size() || shown_ == 0) return;
        finish(shown_);
    }

private:
    void finish(std::size_t words) {
        const auto& utterance = script_[next_];
        std::vector<HeardWord> heard;
        for (std::size_t i = 0; i < words; ++i) heard.push_back(HeardWord{utterance[i].text, utterance[i].start, utterance[i].end});
        for (auto& message : committed_messages(heard)) emit_(std::move(message));
        ++next_;
        shown_ = 0;
    }

    ConnectionScript script_;
    Emit emit_;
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

std::unique_ptr<Hearing> scripted_hearing(ConnectionScript script, Emit emit) {
    return std::make_unique<ScriptedHearing>(std::move(script), std::move(emit));
}

}  // namespace tandrel::local_service
