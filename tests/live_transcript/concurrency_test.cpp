// The live transcript's pieces as the program uses them at once: capture threads push while the pipeline
// commits, the lanes write the transcript while the speaker watcher renames lines and pages read it.

#include "live_transcript/bridge.hpp"
#include "live_transcript/feed.hpp"
#include "live_transcript/shared.hpp"

#include "recording_publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel::live_transcript {
namespace {

using records::AudioSource;
using session::FeedItem;

TEST(FeedConcurrency, CaptureThreadsAndCommitsKeepEveryLanesAudioInOrder) {
    auto [me_tx, me_rx] = runtime::unbounded_channel<FeedItem>();
    auto [them_tx, them_rx] = runtime::unbounded_channel<FeedItem>();
    TranscriptFeed feed(std::move(me_tx), std::move(them_tx));
    constexpr int kBlocks = 300;
    constexpr std::size_t kFrames = 480;  // 10 ms
    const std::vector<float> block(kFrames * 2, 0.2f);

    auto produce = [&](records::AudioSource source) {
        for (int i = 0; i < kBlocks; ++i) feed.push(source, i * 10, block);
    };
    std::atomic<bool> done{false};
    std::thread mic(produce, records::AudioSource::Mic);
    std::thread app(produce, records::AudioSource::App);
    int commits = 0;
    std::thread pauses([&] {
        while (!done.load()) {
            feed[0].commit();
            ++commits;
            std::this_thread::yield();
        }
    });
    mic.join();
    app.join();
    done = true;
    pauses.join();
    feed[0].close();
    feed[1].close();

    auto check = [](runtime::Receiver<FeedItem>& rx, int want_commits) {
        std::size_t bytes = 0;
        int seen_commits = 0;
        std::int64_t last_start = -1;
        while (auto item = rx.try_recv()) {
            if (const auto* frame = item->frame()) {
                EXPECT_GE(frame->start_ms, last_start);
                last_start = frame->start_ms;
                bytes += frame->bytes.size();
            } else {
                ++seen_commits;
            }
        }
        EXPECT_TRUE(rx.is_closed());
        EXPECT_EQ(bytes, kBlocks * kFrames / 3 * 2);  // every output sample arrives exactly once
        EXPECT_EQ(seen_commits, want_commits);
    };
    check(me_rx, commits);
    check(them_rx, 0);
}

TEST(SharedConcurrency, LanesWatcherAndPagesShareOneTranscript) {
    auto timeline = std::make_shared<speakers::timeline::SpeakerTimeline>();
    testing::RecordingPublisher published;
    auto transcript = std::make_shared<shared::Shared>("cap", timeline, published.publisher());
    bridge::LiveTranscripts transcripts;
    transcripts.open(transcript);
    constexpr int kUtterances = 200;

    auto lane = [&](lines::Speaker speaker) {
        transcript->set_status(shared::TranscriptStatus::Live);
        for (int i = 0; i < kUtterances; ++i) {
            const std::int64_t t = i * 1'000;
            transcript->partial(speaker, "we will see", t, t + 300);
            transcript->partial(speaker, "we will see about that", t, t + 600);
            if (auto id = transcript->commit(speaker, "we will see about that", t, t + 700)) {
                transcript->retime(*id, t + 10, t + 690);
            }
        }
    };
    std::atomic<bool> done{false};
    std::thread me(lane, lines::Speaker::Me);
    std::thread them(lane, lines::Speaker::Them);
    std::thread watcher([&] {
        speakers::SpeakerHooks& hooks = *transcript;
        hooks.source(speakers::NamesState::Watching);
        for (std::int64_t now = 0; !done.load(); now += 500) {
            const bool ann = (now / 500) % 2 == 0;
            speakers::meet::Roster roster{{{"Me", false, true}, {ann ? "Ann" : "Bob", true, false}}};
            if (timeline->observe(now, roster)) hooks.moved(static_cast<std::uint64_t>(now));
        }
    });
    std::thread page([&] {
        while (!done.load()) {
            auto snapshot = transcripts.snapshot();
            ASSERT_TRUE(snapshot.has_value());
            (void)transcript->self_speech();
            (void)transcript->participant_speech();
        }
    });
    me.join();
    them.join();
    done = true;
    watcher.join();
    page.join();

    const auto snapshot = transcripts.snapshot();
    ASSERT_TRUE(snapshot.has_value());
    std::size_t them_lines = 0;
    for (const auto& line : snapshot->lines) {
        EXPECT_TRUE(line.is_final);
        if (line.speaker == lines::Speaker::Them) ++them_lines;
    }
    EXPECT_EQ(them_lines, static_cast<std::size_t>(kUtterances));
    EXPECT_EQ(snapshot->status, shared::TranscriptStatus::Live);
    EXPECT_EQ(snapshot->names, speakers::NamesState::Watching);
    EXPECT_FALSE(published.take().empty());
}

// What a page shows after applying every update in the order it was sent.
class Page {
public:
    shared::Publisher publisher() {
        return [this](shared::TranscriptUpdate update) {
            // A copy still open is sent slowly, as an emit to a busy window is: another change may go out
            // meanwhile, and must not be overtaken by this older copy.
            const bool open = std::any_of(update.lines.begin(), update.lines.end(),
                                          [](const lines::Line& line) { return !line.is_final; });
            if (open) std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(mutex_);
            for (auto& line : update.lines) shown_[line.id] = std::move(line);
            for (auto id : update.removed) shown_.erase(id);
        };
    }
    std::vector<lines::Line> shown() const {
        std::lock_guard lock(mutex_);
        std::vector<lines::Line> out;
        for (const auto& [id, line] : shown_) out.push_back(line);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::map<lines::LineId, lines::Line> shown_;
};

TEST(SharedConcurrency, ARenameOfAnOpenLineNeverReachesThePageAfterTheLinesFinalCopy) {
    using speakers::meet::Participant;
    using speakers::meet::Roster;
    for (int round = 0; round < 200; ++round) {
        auto timeline = std::make_shared<speakers::timeline::SpeakerTimeline>();
        // Two quiet participants: the far side's line carries no name yet.
        timeline->observe(0, Roster{{Participant{"Me", false, true}, Participant{"Ann", false, false},
                                     Participant{"Bob", false, false}}});
        Page page;
        shared::Shared transcript("cap", timeline, page.publisher());
        transcript.partial(lines::Speaker::Them, "good", 4'000, 4'600);

        std::latch start(2);
        // The lane finishes the line while the watcher sees Ann speaking over it and renames it.
        std::thread lane([&] {
            start.arrive_and_wait();
            transcript.commit(lines::Speaker::Them, "good morning", 4'000, 5'000);
        });
        std::thread watcher([&] {
            start.arrive_and_wait();
            if (timeline->observe(400, Roster{{Participant{"Me", false, true}, Participant{"Ann", true, false}}})) {
                transcript.moved(5'000);
            }
        });
        lane.join();
        watcher.join();

        const auto snapshot = transcript.snapshot();
        ASSERT_EQ(snapshot.lines.size(), 1u);
        EXPECT_EQ(snapshot.lines[0].name, std::optional<std::string>("Ann"));
        ASSERT_EQ(page.shown(), snapshot.lines) << "round " << round;
    }
}

}  // namespace
}  // namespace tandrel::live_transcript
