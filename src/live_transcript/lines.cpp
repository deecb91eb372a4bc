/*
 * Files each lane's texts as entries, judges which microphone lines are echoes, and derives speech
 * spans from the result. partial and commit update or add an entry and then hand its id to settle,
 * which repeats the echo test where the change can matter and collects what the page has to know.
 * Echoes stay stored with a flag, so a later change to a nearby far-side line can bring them back.
 * The span queries read the same entries, skip flagged ones and pass their spans through
 * merged_spans.
 */
#include "live_transcript/lines.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tandrel::live_transcript::lines {
namespace {

// Spans this close still count as overlapping for the echo test (both bounds inclusive).
constexpr std::int64_t kEchoReachMs = 2'500;
// A window of the far side's words may be this much longer than the "me" line it is compared with.
constexpr std::size_t kEchoWindowSlack = 3;
// Gaps of up to this length are closed when spans are merged.
constexpr std::int64_t kMergeGapMs = 300;

using Wide = __int128;

// The sums are done in 128 bits so that extreme timestamps cannot overflow. A line ending at 1000
// is near one starting at 3500, but not near one starting at 3501.
bool near(const Line& a, const Line& b) {
    return Wide{a.start_ms} - kEchoReachMs <= b.end_ms && Wide{b.start_ms} <= Wide{a.end_ms} + kEchoReachMs;
}

// The far side's words hold the "me" words in order within a stretch a little longer than them.
bool repeats(const std::vector<std::string>& me, const std::vector<std::string>& them) {
    const std::size_t m = me.size();
    const std::size_t t = them.size();
    if (m == 0 || t == 0) return false;
    std::size_t found = 0;
    // Tries a window of up to m + 3 words from each far-side position and keeps the best match,
    // stopping early once every "me" word is found. The limited window keeps common words
    // scattered over a long far-side text from adding up to a match.
    for (std::size_t x = 0; x < t && found < m; ++x) {
        const std::size_t length = std::min(m + kEchoWindowSlack, t - x);
        found = std::max(found, common_in_order(me, std::span<const std::string>(them).subspan(x, length)));
    }
    // One or two words must all match, since a partial match of so few says little. Longer lines
    // need 60 percent: 2 of 3 words pass (20 >= 18), 2 of 4 do not (20 < 24).
    if (m < 3) return found == m;
    return 10 * found >= 6 * m;
}

// Reached when open_ names an id that has no entry. The store's bookkeeping can no longer be
// relied on then, so the process ends.
[[noreturn]] void broken_store() {
    diagnostics::write("transcript line exists");
    std::abort();
}

double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

std::vector<SpeechSpan> in_seconds(const std::vector<Span>& spans) {
    std::vector<SpeechSpan> out;
    out.reserve(spans.size());
    for (const auto& span : spans) out.push_back(SpeechSpan{seconds(span.start), seconds(span.end)});
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Line& line) {
    nlohmann::ordered_json json;
    json["id"] = line.id;
    json["speaker"] = json_name(line.speaker);
    json["text"] = line.text;
    json["isFinal"] = line.is_final;
    json["startMs"] = line.start_ms;
    json["endMs"] = line.end_ms;
    json["name"] = line.name ? nlohmann::ordered_json(*line.name) : nlohmann::ordered_json(nullptr);
    return json;
}

void Changes::show(const Line& line) {
    std::erase(hidden_, line.id);
    std::erase_if(lines_, [&](const Line& l) { return l.id == line.id; });
    lines_.push_back(line);
}

void Changes::hide(LineId id) {
    std::erase_if(lines_, [&](const Line& l) { return l.id == id; });
    if (std::find(hidden_.begin(), hidden_.end(), id) == hidden_.end()) hidden_.push_back(id);
}

// The binary search needs entries_ in ascending id order, which holds because add appends growing
// ids and erasing keeps the order. The pointer is good only until entries_ next grows or loses an
// element.
Entry* Transcript::entry(LineId id) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, LineId wanted) { return e.line.id < wanted; });
    if (it == entries_.end() || it->line.id != id) return nullptr;
    return &*it;
}

const Line* Transcript::find(LineId id) const {
    // The cast only lets both lookups share one search; nothing is modified, and the caller gets a
    // const pointer.
    auto* e = const_cast<Transcript*>(this)->entry(id);
    return e ? &e->line : nullptr;
}

Entry& Transcript::open_entry(LineId id) {
    Entry* e = entry(id);
    if (e == nullptr) broken_store();
    return *e;
}

LineId Transcript::add(Speaker speaker, std::string_view text, bool is_final, std::int64_t start, std::int64_t end) {
    Entry e;
    // Ids start at 1 and are not reused after remove_open erases a line, so an id the page was
    // told to hide never returns as a different line.
    e.line.id = ++last_id_;
    e.line.speaker = speaker;
    e.line.text = std::string(text);
    e.line.is_final = is_final;
    e.line.start_ms = start;
    e.line.end_ms = std::max(start, end);
    e.words = words(text);
    entries_.push_back(std::move(e));
    return last_id_;
}

Changes Transcript::remove_open(Speaker speaker) {
    Changes changes;
    // The slot is emptied together with the entry, so open_ is not left naming an erased line.
    // Without an open line this is a no-op, and finished lines are untouched.
    auto open = std::exchange(open_[index(speaker)], std::nullopt);
    if (!open) return changes;
    Entry& e = open_entry(*open);
    // The index comes from the element's address. The reference e must not be used after the
    // erase, which is why the id is taken from open.
    entries_.erase(entries_.begin() + (&e - entries_.data()));
    changes.hide(*open);
    return changes;
}

Changes Transcript::partial(Speaker speaker, std::string_view text, std::int64_t start, std::int64_t end) {
    if (text.empty()) return remove_open(speaker);
    if (auto open = open_[index(speaker)]) {
        Entry& e = open_entry(*open);
        e.line.text = std::string(text);
        e.words = words(text);
        // A partial can only lengthen an open line: after an end of 1200, one of 1100 leaves 1200.
        // The start stays that of the first partial, so the argument counts only for a new line.
        e.line.end_ms = std::max(e.line.end_ms, end);
        return settle(*open);
    }
    const LineId id = add(speaker, text, false, start, end);
    open_[index(speaker)] = id;
    return settle(id);
}

std::pair<std::optional<LineId>, Changes> Transcript::commit(Speaker speaker, std::string_view text,
                                                             std::int64_t start, std::int64_t end) {
    if (text.empty()) return {std::nullopt, remove_open(speaker)};
    LineId id = 0;
    // Taking the id out of the slot closes the line, so the speaker's next partial begins a new
    // one.
    if (auto open = std::exchange(open_[index(speaker)], std::nullopt)) {
        Entry& e = open_entry(*open);
        e.line.text = std::string(text);
        e.words = words(text);
        e.line.is_final = true;
        e.line.start_ms = std::min(e.line.start_ms, start);
        // The committed end replaces the partial's: the service knows better now.
        e.line.end_ms = std::max(e.line.start_ms, end);
        id = *open;
    } else {
        id = add(speaker, text, true, start, end);
    }
    return {id, settle(id)};
}

std::optional<Line> Transcript::set_name(LineId id, std::optional<std::string> name) {
    Entry* e = entry(id);
    if (e == nullptr || e->line.name == name) return std::nullopt;
    e->line.name = std::move(name);
    if (e->hidden) return std::nullopt;
    return e->line;
}

// The echo test is not repeated here, so the hidden flags still reflect the old span until settle
// runs.
bool Transcript::set_span(LineId id, std::int64_t start, std::int64_t end) {
    Entry* e = entry(id);
    if (e == nullptr) return false;
    e->line.start_ms = start;
    e->line.end_ms = std::max(start, end);
    return true;
}

// Far-side lines are compared one at a time, partial ones included, so words spread over two of
// them are not joined into one match.
bool Transcript::is_echo(const Entry& me) const {
    for (const auto& them : entries_) {
        if (them.line.speaker != Speaker::Them) continue;
        if (near(them.line, me.line) && repeats(me.words, them.words)) return true;
    }
    return false;
}

Changes Transcript::settle(LineId id) {
    Changes changes;
    const Entry* changed = entry(id);
    if (changed == nullptr) return changes;
    const Line copy = changed->line;

    std::vector<std::size_t> recheck;
    // A changed far-side line can hide or reveal any "me" line near it, while a changed "me" line
    // affects only itself.
    if (copy.speaker == Speaker::Them) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Line& me = entries_[i].line;
            if (me.speaker == Speaker::Me && near(me, copy)) recheck.push_back(i);
        }
    } else {
        recheck.push_back(static_cast<std::size_t>(changed - entries_.data()));
    }

    for (std::size_t i : recheck) {
        Entry& me = entries_[i];
        const bool was_hidden = me.hidden;
        me.hidden = is_echo(me);
        if (me.hidden && !was_hidden) {
            changes.hide(me.line.id);
        } else if (!me.hidden && (was_hidden || me.line.id == id)) {
            changes.show(me.line);
        }
    }
    // Far-side lines are never flagged as hidden, so the changed one is always reported.
    if (copy.speaker == Speaker::Them) changes.show(copy);
    return changes;
}

std::vector<Line> Transcript::visible() const {
    std::vector<Line> out;
    for (const auto& e : entries_) {
        if (!e.hidden) out.push_back(e.line);
    }
    // Entries are in id order already, so a stable sort by start leaves equal starts in id order.
    std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return a.start_ms < b.start_ms; });
    return out;
}

std::vector<SpeechSpan> Transcript::self_speech() const {
    std::vector<Span> them;
    for (const auto& e : entries_) {
        if (e.line.speaker == Speaker::Them) them.push_back(Span{e.line.start_ms, e.line.end_ms});
    }
    // Merging first keeps overlapping far-side spans from being counted twice in the coverage
    // below; the short gaps it closes count as covered.
    them = merged_spans(std::move(them));

    std::vector<Span> kept;
    for (const auto& e : entries_) {
        const Line& l = e.line;
        if (l.speaker != Speaker::Me || !l.is_final || e.hidden) continue;
        const Wide length = Wide{l.end_ms} - l.start_ms;
        if (length < 1) {
            kept.push_back(Span{l.start_ms, l.end_ms});
            continue;
        }
        Wide covered = 0;
        for (const auto& t : them) {
            // Spans that do not overlap give a negative difference, which counts as 0. Of a 1000
            // ms line, 699 ms covered keeps it and 700 ms drops it.
            covered += std::max<Wide>(0, Wide{std::min(t.end, l.end_ms)} - std::max(t.start, l.start_ms));
        }
        // Mostly covered by the far side's speech: cross-talk or an echo the word test missed.
        if (covered * 100 < length * 70) kept.push_back(Span{l.start_ms, l.end_ms});
    }
    return in_seconds(merged_spans(std::move(kept)));
}

std::vector<ParticipantSpeech> Transcript::participant_speech() const {
    std::map<std::string, std::vector<Span>> by_name;  // std::string orders byte-wise
    for (const auto& e : entries_) {
        const Line& l = e.line;
        if (l.speaker != Speaker::Them || !l.is_final || e.hidden || !l.name) continue;
        by_name[*l.name].push_back(Span{l.start_ms, l.end_ms});
    }
    std::vector<ParticipantSpeech> out;
    for (auto& [name, spans] : by_name) {
        auto merged = merged_spans(std::move(spans));
        // A name whose spans were all empty gets no entry in the result.
        if (merged.empty()) continue;
        out.push_back(ParticipantSpeech{name, in_seconds(merged)});
    }
    return out;
}

std::vector<Span> merged_spans(std::vector<Span> spans) {
    // Clipping comes before the removal because it can empty a span: -500 to 0 turns into 0 to 0
    // and is then dropped.
    for (auto& span : spans) span.start = std::max<std::int64_t>(span.start, 0);
    std::erase_if(spans, [](const Span& s) { return s.start >= s.end; });
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<Span> out;
    for (const auto& span : spans) {
        // Both starts are at least 0 here, so the difference cannot overflow.
        if (!out.empty() && span.start - out.back().end <= kMergeGapMs) {
            // The larger end wins because a span may lie inside the previous one: 0 to 5000
            // followed by 1000 to 2000 must still end at 5000.
            out.back().end = std::max(out.back().end, span.end);
        } else {
            out.push_back(span);
        }
    }
    return out;
}

std::size_t common_in_order(std::span<const std::string> a, std::span<const std::string> b) {
    if (a.empty() || b.empty()) return 0;
    // After each word of a, row[j] is the best match between the words so far and the first j
    // words of b. One row is enough for the whole table. For "so we go" and "we go now" the last
    // cell ends at 2.
    std::vector<std::size_t> row(b.size() + 1, 0);
    for (const auto& word : a) {
        std::size_t diagonal = 0;  // row[j - 1] of the previous word
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, since the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j - 1], above);
            diagonal = above;
        }
    }
    return row.back();
}

}  // namespace tandrel::live_transcript::lines
