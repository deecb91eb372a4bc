#pragma once

// The line store of one recording's live transcript.
//
// Partial and committed texts of both lanes become numbered lines on the recording clock (ms since the
// recording origin). At most one line per speaker is open (partial). "me" lines that only repeat what the far
// side said (its voice leaking into the microphone) are hidden. Every operation reports what the page must
// show or hide as `Changes`. The store has no lock of its own: its owner calls it under the owner's lock.

#include "live_transcript/speaker.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::live_transcript::lines {

using LineId = std::uint64_t;

struct Line {
    LineId id = 0;
    Speaker speaker = Speaker::Me;
    std::string text;
    bool is_final = false;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;  // never below start_ms
    std::optional<std::string> name;  // a participant's name; only ever on "them" lines

    friend bool operator==(const Line&, const Line&) = default;
};

// The line as pages see it: "id", "speaker", "text", "isFinal", "startMs", "endMs", "name" (null when absent).
nlohmann::ordered_json to_json(const Line& line);

struct Entry {
    Line line;
    bool hidden = false;  // suppressed as an echo of the far side
    std::vector<std::string> words;  // `words(line.text)`, kept so the echo test need not split texts again
};

// What one change means to the page. An id is in at most one list, once; the last call for an id wins.
class Changes {
public:
    void show(const Line& line);
    void hide(LineId id);

    const std::vector<Line>& lines() const { return lines_; }
    const std::vector<LineId>& hidden() const { return hidden_; }
    bool empty() const { return lines_.empty() && hidden_.empty(); }
    std::vector<Line>& mutable_lines() { return lines_; }

private:
    std::vector<Line> lines_;
    std::vector<LineId> hidden_;
};

struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

struct SpeechSpan {
    double start = 0;  // seconds since the recording origin
    double end = 0;
    friend bool operator==(const SpeechSpan&, const SpeechSpan&) = default;
};

struct ParticipantSpeech {
    std::string name;
    std::vector<SpeechSpan> spans;
    friend bool operator==(const ParticipantSpeech&, const ParticipantSpeech&) = default;
};

class Transcript {
public:
    Changes partial(Speaker speaker, std::string_view text, std::int64_t start, std::int64_t end);
    // The id is that of the line now holding the text; absent when the text was empty.
    std::pair<std::optional<LineId>, Changes> commit(Speaker speaker, std::string_view text, std::int64_t start,
                                                     std::int64_t end);
    // The changed line when the name changed and the line is shown; a hidden line keeps the name silently.
    std::optional<Line> set_name(LineId id, std::optional<std::string> name);
    // Replaces a line's span outright (later word timings know better); false for an unknown id.
    bool set_span(LineId id, std::int64_t start, std::int64_t end);
    // Re-runs the echo test after the line `id` changed.
    Changes settle(LineId id);

    std::vector<Line> visible() const;
    std::vector<SpeechSpan> self_speech() const;
    std::vector<ParticipantSpeech> participant_speech() const;

    bool has_open(Speaker speaker) const { return open_[index(speaker)].has_value(); }
    const Line* find(LineId id) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    static std::size_t index(Speaker speaker) { return static_cast<std::size_t>(speaker); }
    Entry* entry(LineId id);
    Entry& open_entry(LineId id);
    LineId add(Speaker speaker, std::string_view text, bool is_final, std::int64_t start, std::int64_t end);
    Changes remove_open(Speaker speaker);
    bool is_echo(const Entry& me) const;

    std::vector<Entry> entries_;  // creation order, so ascending ids
    std::array<std::optional<LineId>, 2> open_;
    LineId last_id_ = 0;
};

// Sorted spans with starts clipped at 0, empty ones dropped and gaps of up to 300 ms closed.
std::vector<Span> merged_spans(std::vector<Span> spans);

// Length of the longest common subsequence of two word lists.
std::size_t common_in_order(std::span<const std::string> a, std::span<const std::string> b);

// The text's words for the echo test: runs of alphabetic or numeric characters, fully lower-cased.
std::vector<std::string> words(std::string_view text);

}  // namespace tandrel::live_transcript::lines
