/*
 * Drives an EchoCanceller with a module that records its input, so that pairing, buffering and
 * timing can be checked without real echo cancellation. Far-end blocks enter by render and
 * near-end blocks by capture, both as interleaved stereo with a time in milliseconds; the
 * canceller folds them to mono and counts positions at 48 samples per ms. ready() returns the
 * finished frames, normally 480 samples per side, and drain() forces out what still waits. The
 * tests read the recorded calls through a log shared with the module.
 */
#include "media/echo_canceller.hpp"
#include "diagnostics/capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace tandrel::media::echo {
namespace {

// Records what the canceller hands the module; the processed frame is the near end halved, so a
// processed frame can be told from one passed through.
struct Recorded {
    std::vector<std::vector<float>> far;
    std::vector<std::vector<float>> near;
    // The default of -1 matches no call, since indices start at 0.
    int fail_capture_at = -1;  // the index of the capture call that fails
};

// The canceller owns the module, so the log is held by shared_ptr to let the test read it as well.
class RecordingModule final : public FrameProcessor {
public:
    explicit RecordingModule(std::shared_ptr<Recorded> log) : log_(std::move(log)) {}
    Result<void> render(std::span<const float> far) override {
        // A span does not own its samples, so they are copied to outlast the call.
        log_->far.emplace_back(far.begin(), far.end());
        return ok();
    }
    Result<void> capture(std::span<const float> near, std::span<float> out) override {
        // Taken before the frame is appended, so the first call has index 0.
        const int index = static_cast<int>(log_->near.size());
        log_->near.emplace_back(near.begin(), near.end());
        // The frame is already recorded, so a failed call still counts and the next one gets a new
        // index. `out` is left unwritten.
        if (index == log_->fail_capture_at) return fail("BadDataLengthError(-8)");
        for (std::size_t i = 0; i < near.size(); ++i) out[i] = near[i] * 0.5f;
        return ok();
    }

private:
    std::shared_ptr<Recorded> log_;
};

struct Fixture {
    // Must be declared before the canceller: members are initialised in order, and the canceller's
    // initialiser uses the log.
    std::shared_ptr<Recorded> log = std::make_shared<Recorded>();
    EchoCanceller canceller{std::make_unique<RecordingModule>(log)};
};

// Interleaved stereo whose mono fold is `first`, `first + 1`, ...: each sample names its own position.
std::vector<float> counting(std::int64_t frames, float first) {
    std::vector<float> stereo(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float value = first + static_cast<float>(i);
        // The sides lie 0.25 below and above the value, so their mean is exact, while a fold that
        // took just one side would be off by 0.25.
        stereo[2 * i] = value - 0.25f;
        stereo[2 * i + 1] = value + 0.25f;
    }
    return stereo;
}

std::vector<float> constant(std::int64_t frames, float value) {
    return std::vector<float>(static_cast<std::size_t>(frames) * 2, value);
}

TEST(EchoCanceller, FarEndBlocksArePlacedByTheirDistanceFromWhatIsHeld) {
    struct Case {
        std::string name;
        std::int64_t pts_ms;
        std::int64_t frames;
        // The position of the oldest sample held, in samples: a block at 2,200 ms that resets the
        // buffer starts at 2,200 * 48 = 105,600.
        std::int64_t start;
        std::size_t held;
    };
    // 0 .. 9,600 samples (200 ms) are held when the second block arrives.
    const std::vector<Case> cases{
        {"20 ms before the end is appended whole", 180, 4'800, 0, 9'600 + 4'800},
        {"50 ms before the end loses its first 50 ms", 150, 4'800, 0, 9'600 + 2'400},
        {"50 ms before and shorter than that adds nothing", 150, 960, 0, 9'600},
        {"right at the end is appended", 200, 480, 0, 9'600 + 480},
        {"100 ms after the end is preceded by silence", 300, 480, 0, 14'400 + 480},
        {"1 s after the end is still a gap", 1'200, 480, 0, 57'600 + 480},
        {"2 s after the end resets the buffer", 2'200, 480, 105'600, 480},
        {"more than 2 s keeps only the last 2 s", 200, 100'000, 13'600, 96'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.canceller.render(0, constant(9'600, 0.5f));
        // Small overlaps are kept whole, larger ones trimmed, and gaps filled with silence up to
        // the reset limit. At 300 ms the block starts at 14,400, so 4,800 zeros go in first. In
        // the last case 9,600 + 100,000 samples exceed 96,000, so the oldest 13,600 are dropped.
        f.canceller.render(c.pts_ms, constant(c.frames, 0.5f));
        EXPECT_EQ(f.canceller.far_start(), c.start);
        EXPECT_EQ(f.canceller.far_held(), c.held);
    }
}

TEST(EchoCanceller, ANearEndFrameIsPairedWithTheFarEnd100msLater) {
    Fixture f;
    f.canceller.render(0, counting(9'600, 0.0f));  // far sample at position p has the value p
    f.canceller.capture(20, constant(480, 0.5f));  // near frame at P = 960
    const auto frames = f.canceller.ready();
    ASSERT_EQ(frames.size(), 1u) << "the far end reaches P + 5,280";
    ASSERT_EQ(f.log->far.size(), 1u);
    // The near frame at 960 is paired with far samples 5,760 to 6,239. Each far sample equals its
    // own position, so an offset of even one sample would show.
    for (std::size_t i : {0u, 1u, 479u}) EXPECT_EQ(f.log->far[0][i], static_cast<float>(960 + 4'800 + i)) << i;
    EXPECT_EQ(f.canceller.far_start(), 960 + 5'280) << "nothing before the paired frame's end remains";
    // The 6,240 samples up to the end of the paired frame are dropped, which leaves 3,360.
    EXPECT_EQ(f.canceller.far_held(), 9'600u - 6'240u);

    EXPECT_EQ(frames[0].pts_ms, 20);
    ASSERT_EQ(frames[0].samples.size(), 960u);
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_EQ(frames[0].samples[2 * i], 0.25f) << "the processed frame";
        ASSERT_EQ(frames[0].samples[2 * i], frames[0].samples[2 * i + 1]) << "both sides equal";
    }
}

TEST(EchoCanceller, ANearEndFrameWaitsForItsFarEndUntilTheBacklogIsReached) {
    Fixture f;
    f.canceller.render(0, constant(5'759, 0.5f));  // far end 0 .. 5,758
    f.canceller.capture(0, constant(480, 0.5f));
    // The frame at 0 is paired with 4,800 .. 5,279, which is there.
    EXPECT_EQ(f.canceller.ready().size(), 1u);
    // 480 + 5,280 = 5,760 samples are needed and 5,759 have arrived, so the frame is short by
    // exactly one.
    f.canceller.capture(10, constant(480, 0.5f));  // P = 480 needs the far end up to 5,760
    EXPECT_TRUE(f.canceller.ready().empty());
    f.canceller.render(120, constant(1, 0.5f));  // 5,760: the missing sample
    EXPECT_EQ(f.canceller.ready().size(), 1u);
}

TEST(EchoCanceller, WithoutFarEndAudioFramesComeOutOnceTheBacklogWaitsAgainstSilence) {
    Fixture f;
    std::size_t produced = 0;
    for (int block = 0; block < 30; ++block) {
        f.canceller.capture(block * 10, constant(480, 0.5f));
        const auto frames = f.canceller.ready();
        // Samples waiting when ready() ran: what has been captured so far less what earlier calls
        // returned.
        const std::size_t waiting_before = static_cast<std::size_t>(block + 1) * 480 - produced * 480;
        SCOPED_TRACE(block);
        // 10,080 samples are 21 frames. Block 20 is the first to reach that, and each later block
        // adds one frame and releases one, so 10 come out of 30 and 20 stay behind.
        EXPECT_EQ(frames.size(), waiting_before >= 10'080 ? 1u : 0u);
        produced += frames.size();
    }
    EXPECT_EQ(produced, 30u - 20u);
    for (const auto& far : f.log->far) {
        for (float sample : far) ASSERT_EQ(sample, 0.0f);
    }
}

TEST(EchoCanceller, TheFirstNearBlockAnchorsAndAJumpFlushesWhatWaits) {
    Fixture f;
    f.canceller.capture(1'000, counting(700, 1.0f));
    // 1,000 ms * 48; the position is that of the first waiting sample, so appending does not move
    // it.
    EXPECT_EQ(f.canceller.near_position(), 48'000);
    EXPECT_EQ(f.canceller.near_waiting(), 700u);
    // The 700 samples end at 1,000 + 700 / 48 = 1,014.58 ms. A block at 1,034 ms is close enough
    // to be joined on as if it were contiguous.
    f.canceller.capture(1'000 + 14 + 20, constant(480, 0.5f));  // 20 ms past the expected 1,014.58 ms: no jump
    EXPECT_EQ(f.canceller.near_waiting(), 1'180u);
    EXPECT_EQ(f.canceller.near_position(), 48'000);

    f.canceller.capture(1'100, constant(480, 0.5f));  // 40 ms past the expected position: a jump
    EXPECT_EQ(f.canceller.near_position(), 52'800);
    EXPECT_EQ(f.canceller.near_waiting(), 480u);
    const auto flushed = f.canceller.ready();
    // The 1,180 samples before the jump come out as 480 + 480 + 220 without waiting for far-end
    // audio, while the new block keeps waiting.
    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(flushed[0].pts_ms, 1'000);
    EXPECT_EQ(flushed[1].pts_ms, 1'010);
    EXPECT_EQ(flushed[2].pts_ms, 1'020);
    EXPECT_EQ(flushed[2].samples.size(), 2u * (1'180 - 960)) << "the last flushed frame is short";
    ASSERT_EQ(f.log->near.size(), 3u);
    EXPECT_EQ(f.log->near[2].size(), 480u) << "the module always sees whole frames, padded with silence";
    // The module got 220 real samples and 260 zeros; the padding is cut off again before the frame
    // is returned.
    EXPECT_EQ(f.log->near[2].back(), 0.0f);
}

TEST(EchoCanceller, AnOddTrailingSampleIsIgnored) {
    Fixture f;
    auto block = counting(480, 1.0f);
    // Makes 961 values, which is 480 whole stereo pairs and one left over.
    block.push_back(99.0f);
    f.canceller.capture(0, block);
    f.canceller.render(0, block);
    EXPECT_EQ(f.canceller.near_waiting(), 480u);
    EXPECT_EQ(f.canceller.far_held(), 480u);
}

TEST(EchoCanceller, AFailingModuleCallPassesThatFrameThroughUnprocessed) {
    Fixture f;
    f.log->fail_capture_at = 1;
    // Enough far end for three frames: the last starts at 960 and needs 960 + 5,280 = 6,240
    // samples.
    f.canceller.render(0, constant(10'000, 0.0f));
    f.canceller.capture(0, constant(1'440, 0.5f));
    // Has to exist before ready() runs, since the message is written during that call.
    diagnostics::Capture captured;
    const auto frames = f.canceller.ready();
    const std::string diagnostics = captured.text();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].samples[0], 0.25f);
    EXPECT_EQ(frames[1].samples[0], 0.5f) << "unprocessed";
    EXPECT_EQ(frames[2].samples[0], 0.25f) << "the next frame is processed again";
    // The exact match also shows that one failure is reported once.
    EXPECT_EQ(diagnostics, "echo: could not process a frame: BadDataLengthError(-8)\n");
}

TEST(EchoCanceller, DrainProcessesEverythingThatWaits) {
    Fixture f;
    f.canceller.capture(0, constant(1'000, 0.5f));
    // There is no far end and 1,000 samples are well below the backlog of 10,080, so nothing is
    // due yet.
    EXPECT_TRUE(f.canceller.ready().empty());
    f.canceller.drain();
    const auto frames = f.canceller.ready();
    ASSERT_EQ(frames.size(), 3u);
    std::size_t total = 0;
    for (const auto& frame : frames) total += frame.samples.size() / 2;
    // The frames hold 480 + 480 + 40 samples; the total would be 1,440 if the padding came back
    // with them.
    EXPECT_EQ(total, 1'000u);
    EXPECT_EQ(frames[2].pts_ms, 20);
    EXPECT_EQ(f.canceller.near_waiting(), 0u);
}

TEST(EchoCanceller, ExtremeTimesNeitherWrapNorReadOutOfRange) {
    Fixture f;
    // Neither limit fits in 64 bits once multiplied by 48 to become a sample position.
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    f.canceller.render(hi, constant(480, 0.5f));
    f.canceller.capture(hi, constant(480, 0.5f));
    f.canceller.capture(lo, constant(480, 0.5f));
    f.canceller.render(lo, constant(480, 0.5f));
    f.canceller.drain();
    // The jump from the highest to the lowest time flushes the first near frame, and drain() adds
    // the second.
    EXPECT_EQ(f.canceller.ready().size(), 2u);
}

}  // namespace
}  // namespace tandrel::media::echo
