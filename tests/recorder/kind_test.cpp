/*
 * Checks how an application id and a recording kind turn into a capture target and a title, and
 * how kinds and manual sources are read from and written to JSON. The two pseudo ids settle the
 * target alone, while for other ids the kind chooses between window and audio. The display name
 * looked up for an id feeds the title. Failed reads are held to their exact message, and the tests
 * share no state.
 */
#include "recorder/kind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::recorder::kind {
namespace {

using records::CaptureTarget;
namespace target = records::target;

struct TargetCase {
    std::string app_id;
    records::RecordingKind kind;
    records::CaptureTarget expected;
};

// For us.zoom.xos the kind decides: Video gives CallWindow and Audio gives CallAudio. A different
// case or one trailing space is enough to turn a pseudo id into an ordinary application.
TEST(CaptureTarget, PseudoIdsDecideTheTargetWhateverTheKind) {
    const std::vector<TargetCase> cases{
        {"tandrel.audio", records::RecordingKind::Video, target::Audio{}},
        {"tandrel.audio", records::RecordingKind::Audio, target::Audio{}},
        {"tandrel.screen", records::RecordingKind::Audio, target::Screen{}},
        {"tandrel.screen", records::RecordingKind::Video, target::Screen{}},
        {"us.zoom.xos", records::RecordingKind::Video, target::CallWindow{"us.zoom.xos"}},
        {"us.zoom.xos", records::RecordingKind::Audio, target::CallAudio{"us.zoom.xos"}},
        // Only the exact text is a pseudo id.
        {"Tandrel.Screen", records::RecordingKind::Video, target::CallWindow{"Tandrel.Screen"}},
        {"tandrel.audio ", records::RecordingKind::Audio, target::CallAudio{"tandrel.audio "}},
        // Unknown applications are the start's to refuse, not ours.
        {"org.example.nothing", records::RecordingKind::Video, target::CallWindow{"org.example.nothing"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_target(c.app_id, c.kind), c.expected)
            << c.app_id << " gave " << records::describe(capture_target(c.app_id, c.kind));
    }
}

// A pseudo id overrides the name passed with it, so tandrel.screen with "Zoom" is still "Screen
// recording". Other ids get their display name followed by " call", and an id without a known name
// stands for itself.
TEST(Titles, NameTheRecordingAfterItsSource) {
    EXPECT_EQ(records::recording_title("tandrel.screen", "Zoom"), "Screen recording");
    EXPECT_EQ(records::recording_title("tandrel.audio", "whatever"), "Audio recording");
    EXPECT_EQ(records::recording_title("us.zoom.xos", display_name("us.zoom.xos")), "Zoom call");
    EXPECT_EQ(records::recording_title("Cisco-Systems.Spark", display_name("Cisco-Systems.Spark")), "Webex call");
    EXPECT_EQ(display_name("org.example.nothing"), "org.example.nothing");
    EXPECT_EQ(records::recording_title("org.example.nothing", display_name("org.example.nothing")), "org.example.nothing call");
    EXPECT_EQ(display_name("tandrel.screen"), "Screen");
    EXPECT_EQ(display_name("tandrel.audio"), "Audio");
}

TEST(ManualSources, StartTheirPseudoApplications) {
    EXPECT_EQ(manual_start(ManualSource::Screen), (std::pair{records::SCREEN_APP_ID, records::RecordingKind::Video}));
    EXPECT_EQ(manual_start(ManualSource::Audio), (std::pair{records::AUDIO_APP_ID, records::RecordingKind::Audio}));
}

TEST(KindJson, ReadsExactlyTheLowerCaseNames) {
    struct Case {
        nlohmann::json value;
        std::optional<records::RecordingKind> expected;
    };
    // A kind may be a plain string or an object with that name as its single key and null as the
    // value. A value other than null, or a second key, is refused.
    const std::vector<Case> cases{
        {"video", records::RecordingKind::Video},
        {"audio", records::RecordingKind::Audio},
        {nlohmann::json{{"audio", nullptr}}, records::RecordingKind::Audio},
        {"Video", std::nullopt},
        {"AUDIO", std::nullopt},
        {"", std::nullopt},
        {0, std::nullopt},
        {nullptr, std::nullopt},
        {nlohmann::json{{"audio", 1}}, std::nullopt},
        {nlohmann::json{{"audio", nullptr}, {"video", nullptr}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_recording_kind(c.value);
        if (c.expected) {
            // Fatal on purpose: the next line dereferences the result.
            ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().message;
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read) << c.value.dump();
        }
    }
    EXPECT_EQ(to_json(records::RecordingKind::Video), "video");
    EXPECT_EQ(to_json(records::RecordingKind::Audio), "audio");
}

TEST(KindJson, AnUnknownValueNamesItselfAndTheAcceptedOnes) {
    auto read = read_recording_kind("Video");
    ASSERT_FALSE(read);
    // The refused value is quoted as JSON, which is why the line break in the source case below
    // shows up as a backslash and an n in the message.
    EXPECT_EQ(read.error().message, R"(unknown value "Video", expected one of "video", "audio")");

    auto source = read_manual_source("window\n");
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().message, R"(unknown value "window\n", expected one of "screen", "audio")");
    EXPECT_EQ(*read_manual_source("screen"), ManualSource::Screen);
}

TEST(RecordRequested, PayloadIsCompactWithTheAppIdFirst) {
    // The whole text is compared, so added spaces or kind before appId would fail even though the
    // JSON meant the same.
    EXPECT_EQ(record_requested_payload("us.zoom.xos", records::RecordingKind::Video), R"({"appId":"us.zoom.xos","kind":"video"})");
}

}  // namespace
}  // namespace tandrel::recorder::kind
