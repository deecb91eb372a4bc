/*
 * Pins down how AudioMixer lines up microphone and call audio on one timeline and cuts it into
 * blocks. Tests push blocks of constant level, so the level of a pulled sample tells which sources
 * went into it, then compare the queue bounds or the pulled blocks. Block times are in
 * milliseconds, but queue bounds and the read position are in frames, 48 to the millisecond.
 * Pulling advances the read position, so the order of pushes and pulls is part of each case.
 */
#include "media/mixer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tandrel::media::mixer {
namespace {

// Frames per mixed block: 20 ms at 48 kHz.
constexpr std::int64_t kBlock = 960;

// Takes frames, not samples: the vector is twice as long, for two channels.
std::vector<float> constant(std::int64_t frames, float value) {
    return std::vector<float>(static_cast<std::size_t>(frames) * 2, value);
}

AudioMixer make_mixer() { return AudioMixer(48'000, 2, kBlock); }

// Every block that can be pulled now.
std::vector<MixedBlock> pull_all(AudioMixer& mixer) {
    // Ends at the first empty pull, which means that the mixer has too little audio or is waiting
    // for a source.
    std::vector<MixedBlock> blocks;
    while (auto block = mixer.pull()) blocks.push_back(std::move(*block));
    return blocks;
}

// One second block and the queue expected after it. Only second_ms is in milliseconds; the other
// numbers are frames.
struct Placement {
    std::string name;
    std::int64_t second_ms;
    std::int64_t second_frames;
    std::int64_t start;
    std::int64_t end;
};

// The block's time times 48 is compared with the queue's end at 4,800. At 131 ms it starts at
// 6,288, which is 1,488 frames away and over the 30 ms limit of 1,440, so silence fills the space.
// At 50 ms a block of 4,800 frames covers 2,400 to 7,200, and only the part after 4,800 is added.
TEST(AudioMixer, ABlockIsPlacedByItsDistanceFromTheEndOfTheQueue) {
    // A queue of 0 .. 4,800 frames (100 ms) receives a second block.
    const std::vector<Placement> cases{
        {"10 ms after the end joins without a gap", 110, 960, 0, 4'800 + 960},
        {"20 ms before the end is jitter and joins", 80, 960, 0, 4'800 + 960},
        {"exactly 30 ms after still joins", 130, 960, 0, 4'800 + 960},
        {"31 ms after is a gap of silence", 131, 960, 0, 6'288 + 960},
        {"100 ms after is preceded by 100 ms of silence", 200, 960, 0, 9'600 + 960},
        {"5 s after the end is still a gap", 5'100, 960, 0, 244'800 + 960},
        {"6 s after restarts the queue at the block", 6'100, 960, 292'800, 292'800 + 960},
        {"50 ms before loses its first 50 ms", 50, 4'800, 0, 4'800 + 2'400},
        {"50 ms before and shorter than that vanishes", 50, 960, 0, 4'800},
        {"a jump back beyond the queue's start is cut as overlap", -40, 9'600, 0, 4'800 + 2'880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mixer = make_mixer();
        // Nothing is pulled between the two pushes, so the second block meets a queue that still
        // holds audio; an empty one follows other rules.
        mixer.push(records::AudioSource::Mic, 0, constant(4'800, 0.5f));
        mixer.push(records::AudioSource::Mic, c.second_ms, constant(c.second_frames, 0.5f));
        const auto queue = mixer.queue(records::AudioSource::Mic);
        EXPECT_EQ(queue.start, c.start);
        EXPECT_EQ(queue.end, c.end);
    }
}

TEST(AudioMixer, AGapIsMixedAsSilenceAndJoinedBlocksKeepTheirSamples) {
    auto mixer = make_mixer();
    mixer.push(records::AudioSource::Mic, 0, constant(960, 0.5f));
    mixer.push(records::AudioSource::Mic, 120, constant(960, 0.25f));  // 100 ms after the end
    const auto blocks = pull_all(mixer);
    // The second block starts at 120 x 48 = 5,760. The queue thus runs to 6,720 frames, which is 7
    // blocks: one of sound, five of silence and one of sound.
    ASSERT_EQ(blocks.size(), 7u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].time_ms, static_cast<std::int64_t>(20 * i)) << "blocks follow in exact 20 ms steps";
        ASSERT_EQ(blocks[i].samples.size(), 1'920u);
        const float expected = i == 0 ? 0.5f : i == 6 ? 0.25f : 0.0f;
        EXPECT_EQ(blocks[i].samples.front(), expected);
        EXPECT_EQ(blocks[i].samples.back(), expected);
    }
}

// With nothing queued, no silence is filled in: a block 80 ms past the end moves the start to its
// own time. What lies before the read position is then cut. The block at -20 ms spans -960 to
// 1,920 and keeps only 960 to 1,920.
TEST(AudioMixer, AnEmptyQueueRestartsAtAnyBlockMoreThan30msOffAndLosesWhatIsAlreadyMixed) {
    struct Case {
        std::int64_t at_ms;
        std::int64_t frames;
        std::int64_t start;
        std::int64_t end;
    };
    // After one pulled block the queue is empty, ends at 960 and the read position is 960.
    for (const auto c : {
             Case{100, 960, 4'800, 5'760},     // restarts at its own time
             Case{40, 960, 960, 1'920},        // 20 ms off: joins at the end
             Case{0, 960, 960, 1'920},         // 20 ms early: joins at the end too
             Case{-20, 2'880, 960, 1'920},     // restarts at -960, of which 1,920 frames were mixed already
             Case{-200, 960, -8'640, -8'640},  // entirely in the past: nothing is kept
         }) {
        SCOPED_TRACE(c.at_ms);
        auto mixer = make_mixer();
        mixer.push(records::AudioSource::Mic, 0, constant(960, 0.5f));
        // This pull empties the queue and moves the read position to 960, the state every case
        // starts from.
        ASSERT_EQ(pull_all(mixer).size(), 1u);
        mixer.push(records::AudioSource::Mic, c.at_ms, constant(c.frames, 0.5f));
        const auto queue = mixer.queue(records::AudioSource::Mic);
        EXPECT_EQ(queue.start, c.start);
        EXPECT_EQ(queue.end, c.end);
    }
}

TEST(AudioMixer, PartialFramesAndShortBlocksAreIgnored) {
    auto mixer = make_mixer();
    mixer.push(records::AudioSource::Mic, 500, std::vector<float>{0.5f});  // shorter than one stereo frame
    EXPECT_FALSE(mixer.read_position()) << "a block of no whole frame sets nothing";
    EXPECT_FALSE(mixer.queue(records::AudioSource::Mic).started);
    std::vector<float> odd = constant(960, 0.5f);
    // One float too many makes half a stereo frame, which must not lengthen the queue: 1,921
    // samples still end it at 960.
    odd.push_back(0.9f);
    // Starting at 0 after the ignored fragment at 500 ms also shows that the fragment did not fix
    // the timeline.
    mixer.push(records::AudioSource::Mic, 0, odd);
    EXPECT_EQ(mixer.queue(records::AudioSource::Mic).end, 960);
}

TEST(AudioMixer, TheMicrophoneAloneMakesBlocksAndLateCallAudioIsCutAtTheReadPosition) {
    auto mixer = make_mixer();
    mixer.push(records::AudioSource::Mic, 0, constant(4'800, 0.5f));
    const auto alone = pull_all(mixer);
    ASSERT_EQ(alone.size(), 5u) << "a source that never started is not waited for";
    for (const auto& block : alone) EXPECT_EQ(block.samples[0], 0.5f);

    mixer.push(records::AudioSource::App, 50, constant(4'800, 0.25f));  // 2,400 frames before the read position
    const auto app = mixer.queue(records::AudioSource::App);
    // The call's block spans 2,400 to 7,200, but the mixer has already read up to 4,800, so its
    // first half is lost.
    EXPECT_EQ(app.start, 4'800);
    EXPECT_EQ(app.end, 7'200);
    mixer.push(records::AudioSource::Mic, 100, constant(2'400, 0.5f));
    const auto mixed = pull_all(mixer);
    // Both queues now reach from 4,800 to 7,200. That is two and a half blocks, and the half stays
    // queued.
    ASSERT_EQ(mixed.size(), 2u);
    for (const auto& block : mixed) EXPECT_FLOAT_EQ(block.samples[0], 0.75f);
}

// A lead of exactly 200 ms still waits. At 250 ms there are 12,000 unread microphone frames, which
// make 12 whole blocks and leave 480 frames. After three blocks only 190 ms remain unread, yet
// nine more come out, so the waiting does not resume as the rest shrinks.
TEST(AudioMixer, ALaggingSourceIsWaitedForUpTo200msThenLeftOut) {
    struct Case {
        std::int64_t lead_ms;
        std::size_t blocks_without_app;
    };
    // The call's audio stops after its first block while the microphone runs on by the lead.
    for (const auto c : {Case{150, 0}, Case{200, 0}, Case{250, 12}}) {
        SCOPED_TRACE(c.lead_ms);
        auto mixer = make_mixer();
        mixer.push(records::AudioSource::App, 0, constant(960, 0.25f));
        mixer.push(records::AudioSource::Mic, 0, constant(960, 0.5f));
        // Both sources must have started and been mixed once, because a source that never started
        // is not waited for at all.
        ASSERT_EQ(pull_all(mixer).size(), 1u);
        mixer.push(records::AudioSource::Mic, 20, constant(c.lead_ms * 48, 0.5f));
        const auto blocks = pull_all(mixer);
        ASSERT_EQ(blocks.size(), c.blocks_without_app);
        for (const auto& block : blocks) EXPECT_EQ(block.samples[0], 0.5f) << "mixed without the call's audio";
    }
}

TEST(AudioMixer, CallAudioThatCatchesUpLosesWhatWasMixedWithoutIt) {
    auto mixer = make_mixer();
    mixer.push(records::AudioSource::App, 0, constant(960, 0.25f));
    mixer.push(records::AudioSource::Mic, 0, constant(960 + 12'000, 0.5f));  // 250 ms ahead
    // The microphone holds 12,960 frames, 13 and a half blocks, so reading stops at 13 x 960 =
    // 12,480.
    ASSERT_EQ(pull_all(mixer).size(), 13u);
    ASSERT_EQ(mixer.read_position(), 12'480);

    mixer.push(records::AudioSource::App, 20, constant(14'400, 0.25f));  // 20 .. 320 ms, of which 20 .. 260 ms is mixed
    // The late block spans 960 to 15,360; everything before 12,480 has gone out without it and is
    // dropped.
    const auto app = mixer.queue(records::AudioSource::App);
    EXPECT_EQ(app.start, 12'480);
    EXPECT_EQ(app.end, 15'360);
    // The microphone had only 480 unread frames left. This block joins at 270 x 48 = 12,960 and
    // extends it to 15,840, enough for the three blocks that the call's audio can fill.
    mixer.push(records::AudioSource::Mic, 270, constant(2'880, 0.5f));
    const auto blocks = pull_all(mixer);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks.front().time_ms, 260);
    for (const auto& block : blocks) EXPECT_FLOAT_EQ(block.samples[0], 0.75f);
}

// The raw sums are 1.7, -1.3 and 0.25: one beyond each limit, and one inside that must pass
// unchanged.
TEST(AudioMixer, SumsAreClampedToTheUnitRange) {
    struct Case {
        float app;
        float mic;
        float expected;
    };
    for (const auto c : {Case{0.9f, 0.8f, 1.0f}, Case{-0.6f, -0.7f, -1.0f}, Case{0.5f, -0.25f, 0.25f}}) {
        auto mixer = make_mixer();
        mixer.push(records::AudioSource::App, 0, constant(960, c.app));
        mixer.push(records::AudioSource::Mic, 0, constant(960, c.mic));
        const auto block = mixer.pull();
        ASSERT_TRUE(block);
        for (float sample : block->samples) ASSERT_EQ(sample, c.expected);
    }
}

TEST(AudioMixer, SourcesAreMixedAtTheirOwnOffsetsWithinABlock) {
    auto mixer = make_mixer();
    std::vector<float> ramp(1'920);
    // Both channels of a frame share a value that grows with the frame, so a shift by even one
    // frame would show. The ramp peaks at 959 / 4,096, about 0.23, and stays clear of clamping
    // when 0.5 is added.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i / 2) / 4'096.0f;
    mixer.push(records::AudioSource::Mic, 0, ramp);
    mixer.push(records::AudioSource::App, 10, constant(960, 0.5f));  // starts halfway into the first block
    const auto block = mixer.pull();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->time_ms, 0);
    for (std::size_t frame : {0u, 479u}) EXPECT_FLOAT_EQ(block->samples[2 * frame], ramp[2 * frame]) << frame;
    // Frame 480 is the first to contain the call's audio, as 10 ms x 48 = 480; frame 479 above is
    // the last without it.
    for (std::size_t frame : {480u, 959u}) {
        EXPECT_FLOAT_EQ(block->samples[2 * frame + 1], ramp[2 * frame + 1] + 0.5f) << frame;
    }
    EXPECT_FALSE(mixer.pull()) << "the call's audio reaches 30 ms, the microphone only 20 ms: wait";
}

TEST(AudioMixer, TimesBeforeZeroAndAbsurdTimesStayOnTheLine) {
    auto mixer = make_mixer();
    // 2,880 frames are 60 ms, so the blocks start at -40, -20 and 0 ms.
    mixer.push(records::AudioSource::Mic, -40, constant(2'880, 0.5f));
    const auto blocks = pull_all(mixer);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].time_ms, -40);
    EXPECT_EQ(blocks[2].time_ms, 0);

    auto extreme = make_mixer();
    extreme.push(records::AudioSource::Mic, std::numeric_limits<std::int64_t>::max(), constant(960, 0.5f));
    extreme.push(records::AudioSource::App, std::numeric_limits<std::int64_t>::min(), constant(960, 0.5f));
    // No result is asserted, only that the pulls return. At 48 frames per millisecond neither time
    // fits a 64-bit frame position. The fixed count keeps the test finite even if blocks kept
    // coming, which pull_all would not.
    for (int i = 0; i < 3; ++i) (void)extreme.pull();  // must neither wrap nor read out of range
}

}  // namespace
}  // namespace tandrel::media::mixer
