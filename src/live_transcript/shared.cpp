/*
 * Guards one recording's transcript, status and names state with a single mutex and turns each
 * change into an update for the publisher. A method that changes something takes the lock, alters
 * the state, returns early if nothing changed, and otherwise hands the lock and a self-contained
 * update to publish. Changed lines of the far side get their names before the update is built. The
 * reading methods return copies made under the same lock.
 */
#include "live_transcript/shared.hpp"

#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <utility>

namespace tandrel::live_transcript::shared {
namespace {

// A change of speaker renames the far side's lines that ended this recently.
constexpr std::int64_t kRenameWindowMs = 20'000;

nlohmann::ordered_json lines_json(const std::vector<lines::Line>& lines) {
    // Made an array explicitly, so that no lines gives [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& line : lines) out.push_back(lines::to_json(line));
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const TranscriptUpdate& update) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys.
    nlohmann::ordered_json json;
    json["captureId"] = update.capture_id;
    json["status"] = json_name(update.status);
    json["names"] = speakers::json_name(update.names);
    json["lines"] = lines_json(update.lines);
    json["removed"] = nlohmann::ordered_json::array();
    for (auto id : update.removed) json["removed"].push_back(id);
    return json;
}

nlohmann::ordered_json to_json(const TranscriptSnapshot& snapshot) {
    nlohmann::ordered_json json;
    json["captureId"] = snapshot.capture_id;
    json["status"] = json_name(snapshot.status);
    json["names"] = speakers::json_name(snapshot.names);
    json["lines"] = lines_json(snapshot.lines);
    return json;
}

Shared::Shared(std::string capture_id, std::shared_ptr<speakers::timeline::SpeakerTimeline> timeline,
               Publisher publisher)
    : capture_id_(std::move(capture_id)), timeline_(std::move(timeline)), publisher_(std::move(publisher)) {}

// The caller holds the lock. Each new name goes into the store and into the copy in changes, so
// the update about to be sent agrees with later snapshots. Without a timeline the names stay as
// they are.
void Shared::name_lines(State& state, lines::Changes& changes) const {
    if (!timeline_) return;
    for (auto& line : changes.mutable_lines()) {
        if (line.speaker != lines::Speaker::Them) continue;
        auto name = timeline_->name_for(line.start_ms, line.end_ms);
        if (name == line.name) continue;
        (void)state.transcript.set_name(line.id, name);
        line.name = std::move(name);
    }
}

// Called under the lock; the result owns copies of everything, so it can be sent after the lock is
// released.
TranscriptUpdate Shared::update(const State& state, lines::Changes changes) const {
    return TranscriptUpdate{capture_id_, state.status, state.names, changes.lines(), changes.hidden()};
}

void Shared::publish(std::unique_lock<std::mutex> lock, TranscriptUpdate update) {
    state_.unsent.push_back(std::move(update));
    // The caller already sending looks at the queue again after each send, so it will take this
    // update too. A publisher that changes the transcript from within its own call also returns
    // here, instead of sending recursively.
    if (state_.sending) return;
    state_.sending = true;
    while (!state_.unsent.empty()) {
        TranscriptUpdate next = std::move(state_.unsent.front());
        state_.unsent.pop_front();
        // The update has left the queue before the lock is released, so other callers may add to
        // the queue while the publisher runs.
        lock.unlock();
        send(std::move(next));
        lock.lock();
    }
    // Cleared under the same lock that saw the queue empty, so no update can slip in between and
    // be left without a sender.
    state_.sending = false;
}

void Shared::send(TranscriptUpdate update) const {
    // An exception must not leave this function: publish would skip resetting its sending flag,
    // and later updates would queue up without being sent.
    if (!publisher_) return;
    // Publishing is best effort: the change stays in the transcript and the page can fetch it.
    try {
        publisher_(std::move(update));
    } catch (const std::exception& e) {
        diagnostics::write("could not send the live transcript: {}", e.what());
    } catch (...) {
        diagnostics::write("could not send the live transcript: unknown error");
    }
}

void Shared::set_status(TranscriptStatus status) {
    std::unique_lock lock(mutex_);
    if (state_.status == status || state_.status == TranscriptStatus::Unavailable) return;
    state_.status = status;
    // Moving the lock hands over ownership without unlocking, so the state is still guarded while
    // the update is built, whichever argument is evaluated first.
    publish(std::move(lock), update(state_, {}));
}

void Shared::set_names(speakers::NamesState names) {
    std::unique_lock lock(mutex_);
    if (state_.names == names) return;
    state_.names = names;
    publish(std::move(lock), update(state_, {}));
}

void Shared::partial(lines::Speaker speaker, std::string_view text, std::int64_t start_ms, std::int64_t end_ms) {
    std::unique_lock lock(mutex_);
    auto changes = state_.transcript.partial(speaker, text, start_ms, end_ms);
    if (changes.empty()) return;
    name_lines(state_, changes);
    publish(std::move(lock), update(state_, std::move(changes)));
}

std::optional<lines::LineId> Shared::commit(lines::Speaker speaker, std::string_view text, std::int64_t start_ms,
                                            std::int64_t end_ms) {
    std::unique_lock lock(mutex_);
    auto [id, changes] = state_.transcript.commit(speaker, text, start_ms, end_ms);
    // The id is returned even when there is nothing to publish, since the caller needs it for word
    // timings.
    if (changes.empty()) return id;
    name_lines(state_, changes);
    publish(std::move(lock), update(state_, std::move(changes)));
    return id;
}

void Shared::retime(lines::LineId id, std::int64_t start_ms, std::int64_t end_ms) {
    std::unique_lock lock(mutex_);
    if (!state_.transcript.set_span(id, start_ms, end_ms)) return;
    // The new span is stored before the line is settled and named, because the speaker's name is
    // looked up by the line's start and end.
    auto changes = state_.transcript.settle(id);
    if (changes.empty()) return;
    name_lines(state_, changes);
    publish(std::move(lock), update(state_, std::move(changes)));
}

bool Shared::has_open(lines::Speaker speaker) const {
    std::lock_guard lock(mutex_);
    return state_.transcript.has_open(speaker);
}

TranscriptSnapshot Shared::snapshot() const {
    std::lock_guard lock(mutex_);
    // One lock covers all four parts, so the status, names and lines belong to the same moment.
    return TranscriptSnapshot{capture_id_, state_.status, state_.names, state_.transcript.visible()};
}

std::vector<lines::SpeechSpan> Shared::self_speech() const {
    std::lock_guard lock(mutex_);
    return state_.transcript.self_speech();
}

std::vector<lines::ParticipantSpeech> Shared::participant_speech() const {
    std::lock_guard lock(mutex_);
    return state_.transcript.participant_speech();
}

void Shared::refresh_names(std::int64_t now) {
    std::unique_lock lock(mutex_);
    // The subtraction is guarded against overflow near the lowest 64-bit value. With now at
    // 100,000 the limit is 80,000: a line that ended at 80,000 is renamed, one that ended at
    // 79,999 is not.
    const std::int64_t since =
        now < std::numeric_limits<std::int64_t>::min() + kRenameWindowMs ? std::numeric_limits<std::int64_t>::min()
                                                                         : now - kRenameWindowMs;
    struct Recent {
        lines::LineId id;
        std::int64_t start;
        std::int64_t end;
    };
    // The matching lines are copied out first, so that set_name does not alter the store while its
    // entries are being walked.
    std::vector<Recent> recent;
    for (const auto& entry : state_.transcript.entries()) {
        const auto& line = entry.line;
        if (line.speaker == lines::Speaker::Them && line.end_ms >= since) {
            recent.push_back(Recent{line.id, line.start_ms, line.end_ms});
        }
    }
    lines::Changes changes;
    for (const auto& line : recent) {
        // Without a timeline the name is absent, which set_name also receives. Only lines for
        // which it returns a result go into the update.
        auto name = timeline_ ? timeline_->name_for(line.start, line.end) : std::nullopt;
        if (auto changed = state_.transcript.set_name(line.id, std::move(name))) changes.show(*changed);
    }
    if (changes.empty()) return;
    publish(std::move(lock), update(state_, std::move(changes)));
}

void Shared::moved(std::uint64_t now) {
    // A value above the signed maximum is clamped, since a plain cast would make it negative and
    // move the window far into the past.
    const auto signed_now = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(now);
    refresh_names(signed_now);
}

}  // namespace tandrel::live_transcript::shared
