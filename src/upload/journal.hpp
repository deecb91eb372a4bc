#pragma once

// The upload journal: one JSON file beside each recording file ("{client start id}.json" next to
// "{client start id}.webm" in the recordings folder) that says how far the recording's upload has come.
//
//   auto journal = Journal::load(path);                 // "could not read {}" / "could not parse {}"
//   journal->parts.push_back({1, etag, PART_SIZE});
//   auto written = save(path, *journal);                // through write_json_atomic, mode 0600
//   for (auto& [path, journal] : load_all(folder)) ...  // every readable journal, oldest first
//
// Written with all sixteen keys in a fixed order; read strictly (duplicate keys, wrong types and numbers
// out of range refused; unknown keys ignored and dropped on the next write). Only the task holding the
// recording's claim writes it; anyone may read it, since every write replaces the file whole.
//
// Two rules guard against a journal that was edited by hand or outlived a move of its folder: the recording
// is always the one beside the journal (its folder joined with the client start id and ".webm"), whatever
// "file" names, so that no other file is ever uploaded or deleted; and "meeting_id" must be usable in a
// request address as it is.

#include "common/result.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "records/recording_kind.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::upload::journal {

struct CommittedPart {
    std::uint32_t part_number = 0;  // counted from 1
    std::string etag;               // as the service returned it
    std::uint64_t size = 0;

    friend bool operator==(const CommittedPart&, const CommittedPart&) = default;
};

class JournalState {
public:
    enum class Kind { Capturing, Uploading, Finalized, Failed };

    static JournalState capturing() { return JournalState(Kind::Capturing, {}); }
    static JournalState uploading() { return JournalState(Kind::Uploading, {}); }
    // Written only on the way out: a finalised recording's journal is deleted right after its file (retire).
    static JournalState finalized() { return JournalState(Kind::Finalized, {}); }
    static JournalState failed(std::string reason) { return JournalState(Kind::Failed, std::move(reason)); }

    JournalState() = default;
    Kind kind() const { return kind_; }
    bool is_failed() const { return kind_ == Kind::Failed; }
    // The failure's reason, a sentence for people; empty for the other states.
    const std::string& reason() const { return reason_; }

    friend bool operator==(const JournalState&, const JournalState&) = default;

private:
    JournalState(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_ = Kind::Capturing;
    std::string reason_;
};

struct Journal {
    Uuid client_start_id;
    std::string app_bundle_id;
    std::string app_name;
    std::filesystem::path file;  // the recording file beside the journal, a full path
    UtcTime started_at{};
    std::optional<UtcTime> stopped_at;
    bool capture_done = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    records::RecordingKind kind = records::RecordingKind::Video;
    std::optional<std::string> meeting_id;
    std::optional<std::string> internal_token;  // the recording's own token; never logged
    std::optional<std::string> upload_base_url;
    std::vector<CommittedPart> parts;  // in the order they were committed
    std::uint64_t tail_shipped_bytes = 0;
    JournalState state = JournalState::capturing();

    // Reads and checks the journal at `path`: "could not read {path}: {cause}" or
    // "could not parse {path}: {cause}".
    static Result<Journal> load(const std::filesystem::path& path);

    friend bool operator==(const Journal&, const Journal&) = default;
};

// The journal's JSON form, sixteen keys in their fixed order (what write_json_atomic writes).
void to_json(nlohmann::ordered_json& out, const Journal& journal);

// Reads a parsed journal; `journal_path` locates the recording that "file" must name.
Result<Journal> journal_from_json(const nlohmann::ordered_json& value, const std::filesystem::path& journal_path);

// Writes the journal through write_json_atomic. Fails (leaving the file as it was) when the recording's
// path is not valid UTF-8 text, or as write_json_atomic does.
Result<void> save(const std::filesystem::path& path, const Journal& journal);

// save() in two steps, for a journal that may change while its file is written: the text of the journal
// as it stands (failing as save() does for a path that is not UTF-8), then that text written as save()
// writes it.
Result<std::string> text_of(const Journal& journal);
Result<void> save_text(const std::filesystem::path& path, std::string_view text);

// The end of a recording the service is done with (finalised or refused as too short): the journal is saved
// as Finalized, then the recording is deleted, then the journal; failures to delete are ignored. A process
// ended between the steps leaves either a Finalized journal beside its file (the service is asked again and
// answers "finalized") or a Finalized journal whose file is gone, which the next resume pass drops.
void retire(const std::filesystem::path& path, Journal& journal);

// Every journal in `folder` that loads: files whose extension is exactly "json" (not "JSON", not the
// ".tmp" leftovers of interrupted writes), sorted by "started_at", oldest first, keeping the listing order
// among equal start times. An unlistable folder gives an empty list; unreadable journals are skipped.
std::vector<std::pair<std::filesystem::path, Journal>> load_all(const std::filesystem::path& folder);

// The journal's and the recording's names for a client start id inside the recordings folder.
std::filesystem::path journal_path(const std::filesystem::path& recordings_dir, const Uuid& client_start_id);
std::filesystem::path recording_path(const std::filesystem::path& recordings_dir, const Uuid& client_start_id);

}  // namespace tandrel::upload::journal
