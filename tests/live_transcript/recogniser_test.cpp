// One lane against the local service's real recogniser, on speech made by espeak-ng. Recognition of a
// synthetic voice is rough: only the protocol is judged, never the words.

#include "lane_fixture.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tandrel::live_transcript::testing {
namespace {

using lines::Speaker;

// Runs the lane fixture with the service's recogniser switched on and adds a temporary directory
// where speech() writes its two audio files.
class Recogniser : public LaneFixture {
protected:
    Recogniser() : LaneFixture(with_recogniser()) {}

    // Static because its result is an argument to the base constructor, which runs before any
    // member of this class exists.
    static local_service::ServiceOptions with_recogniser() {
        local_service::ServiceOptions options;
        options.recogniser = true;
        return options;
    }

    // espeak-ng's voice as 16 kHz mono 16-bit PCM, through sox.
    std::string speech(const std::string& text) {
        const auto wav = dir / "speech.wav";
        const auto raw = dir / "speech.raw";
        // The text stands between single quotes in a shell command, so it must hold no apostrophe.
        // The raw output has no header, so its bytes can be cut straight into frames.
        const std::string make = "espeak-ng -v en-us -s 140 -w '" + wav.string() + "' '" + text + "' && sox '" +
                                 wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw.string() + "'";
        // The && passes on a failure of either program. The empty string returned then fails the
        // caller's size check.
        if (std::system(make.c_str()) != 0) return {};
        std::ifstream in(raw, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    tandrel::testing::TempDir dir;
};

TEST_F(Recogniser, CommittedLinesWithPlausibleWordTimesArriveForSpeech) {
    std::string pcm = speech("good morning everyone, thank you for joining the meeting today");
    ASSERT_GT(pcm.size(), 32'000u) << "espeak-ng or sox failed";
    // 16,000 samples of two bytes make 32 bytes a millisecond. Measured before the silence is
    // added, so it covers the speech alone.
    const std::int64_t speech_ms = static_cast<std::int64_t>(pcm.size() / 32);
    pcm.append(3 * 32'000, '\0');  // three seconds of silence end the utterance

    auto lane = start_lane(Speaker::Them);
    publish_meeting();
    // Each step is 100 ms of audio: the frame at byte 6,400 starts at 200 ms. The last frame may
    // be shorter.
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
        pcm::PcmFrame frame;
        frame.start_ms = static_cast<std::int64_t>(at / 32);
        const std::size_t n = std::min<std::size_t>(3200, pcm.size() - at);
        frame.bytes.assign(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + n));
        lane.items.send(session::FeedItem::audio(std::move(frame)));
    }
    // The recogniser commits once the speech is over; its word timings then replace the line's estimate.
    struct Words {
        double first = 0;
        double last = 0;
    };
    // Takes the first timestamped commit on the first connection and returns the start of its
    // first word and the end of its last, or nothing while there is no such message.
    auto timed_words = [&]() -> std::optional<Words> {
        const auto connections = service->realtime_connections();
        if (connections.empty()) return std::nullopt;
        for (const auto& sent : connections.front().sent) {
            auto message = nlohmann::json::parse(sent);
            if (message["message_type"] != "committed_transcript_with_timestamps") continue;
            std::optional<Words> words;
            for (const auto& word : message["words"]) {
                if (word["type"] != "word") continue;
                if (!words) words = Words{word["start"].get<double>(), 0};
                words->last = word["end"].get<double>();
            }
            return words;
        }
        return std::nullopt;
    };
    std::optional<Words> words;
    ASSERT_TRUE(runtime::wait_until(
        [&] {
            words = timed_words();
            const auto lines = shared->snapshot().lines;
            // A sent message may not have reached the transcript yet, so the wait also needs the
            // line to start at the first word's time: 0.48 s must show as 480 ms.
            return words && !lines.empty() && lines.front().start_ms == std::llround(words->first * 1000);
        },
        std::chrono::seconds(90)))
        << ::testing::PrintToString(service->realtime_connections().front().sent);
    const auto line = shared->snapshot().lines.front();
    EXPECT_TRUE(line.is_final);
    EXPECT_FALSE(line.text.empty());
    EXPECT_EQ(line.end_ms, static_cast<std::int64_t>(std::llround(words->last * 1000)));
    EXPECT_GE(line.start_ms, 0);
    EXPECT_LT(line.start_ms, line.end_ms);
    // Allows half a second past the speech, far less than the three seconds of silence.
    EXPECT_LE(line.end_ms, speech_ms + 500);
    // The streamed front() is evaluated only when the check fails, so never on an empty list.
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
