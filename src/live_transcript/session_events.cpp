/*
 * Translates between the audio time of one connection and recording time, and turns service events
 * into changes of the shared transcript. record_sent extends the time map, and handle passes each
 * event to the method for its kind. A first partial fixes an utterance's start, the commit uses
 * that start up and queues the line's id, and later word timings take the oldest queued id to
 * correct the span. Nothing here locks the session's own state, so calls on one Session must not
 * overlap.
 */
#include "live_transcript/session_events.hpp"

#include "diagnostics/diagnostics.hpp"

#include "live_transcript/feed_item.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tandrel::live_transcript::session {
namespace {

// A partial's line is taken to have begun this long before the audio sent so far.
constexpr std::int64_t kPartialLeadMs = 800;
// Without a partial, a committed utterance is taken to span from 2 s to 1 s before what was sent.
constexpr std::int64_t kCommitLeadMs = 2'000;
constexpr std::int64_t kCommitLagMs = 1'000;
// Word timings past what was sent by more than this, or this far from the estimate, are implausible.
constexpr std::int64_t kWordsPastSentMs = 500;
constexpr std::int64_t kWordsFromEstimateMs = 5'000;

using Wide = __int128;

// Sums and differences of a few 64-bit values cannot overflow in 128 bits, so callers compute in
// Wide and clamp once at the end.
std::int64_t saturate(Wide value) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

}  // namespace

std::int64_t seconds_to_ms(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(ms)) return 0;
    // The bound is 2^63, since the largest 64-bit integer has no exact double. The lower bound,
    // -2^63, is exact and fits, hence the strict comparison there.
    if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (ms < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

Session::Session(std::shared_ptr<shared::Shared> shared, lines::Speaker speaker)
    : shared_(std::move(shared)), speaker_(speaker) {}

void Session::record_sent(const pcm::PcmFrame& frame) {
    // The segment takes the count before it grows, so it marks where this frame begins. The first
    // frame gets session time 0, and the one after a 100 ms frame gets 100.
    segments_.push_back(Segment{sent_ms_, frame.start_ms});
    sent_ms_ = saturate(Wide{sent_ms_} + audio_length_ms(frame.bytes.size()));
}

std::int64_t Session::recording_time(std::int64_t t) const {
    if (segments_.empty()) return 0;
    // Finds the first segment that begins after t; the one before it holds t. With segments 0 to
    // 5,000, 100 to 5,100 and 200 to 9,000, t = 150 gives 5,150 and t = 250 gives 9,050, so a gap
    // in the recording is respected. A time past the last segment is extrapolated from it.
    auto after = std::upper_bound(segments_.begin(), segments_.end(), t,
                                  [](std::int64_t value, const Segment& s) { return value < s.session_ms; });
    if (after == segments_.begin()) return segments_.front().recording_ms;
    const Segment& s = *std::prev(after);
    return saturate(Wide{t} - s.session_ms + s.recording_ms);
}

Handled Session::handle(const scribe::Event& event) {
    using Event = scribe::Event;
    if (event.as<Event::SessionStarted>()) return Handled::Started;
    if (auto* p = event.as<Event::Partial>()) return partial(p->text);
    if (auto* c = event.as<Event::Committed>()) return committed(c->text);
    if (auto* w = event.as<Event::WordTimes>()) return word_times(w->start, w->end);
    if (auto* e = event.as<Event::Error>()) return error(*e);
    return Handled::Continue;
}

Handled Session::partial(const std::string& text) {
    std::int64_t start = 0;
    if (open_start_) {
        start = *open_start_;
    } else {
        // The start is estimated once and then kept, so the line does not move as its text grows:
        // with 5,000 ms sent it is 4,200, and with 300 ms sent it is 0.
        start = std::max<std::int64_t>(sent_ms_ - kPartialLeadMs, 0);
        open_start_ = start;
    }
    // An empty text ends the open utterance, so the next partial estimates a new start.
    if (text.empty()) open_start_.reset();
    if (shared_) shared_->partial(speaker_, text, recording_time(start), recording_time(sent_ms_));
    return Handled::Continue;
}

Handled Session::committed(const std::string& text) {
    // With 5,000 ms sent and no partial, the span is 3,000 to 4,000. With a partial begun at
    // 4,200, the end is raised to 4,200 so that it never precedes the start.
    const std::int64_t start = open_start_.value_or(std::max<std::int64_t>(sent_ms_ - kCommitLeadMs, 0));
    open_start_.reset();
    const std::int64_t end = std::max(sent_ms_ - kCommitLagMs, start);
    if (!shared_) return Handled::Continue;
    if (auto id = shared_->commit(speaker_, text, recording_time(start), recording_time(end))) {
        // The end is kept in session time, because word_times compares it with the service's times
        // before converting them.
        pending_words_.push_back(PendingWords{*id, end});
    }
    return Handled::Continue;
}

Handled Session::word_times(double first_start, double last_end) {
    if (pending_words_.empty()) return Handled::Continue;
    const PendingWords pending = pending_words_.front();
    // The entry is used up even when the timings turn out implausible; otherwise the next timings
    // would be applied to this line.
    pending_words_.pop_front();
    const std::int64_t a = seconds_to_ms(first_start);
    const std::int64_t b = seconds_to_ms(last_end);
    const Wide from_estimate = Wide{b} - pending.provisional_end;
    // With 10,000 ms sent and an estimated end of 9,000, a last word may end from 4,000 to 10,500.
    // The sums are done in Wide because seconds_to_ms can return the 64-bit limits.
    const bool plausible = Wide{b} <= Wide{sent_ms_} + kWordsPastSentMs && a >= 0 && b >= a &&
                           from_estimate <= kWordsFromEstimateMs && from_estimate >= -kWordsFromEstimateMs;
    if (plausible && shared_) shared_->retime(pending.id, recording_time(a), recording_time(b));
    return Handled::Continue;
}

Handled Session::error(const scribe::Event::Error& error) const {
    diagnostics::write("live transcript ({}): {}: {}", lines::debug_name(speaker_), error.message_type,
               error.error);
    const auto& type = error.message_type;
    if (type == "unaccepted_terms_error" || type == "unaccepted_terms" || type == "quota_exceeded") {
        return Handled::GiveUp;
    }
    // A throttled commit leaves the connection usable. Every type not named here, an empty one
    // included, leads to a new connection.
    if (type == "commit_throttled") return Handled::Continue;
    return Handled::Reconnect;
}

}  // namespace tandrel::live_transcript::session
