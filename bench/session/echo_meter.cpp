/*
 * Marks in advance which blocks of the conversation's loop hold echo alone, then sums the squared
 * left samples falling in those blocks, once as captured and once after cancelling. The sink shows
 * each microphone buffer to the meter before passing it on; the first one fixes the time origin
 * that both sums rely on. A mutex guards the origin and the totals.
 */
#include "echo_meter.hpp"

#include <cmath>
#include <limits>

namespace tandrel::demo {

namespace {

// Below this a block counts as silent: espeak-ng's pauses are digital silence, the echo tail is not.
constexpr double kSilentRms = 1e-4;
// Fifty times the silence level, so a fading echo tail is not counted as echo to be removed.
constexpr double kAudibleRms = 5e-3;

double rms(const std::vector<float>& samples, std::size_t begin, std::size_t count) {
    double sum = 0;
    for (std::size_t i = begin; i < begin + count; ++i) sum += double{samples[i]} * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace

EchoMeter::EchoMeter(const Conversation& conversation) : microphone_(conversation.microphone) {
    // Division drops an incomplete last block. The user and echo tracks must cover the same
    // blocks, as they are read by the microphone's length.
    const std::size_t blocks = conversation.microphone.size() / kBlock;
    echo_only_blocks_.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        echo_only_blocks_[b] = rms(conversation.user, b * kBlock, kBlock) < kSilentRms &&
                               rms(conversation.echo, b * kBlock, kBlock) > kAudibleRms;
    }
}

bool EchoMeter::echo_only(std::int64_t sample) const {
    if (sample < 0 || echo_only_blocks_.empty()) return false;
    // Wraps around the loop: with 100 blocks, block 230 is looked up as block 30.
    const auto block = static_cast<std::size_t>(sample) / kBlock % echo_only_blocks_.size();
    return echo_only_blocks_[block];
}

// Callers hold the mutex and have set the first time. At 48 frames per millisecond, a buffer 30 ms
// after it starts at frame 1,440.
double EchoMeter::measure(std::int64_t pts_ms, std::span<const float> samples, std::size_t* counted) const {
    const std::int64_t first = (pts_ms - *first_pts_) * 48;
    double sum = 0;
    for (std::size_t frame = 0; frame * 2 < samples.size(); ++frame) {
        if (!echo_only(first + static_cast<std::int64_t>(frame))) continue;
        const double left = samples[frame * 2];
        sum += left * left;
        if (counted) ++*counted;
    }
    return sum;
}

void EchoMeter::before(std::int64_t pts_ms, std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!first_pts_) first_pts_ = pts_ms;
    reading_.before_energy += measure(pts_ms, samples, nullptr);
    if (microphone_.empty()) return;
    const std::int64_t first = (pts_ms - *first_pts_) * 48;
    const auto size = static_cast<std::int64_t>(microphone_.size());
    for (std::size_t frame = 0; frame * 2 < samples.size(); ++frame) {
        const std::int64_t at = first + static_cast<std::int64_t>(frame);
        if (at < 0) {
            ++reading_.misplaced;
            continue;
        }
        if (std::fabs(samples[frame * 2] - microphone_[static_cast<std::size_t>(at % size)]) > 1e-4f) ++reading_.misplaced;
    }
}

void EchoMeter::after(std::int64_t pts_ms, std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    // Cancelling hands a block on only after it was captured, so the first block is known by now.
    if (!first_pts_) return;
    // Only this side passes the counter, so captured samples never add to it.
    reading_.after_energy += measure(pts_ms, samples, &reading_.samples);
}

EchoMeter::Reading EchoMeter::reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
}

std::optional<double> EchoMeter::Reading::reduction_db() const {
    if (samples == 0 || before_energy <= 0) return std::nullopt;
    if (after_energy <= 0) return std::numeric_limits<double>::infinity();
    // An energy ratio, hence the factor 10: 1.0 before and 0.01 after gives 20 dB.
    return 10.0 * std::log10(before_energy / after_energy);
}

void MeteredSink::audio(records::AudioSource source, std::int64_t pts_ms, std::vector<float> samples) {
    // Metered first, because the next line moves the samples away.
    if (source == records::AudioSource::Mic) meter_->before(pts_ms, samples);
    inner_->audio(source, pts_ms, std::move(samples));
}

}  // namespace tandrel::demo
