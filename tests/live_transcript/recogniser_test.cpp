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

class Recogniser : public LaneFixture {
protected:
    Recogniser() : LaneFixture(with_recogniser()) {}

    static local_service::ServiceOptions with_recogniser() {
        local_service::ServiceOptions options;
        options.recogniser = true;
        return options;
    }

    // espeak-ng's voice as 16 kHz mono 16-bit PCM, through sox.
    std::string speech(const std::string& text) {
        const auto wav = dir / "speech.wav";
        const auto raw = dir / "speech.raw";
        const std::string make = "espeak-ng -v en-us -s 140 -w '" + wav.string() + "' '" + text + "' && sox '" +
                                 wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" + raw.string() + "'";
        if (std::system(make.c_str()) != 0) return {};
        std::ifstream in(raw, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    tandrel::testing::TempDir dir;
};

TEST_F(Recogniser, CommittedLinesWithPlausibleWordTimesArriveForSpeech) {
    std::string pcm = speech("good morning everyone, thank you for joining the meeting today");
    ASSERT_GT(pcm.size(), 32'000u) << "espeak-ng or sox failed";
    const std::int64_t speech_ms = static_cast<std::int64_t>(pcm.size() / 32);
    pcm.append(3 * 32'000, '\0');  // three seconds of silence end the utterance

    auto lane = start_lane(Speaker::Them);
    publish_meeting();
    for (std::size_t at = 0; at < pcm.size(); at += 3200) {
        pcm::PcmFrame frame;
        frame.start_ms = static_cast<std::int64_t>(at / 32);
        const std::size_t n = std::min<std::size_t>(3200, pcm.size() - at);
        frame.bytes.assign(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + n));
        lane.items.send(session::FeedItem::audio(std::move(frame)));
    }
    ASSERT_TRUE(runtime::wait_until(
        [&] {
            for (const auto& line : shared->snapshot().lines) {
                if (line.is_final) return true;
            }
            return false;
        },
        std::chrono::seconds(90)));

    // The recogniser's word timings reached the line: its span is theirs, and it lies within the speech.
    std::optional<nlohmann::json> timed;
    for (const auto& sent : service->realtime_connections().front().sent) {
        auto message = nlohmann::json::parse(sent);
        if (message["message_type"] == "committed_transcript_with_timestamps") {
            timed = message;
            break;
        }
    }
    ASSERT_TRUE(timed.has_value());
    std::optional<double> first;
    double last = 0;
    for (const auto& word : (*timed)["words"]) {
        if (word["type"] != "word") continue;
        if (!first) first = word["start"].get<double>();
        last = word["end"].get<double>();
    }
    ASSERT_TRUE(first.has_value());
    const auto line = shared->snapshot().lines.front();
    EXPECT_TRUE(line.is_final);
    EXPECT_FALSE(line.text.empty());
    EXPECT_EQ(line.start_ms, static_cast<std::int64_t>(std::llround(*first * 1000)));
    EXPECT_EQ(line.end_ms, static_cast<std::int64_t>(std::llround(last * 1000)));
    EXPECT_GE(line.start_ms, 0);
    EXPECT_LT(line.start_ms, line.end_ms);
    EXPECT_LE(line.end_ms, speech_ms + 500);
    EXPECT_TRUE(service->violations().empty()) << service->violations().front();
}

}  // namespace
}  // namespace tandrel::live_transcript::testing
