// The uploader's arithmetic and its small decisions, without a service: where tails start and end, what
// a registration says about a recording, and how a resume answer changes the journal.

#include "upload/geometry.hpp"
#include "upload/uploader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::upload::uploader {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// A tail starts at the larger of committed and shipped and runs to the end of what is written,
// capped at 8 MiB. If fewer than 65,536 bytes remain, there is no tail.
TEST(TailArithmetic, TailsStartPastEverythingDeliveredAndNeedSixtyFourKibibytes) {
    struct Case {
        std::uint64_t written, committed, shipped;
        std::optional<ByteRange> tail;
    };
    // The second number of a range is a length, not an end: with 225,280 written and 102,400
    // shipped, the tail is 122,880 bytes from 102,400. The rows at 65,535 and 65,536 pin both
    // sides of the minimum. The row with less written than shipped matters because an unsigned
    // subtraction would wrap to a huge length.
    const Case cases[] = {
        {102400, 0, 0, ByteRange{0, 102400}},
        {153600, 0, 102400, std::nullopt},                   // 51,200 new bytes
        {225280, 0, 102400, ByteRange{102400, 122880}},
        {12582912, 8 * MiB, 10485760, ByteRange{10485760, 2097152}},
        {17 * MiB, 16 * MiB, 12 * MiB, ByteRange{16 * MiB, 1 * MiB}},   // parts overtook the tail
        {65535, 0, 0, std::nullopt},
        {65536, 0, 0, ByteRange{0, 65536}},
        {5 * MiB, 0, 6 * MiB, std::nullopt},                 // fewer bytes than already shipped
        {20 * MiB, 0, 0, ByteRange{0, 8 * MiB}},             // never more than one part's worth
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_tail(c.written, c.committed, c.shipped), c.tail)
            << c.written << " written, " << c.committed << " committed, " << c.shipped << " shipped";
    }
    // Three whole parts of 8,388,608 bytes each.
    EXPECT_EQ(committed_length(3), 25165824u);
}

journal::Journal journal_for(std::string app_id, std::string app_name, records::RecordingKind kind) {
    journal::Journal j;
    // Parsed from upper case, while the expected bodies below hold the id in lower case, so they
    // also pin how it is written out.
    j.client_start_id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
    j.app_bundle_id = std::move(app_id);
    j.app_name = std::move(app_name);
    j.width = 1280;
    j.height = 720;
    j.kind = kind;
    return j;
}

// Bodies are compared as whole text with their keys in alphabetical order, so an added, missing or
// renamed field fails the test.
TEST(Registration, TheRequestNamesTheFamilyTheTitleAndTheCapture) {
    using records::RecordingKind;
    struct Case {
        const char* app_id;
        const char* app_name;
        records::RecordingKind kind;
        const char* body;
    };
    // The family is the prefix of meetingSpaceId: Chrome gives "browser", an unknown app
    // "desktop". The two tandrel ids get a title ending in "recording", the others the app name
    // plus " call". Audio rows carry no capture fields, although journal_for sets a width and
    // height for them too.
    const Case cases[] = {
        {"tandrel.screen", "Screen", records::RecordingKind::Video,
         R"({"captureFps":20,"captureHeight":720,"captureWidth":1280,"clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
         R"("hasAudio":true,"mediaType":"video","meetingSpaceId":"desktop:67e55044-10b1-426f-9247-bb680e5fe0c8",)"
         R"("mimeType":"video/webm;codecs=vp8,opus","recordingMode":"extension","title":"Screen recording"})"},
        {"tandrel.audio", "Audio", records::RecordingKind::Audio,
         R"({"clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8","hasAudio":true,"mediaType":"audio",)"
         R"("meetingSpaceId":"desktop:67e55044-10b1-426f-9247-bb680e5fe0c8","mimeType":"audio/webm;codecs=opus",)"
         R"("recordingMode":"extension","title":"Audio recording"})"},
        {"com.google.Chrome", "Google Chrome", records::RecordingKind::Audio,
         R"({"clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8","hasAudio":true,"mediaType":"audio",)"
         R"("meetingSpaceId":"browser:67e55044-10b1-426f-9247-bb680e5fe0c8","mimeType":"audio/webm;codecs=opus",)"
         R"("recordingMode":"extension","title":"Google Chrome call"})"},
        {"com.example.unknown", "com.example.unknown", records::RecordingKind::Audio,
         R"({"clientStartId":"67e55044-10b1-426f-9247-bb680e5fe0c8","hasAudio":true,"mediaType":"audio",)"
         R"("meetingSpaceId":"desktop:67e55044-10b1-426f-9247-bb680e5fe0c8","mimeType":"audio/webm;codecs=opus",)"
         R"("recordingMode":"extension","title":"com.example.unknown call"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol::create_recording_body(create_request(journal_for(c.app_id, c.app_name, c.kind))).dump(), c.body)
            << c.app_id;
    }
    EXPECT_EQ(call_family("us.zoom.xos"), "zoom");
    EXPECT_EQ(call_family("us.zoom.ZoomHybridConf"), "desktop");  // an alias is not a row
}

// The limit counts characters, not bytes, and must not cut through a UTF-8 sequence.
TEST(Registration, LongTitlesKeepTheirFirstTwoHundredCharactersWhole) {
    const std::string ascii(250, 'a');
    EXPECT_EQ(limit_title(ascii), std::string(200, 'a'));
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\xC3\xA9\xF0\x9F\x8E\xA5";  // "é" (2 bytes) and an emoji (4 bytes): 300 characters
    const std::string limited = limit_title(wide);
    // Each é and emoji pair is 2 characters in 6 bytes, so 200 characters are 100 pairs, or 600 of
    // the 900 bytes. A limit counted in bytes would have stopped at 200.
    EXPECT_EQ(limited.size(), 100u * 6);
    EXPECT_EQ(limited, wide.substr(0, 600));
    EXPECT_EQ(limit_title("Zoom call"), "Zoom call");

    // The limit applies to the finished title, after " call" has been appended, and the space left
    // at the end is not trimmed.
    auto j = journal_for("us.zoom.xos", std::string(199, 'z'), records::RecordingKind::Video);
    EXPECT_EQ(create_request(j).title, std::string(199, 'z') + " ");  // 199 + " call", cut at 200
}

// apply_resume_answer edits the journal in place and returns an outcome only when the upload is
// over; an empty outcome means that it goes on.
TEST(ResumeAnswers, ChangeTheJournalAsTheyStand) {
    using protocol::ResumeAction;
    using protocol::ResumeAnswer;
    journal::Journal base = journal_for("us.zoom.xos", "Zoom", records::RecordingKind::Video);
    base.meeting_id = "m-7";
    base.upload_base_url = "https://old.example.com";
    // Three parts make 24 MiB committed, and the tail below reaches 26 MiB. Both are nonzero, so a
    // row shows whether an answer cleared them or left them alone.
    base.parts = {{1, "\"a\"", 8 * MiB}, {2, "\"b\"", 8 * MiB}, {3, "\"c\"", 8 * MiB}};
    base.tail_shipped_bytes = 26 * MiB;

    struct Case {
        ResumeAnswer answer;
        std::optional<UploadOutcome> outcome;
        std::optional<std::string> upload_base_url;
        std::size_t parts;
        std::uint64_t shipped;
        journal::JournalState state;
    };
    // Upload keeps the progress and takes a new base URL only if the answer has one. Restart takes
    // the URL and clears parts and shipped bytes, so sending begins again at 0. Finalized ignores
    // its URL and leaves the journal as it was, reporting the journal's own meeting id.
    // Unrecoverable puts the same message in the outcome and in the journal's state, keeping the
    // progress.
    const Case cases[] = {
        {{ResumeAction::Upload, std::nullopt}, std::nullopt, "https://old.example.com", 3, 26 * MiB,
         journal::JournalState::capturing()},
        {{ResumeAction::Upload, "https://new.example.com"}, std::nullopt, "https://new.example.com", 3, 26 * MiB,
         journal::JournalState::capturing()},
        {{ResumeAction::Restart, "https://new.example.com"}, std::nullopt, "https://new.example.com", 0, 0,
         journal::JournalState::capturing()},
        {{ResumeAction::Finalized, "https://new.example.com"}, UploadOutcome::finalized("m-7"), "https://old.example.com", 3,
         26 * MiB, journal::JournalState::capturing()},
        {{ResumeAction::Unrecoverable, std::nullopt}, UploadOutcome::failed("The server cannot continue this upload"),
         "https://old.example.com", 3, 26 * MiB, journal::JournalState::failed("The server cannot continue this upload")},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh copy, because the call changes the journal and the parts cleared
        // by Restart would otherwise be missing in the rows after it.
        journal::Journal j = base;
        EXPECT_EQ(apply_resume_answer(j, c.answer), c.outcome) << static_cast<int>(c.answer.action);
        EXPECT_EQ(j.upload_base_url, c.upload_base_url);
        EXPECT_EQ(j.parts.size(), c.parts);
        EXPECT_EQ(j.tail_shipped_bytes, c.shipped);
        EXPECT_EQ(j.state, c.state);
    }
}

}  // namespace
}  // namespace tandrel::upload::uploader
