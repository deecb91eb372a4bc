#pragma once

// The bookkeeping of one connection of a lane to the speech-to-text service.
//
// The service speaks in the time of the audio it received on this connection ("session ms", 0 when the
// connection opens); the transcript works in recording time. A Session counts what was sent, remembers where
// each sent frame began in the recording, estimates each utterance's span from how much audio had been sent
// when its text arrived, corrects it when word timings come, and decides what every service error means.

#include "live_transcript/lines.hpp"
#include "live_transcript/pcm.hpp"
#include "live_transcript/scribe.hpp"
#include "live_transcript/shared.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tandrel::live_transcript::session {

enum class Handled : std::uint8_t {
    Started,    // the service session began: stream the backlog
    Continue,
    Reconnect,  // this connection is no good; open another
    GiveUp,     // nothing will cure this; the lane stops transcribing
};

struct Segment {
    std::int64_t session_ms = 0;    // where the frame began on this connection
    std::int64_t recording_ms = 0;  // where it began in the recording
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct PendingWords {
    lines::LineId id = 0;
    std::int64_t provisional_end = 0;  // session ms
    friend bool operator==(const PendingWords&, const PendingWords&) = default;
};

class Session {
public:
    Session(std::shared_ptr<shared::Shared> shared, lines::Speaker speaker);

    // Notes a frame just sent on this connection.
    void record_sent(const pcm::PcmFrame& frame);

    Handled handle(const scribe::Event& event);

    // The recording time of session time `t`.
    std::int64_t recording_time(std::int64_t t) const;

    std::optional<std::int64_t> open_start() const { return open_start_; }
    const std::vector<Segment>& segments() const { return segments_; }
    std::int64_t sent_ms() const { return sent_ms_; }
    const std::deque<PendingWords>& pending_words() const { return pending_words_; }

private:
    Handled partial(const std::string& text);
    Handled committed(const std::string& text);
    Handled word_times(double first_start, double last_end);
    Handled error(const scribe::Event::Error& error) const;

    std::optional<std::int64_t> open_start_;
    std::vector<Segment> segments_;  // ascending session_ms
    std::int64_t sent_ms_ = 0;
    std::deque<PendingWords> pending_words_;  // oldest first
    std::shared_ptr<shared::Shared> shared_;
    lines::Speaker speaker_;
};

// Seconds from the service as whole milliseconds: rounded half away from zero, saturating at the ends of the
// 64-bit range; NaN gives 0.
std::int64_t seconds_to_ms(double seconds);

}  // namespace tandrel::live_transcript::session
