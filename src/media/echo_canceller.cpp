/*
 * Pairs rendered (far-end) audio with captured (near-end) audio on one sample time line and passes
 * the pairs through the WebRTC processor frame by frame. render() and capture() fold stereo to
 * mono and queue it by timestamp; ready() turns queued capture into processed stereo frames once
 * the matching far-end audio has arrived or too much capture is waiting. Each queue is tracked by
 * the position of its first sample, so dropping samples from the front must advance that position
 * too. Position arithmetic saturates instead of overflowing.
 */
#include "media/echo_canceller.hpp"

#include "media/saturating.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tandrel::media::echo {
namespace {

namespace sat = media::saturating;

// Left and right averaged; an odd trailing sample has no partner and is ignored.
void fold_to_mono(std::span<const float> stereo, std::vector<float>& mono) {
    const std::size_t frames = stereo.size() / 2;
    mono.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
}

}  // namespace

Result<EchoCanceller> EchoCanceller::create() {
    auto module = create_webrtc_processor();
    if (!module) return std::move(module).error().context("create the echo canceller");
    return EchoCanceller(std::move(*module));
}

EchoCanceller::EchoCanceller(std::unique_ptr<FrameProcessor> module)
    : module_(std::move(module)), far_frame_(kFrameSamples), near_frame_(kFrameSamples), out_frame_(kFrameSamples) {}

std::int64_t EchoCanceller::far_end() const noexcept {
    return sat::add(far_start_, static_cast<std::int64_t>(far_.size()));
}

void EchoCanceller::render(std::int64_t pts_ms, std::span<const float> samples) {
    fold_to_mono(samples, mono_);
    std::span<const float> block(mono_);
    const std::int64_t position = sat::mul(pts_ms, kSamplesPerMs);
    const std::int64_t gap = sat::sub(position, far_end());

    if (gap < 0) {
        // Overlap within the jitter tolerance is taken as the same audio arriving a little early.
        const std::int64_t overlap = sat::sub(0, gap);
        // Removes the part already held: with far_end() at 10,000 and a block at 9,000, an overlap
        // of 1,000 above kJitter costs the block its first 1,000 samples. A block wholly inside
        // the held range adds nothing.
        if (overlap > kJitter) block = block.subspan(std::min<std::size_t>(block.size(), static_cast<std::size_t>(overlap)));
        far_.append(block);
    } else if (gap <= kJitter) {
        // A small gap is closed up without silence. Small offsets that add up are corrected once
        // their sum passes kJitter, because far_end() counts the samples really queued.
        far_.append(block);
    } else if (gap <= kFarReset) {
        far_.append_zeros(static_cast<std::size_t>(gap));
        far_.append(block);
    } else {
        // Past kFarReset the buffer restarts at the new position instead of taking a long run of
        // zeros.
        far_.clear();
        far_.append(block);
        far_start_ = position;
    }

    if (far_.size() > kFarLimit) {
        const std::size_t dropped = far_.size() - kFarLimit;
        far_.drop_front(dropped);
        // Moves with the drop, so the samples that remain keep their positions.
        far_start_ = sat::add(far_start_, static_cast<std::int64_t>(dropped));
    }
}

void EchoCanceller::capture(std::int64_t pts_ms, std::span<const float> samples) {
    const std::int64_t position = sat::mul(pts_ms, kSamplesPerMs);
    const std::int64_t expected = sat::add(near_position_, static_cast<std::int64_t>(near_.size()));
    const std::int64_t offset = sat::sub(position, expected);
    if (!anchored_ || offset > kJitter || offset < -kJitter) {
        // A jump: what waits belongs to the old time line and is processed before the line restarts.
        drain();
        // This is the position of the first sample in near_, so it may change only once drain()
        // has emptied the queue.
        near_position_ = position;
        anchored_ = true;
    }
    fold_to_mono(samples, mono_);
    near_.append(mono_);
}

std::vector<Frame> EchoCanceller::ready() {
    while (near_.size() >= kFrameSamples) {
        // Without this way out, capture would wait for good while nothing is rendered.
        const bool backlog = near_.size() >= kNearBacklog;
        // The paired far-end frame lies kAlignment later: with near_position_ at 0, far_end() must
        // reach 4,800 + 480 = 5,280.
        const bool far_reached = far_end() >= sat::add(near_position_, kAlignment + static_cast<std::int64_t>(kFrameSamples));
        if (!backlog && !far_reached) break;
        ready_.push_back(step(kFrameSamples));
    }
    // Frames that drain() left here at a jump come out first, ahead of those just made.
    return std::exchange(ready_, {});
}

// Does not wait for far-end audio; 1,000 queued samples give frames of 480, 480 and 40.
void EchoCanceller::drain() {
    while (!near_.empty()) ready_.push_back(step(std::min(near_.size(), kFrameSamples)));
}

Frame EchoCanceller::step(std::size_t count) {
    count = std::min({count, kFrameSamples, near_.size()});
    const std::int64_t position = near_position_;

    // The far-end frame: what the buffer holds of P + 4,800 .. P + 5,279, silence elsewhere.
    std::fill(far_frame_.begin(), far_frame_.end(), 0.0f);
    const std::int64_t frame_start = sat::add(position, kAlignment);
    const std::int64_t frame_end = sat::add(frame_start, static_cast<std::int64_t>(kFrameSamples));
    // At the top of the integer range saturation shortens this span, and the far-end frame then
    // stays silent.
    if (frame_end - frame_start == static_cast<std::int64_t>(kFrameSamples)) {
        // With the frame at 4,800 to 5,280 and far-end audio held from 5,000, the first 200
        // samples stay silent and 280 are copied.
        const std::int64_t from = std::max(frame_start, far_start_);
        const std::int64_t to = std::min(frame_end, far_end());
        for (std::int64_t at = from; at < to; ++at) {
            far_frame_[static_cast<std::size_t>(at - frame_start)] = far_[static_cast<std::size_t>(at - far_start_)];
        }
    }
    // Far-end audio before the end of this frame can no longer be paired with anything.
    if (frame_end > far_start_) {
        const std::int64_t stale = sat::sub(frame_end, far_start_);
        const std::size_t dropped = std::min(far_.size(), static_cast<std::size_t>(stale));
        far_.drop_front(dropped);
        far_start_ = sat::add(far_start_, static_cast<std::int64_t>(dropped));
    }

    std::copy_n(near_.view().begin(), count, near_frame_.begin());
    // A short last frame is padded to full length for the processor; only its first count samples
    // are returned.
    std::fill(near_frame_.begin() + static_cast<std::ptrdiff_t>(count), near_frame_.end(), 0.0f);
    near_.drop_front(count);
    near_position_ = sat::add(near_position_, static_cast<std::int64_t>(count));

    // The far-end frame goes in first, as the processor needs it to recognise the echo in the
    // near-end frame. If this fails, capture is skipped.
    auto processed = module_->render(far_frame_);
    if (processed) processed = module_->capture(near_frame_, out_frame_);
    const std::vector<float>* output = &out_frame_;
    if (!processed) {
        diagnostics::write(fmt::format("echo: could not process a frame: {}", processed.error()));
        // The captured audio goes out unprocessed, so a failed frame leaves no hole in the output.
        output = &near_frame_;
    }

    Frame frame{.pts_ms = position / kSamplesPerMs, .samples = std::vector<float>(2 * count)};
    for (std::size_t i = 0; i < count; ++i) {
        frame.samples[2 * i] = (*output)[i];
        frame.samples[2 * i + 1] = (*output)[i];
    }
    return frame;
}

}  // namespace tandrel::media::echo
