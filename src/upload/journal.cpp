/*
 * Keeps one recording's upload progress as a JSON file. Saving goes from a Journal through to_json
 * to text and then to an atomic write; loading goes back through a strict parse and
 * journal_from_json, and stops at the first member it cannot accept. A loaded Journal can differ
 * from its file, because the recording's path is corrected to the folder the journal lies in. At
 * the end of an upload, retire marks the journal finalized and then deletes the recording and the
 * journal.
 */
#include "upload/journal.hpp"

#include "atomic_json/atomic_json.hpp"
#include "common/json_parse.hpp"
#include "common/json_reader.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "upload/meeting_id.hpp"
#include "upload/write_points.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace tandrel::upload::journal {

namespace {

using json::Json;
using json::ObjectReader;

// An absent text is written as null, so its key appears in the file either way.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Plain states become strings, while a failure becomes an object that carries its reason, as in
// {"Failed": {"reason": "disk full"}}. read_state accepts just these forms, so the two functions
// must change together.
Json state_json(const JournalState& state) {
    switch (state.kind()) {
        case JournalState::Kind::Capturing: return "Capturing";
        case JournalState::Kind::Uploading: return "Uploading";
        case JournalState::Kind::Finalized: return "Finalized";
        case JournalState::Kind::Failed: {
            Json reason = Json::object();
            reason["reason"] = state.reason();
            Json failed = Json::object();
            failed["Failed"] = std::move(reason);
            return failed;
        }
    }
    return "Capturing";
}

Result<JournalState> read_state(const ObjectReader& journal) {
    const Json* value = journal.find("state");
    if (value == nullptr) return fail("missing key \"state\"");
    if (value->is_string()) {
        const auto& name = value->get_ref<const std::string&>();
        if (name == "Capturing") return JournalState::capturing();
        if (name == "Uploading") return JournalState::uploading();
        if (name == "Finalized") return JournalState::finalized();
        return fail("\"state\" must be \"Capturing\", \"Uploading\", \"Finalized\" or a \"Failed\" object");
    }
    // Exactly one member is allowed: an object with "Failed" and a second key is refused, as its
    // meaning would be unclear.
    if (value->is_object() && value->size() == 1 && value->contains("Failed")) {
        auto failed = ObjectReader::of(value->at("Failed"), "\"state\": \"Failed\"");
        if (!failed) return failed.error();
        auto reason = failed->get<std::string>("reason");
        if (!reason) return reason.error().context("\"state\": \"Failed\"");
        return JournalState::failed(std::move(*reason));
    }
    return fail("\"state\" must be \"Capturing\", \"Uploading\", \"Finalized\" or a \"Failed\" object");
}

// A missing "kind" counts as video, but an unknown name is an error and is not taken for video.
Result<records::RecordingKind> read_kind(const ObjectReader& journal) {
    auto name = journal.get_or<std::string>("kind", "video");
    if (!name) return name.error();
    if (*name == "video") return records::RecordingKind::Video;
    if (*name == "audio") return records::RecordingKind::Audio;
    return fail("\"kind\" must be \"video\" or \"audio\"");
}

// One unreadable entry fails the whole journal. Skipping it would lower the count of parts, from
// which Uploader::finish derives the number of the last part.
Result<std::vector<CommittedPart>> read_parts(const ObjectReader& journal) {
    auto entries = journal.objects("parts");
    if (!entries) return entries.error();
    std::vector<CommittedPart> parts;
    parts.reserve(entries->size());
    for (const ObjectReader& entry : *entries) {
        auto number = entry.get<std::uint32_t>("part_number");
        if (!number) return number.error();
        auto etag = entry.get<std::string>("etag");
        if (!etag) return etag.error();
        auto size = entry.get<std::uint64_t>("size");
        if (!size) return size.error();
        parts.push_back(CommittedPart{*number, std::move(*etag), *size});
    }
    return parts;
}

// Whether "file" names the recording beside the journal.
bool names_own_recording(const std::filesystem::path& file, const Uuid& id,
                         const std::filesystem::path& journal_path) {
    // A relative path would depend on the working directory of the process, so it does not count
    // as the journal's own recording.
    if (!file.is_absolute()) return false;
    if (file.filename() != id.to_string() + ".webm") return false;
    std::filesystem::path journal_dir = journal_path.parent_path();
    if (journal_dir.empty()) journal_dir = ".";
    std::error_code error;
    // Compares the folders themselves and not their spelling, so a path through a link or ".."
    // still matches. If a folder does not exist the call sets the error, the answer is false, and
    // the caller rebuilds the path.
    return std::filesystem::equivalent(file.parent_path(), journal_dir, error) && !error;
}

// The recording beside the journal, as a full path.
std::filesystem::path recording_beside(const Uuid& id, const std::filesystem::path& journal_path) {
    std::filesystem::path journal_dir = journal_path.parent_path();
    // A bare file name has an empty parent path; "." names the same folder in a form the
    // filesystem calls accept.
    if (journal_dir.empty()) journal_dir = ".";
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::absolute(journal_dir, ignored);
    // On failure std::filesystem::absolute returns an empty path; the folder is then used as it
    // was given.
    return recording_path(folder.empty() ? journal_dir : folder, id);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    // Binary mode hands the bytes to the parser unchanged, without line-end translation on
    // platforms that do it.
    std::ifstream in(path, std::ios::binary);
    if (!in) return os_error(errno).context("could not read {}", path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return os_error(errno).context("could not read {}", path.string());
    return std::move(text).str();
}

}  // namespace

// The ordered JSON type keeps keys in the order they are assigned here, so that order is also the
// order in the file. A key renamed or added here needs the same change in journal_from_json, or
// saved journals stop loading or lose the value.
void to_json(nlohmann::ordered_json& out, const Journal& journal) {
    out = Json::object();
    out["client_start_id"] = journal.client_start_id.to_string();
    out["app_bundle_id"] = journal.app_bundle_id;
    out["app_name"] = journal.app_name;
    out["file"] = journal.file.string();
    out["started_at"] = format_rfc3339(journal.started_at);
    // Both arms are wrapped in Json because the conditional operator needs one common type for the
    // text and the null.
    out["stopped_at"] = journal.stopped_at ? Json(format_rfc3339(*journal.stopped_at)) : Json(nullptr);
    out["capture_done"] = journal.capture_done;
    out["width"] = journal.width;
    out["height"] = journal.height;
    out["kind"] = journal.kind == records::RecordingKind::Audio ? "audio" : "video";
    out["meeting_id"] = optional_text(journal.meeting_id);
    out["internal_token"] = optional_text(journal.internal_token);
    out["upload_base_url"] = optional_text(journal.upload_base_url);
    Json parts = Json::array();
    for (const CommittedPart& part : journal.parts) {
        Json entry = Json::object();
        entry["part_number"] = part.part_number;
        entry["etag"] = part.etag;
        entry["size"] = part.size;
        parts.push_back(std::move(entry));
    }
    out["parts"] = std::move(parts);
    out["tail_shipped_bytes"] = journal.tail_shipped_bytes;
    out["state"] = state_json(journal.state);
}

// Fills the Journal member by member and returns at the first error, so a caller never gets a
// half-filled one. The journal_path is not opened here: it only tells which folder the recording
// must lie in.
Result<Journal> journal_from_json(const nlohmann::ordered_json& value, const std::filesystem::path& journal_path) {
    auto reader = ObjectReader::of(value, "the journal");
    if (!reader) return reader.error();
    Journal journal;

    auto id = reader->get<Uuid>("client_start_id");
    if (!id) return id.error();
    journal.client_start_id = *id;
    auto bundle = reader->get<std::string>("app_bundle_id");
    if (!bundle) return bundle.error();
    journal.app_bundle_id = std::move(*bundle);
    auto name = reader->get<std::string>("app_name");
    if (!name) return name.error();
    journal.app_name = std::move(*name);
    auto file = reader->get<std::string>("file");
    if (!file) return file.error();
    journal.file = std::filesystem::path(*file);
    auto started = reader->get<UtcTime>("started_at");
    if (!started) return started.error();
    journal.started_at = *started;
    // Null is accepted here and leaves the stop time empty; Uploader::finish then uses the current
    // time as the end.
    auto stopped = reader->get_nullable<UtcTime>("stopped_at");
    if (!stopped) return stopped.error();
    journal.stopped_at = *stopped;
    auto done = reader->get<bool>("capture_done");
    if (!done) return done.error();
    journal.capture_done = *done;
    auto width = reader->get<std::uint32_t>("width");
    if (!width) return width.error();
    journal.width = *width;
    auto height = reader->get<std::uint32_t>("height");
    if (!height) return height.error();
    journal.height = *height;
    auto kind = read_kind(*reader);
    if (!kind) return kind.error();
    journal.kind = *kind;
    // The three nullable texts share one loop: each key is paired with a pointer to the member of
    // the local journal that receives its value. A null in the file leaves that member empty.
    for (auto [key, field] : {std::pair{"meeting_id", &journal.meeting_id},
                              std::pair{"internal_token", &journal.internal_token},
                              std::pair{"upload_base_url", &journal.upload_base_url}}) {
        auto text = reader->get_nullable<std::string>(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    auto parts = read_parts(*reader);
    if (!parts) return parts.error();
    journal.parts = std::move(*parts);
    auto tail = reader->get<std::uint64_t>("tail_shipped_bytes");
    if (!tail) return tail.error();
    journal.tail_shipped_bytes = *tail;
    auto state = read_state(*reader);
    if (!state) return state.error();
    journal.state = std::move(*state);

    // Checked on loading as well as on the service's answer, since the file may have changed on
    // disk in between. An absent id passes, as the recording is then simply not registered yet.
    if (journal.meeting_id && !is_usable_meeting_id(*journal.meeting_id)) {
        return fail("\"meeting_id\" cannot be used in a request address");
    }
    // A folder that was moved or restored leaves "file" naming the old place; a journal edited by hand may
    // name any file at all. Either way the recording is the one beside the journal, so that no other file
    // is ever uploaded or deleted: when it is not there, the journal's recording is missing.
    if (!names_own_recording(journal.file, journal.client_start_id, journal_path)) {
        journal.file = recording_beside(journal.client_start_id, journal_path);
    }
    return journal;
}

// read_file already puts the path into its error, so only the parsing and decoding errors get it
// added here.
Result<Journal> Journal::load(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return text.error();
    auto parsed = json::parse_strict(*text);
    if (!parsed) return parsed.error().context("could not parse {}", path.string());
    auto journal = journal_from_json(*parsed, path);
    if (!journal) return journal.error().context("could not parse {}", path.string());
    return journal;
}

// Both halves also work alone: text_of touches no file and save_text needs no Journal, so a caller
// can fix the text first and write it later.
Result<void> save(const std::filesystem::path& path, const Journal& journal) {
    auto text = text_of(journal);
    if (!text) return std::move(text).error();
    return save_text(path, *text);
}

Result<std::string> text_of(const Journal& journal) {
    Json value;
    to_json(value, journal);
    return json::pretty_text(value);
}

Result<void> save_text(const std::filesystem::path& path, std::string_view text) {
    auto written = atomic_json::write_text_atomic(path, text);
    // Signalled only after the write has succeeded, so a failed save does not count as reaching
    // this point.
    if (written) reached(WritePoint::JournalSaved);
    return written;
}

// The order matters: the finalized state is saved first, then the recording goes, and the journal
// goes last. A stop in between leaves a journal that still leads to the remaining work, whereas
// deleting the journal first could leave a recording that no journal names.
void retire(const std::filesystem::path& path, Journal& journal) {
    journal.state = JournalState::finalized();
    // Unsaved, the journal still leads the next pass to the service, which answers "finalized" again.
    (void)save(path, journal);
    std::error_code ignored;
    // remove returns false both when the file was already gone and when deleting failed, so each
    // point is signalled only after a real deletion. Neither case stops the function.
    if (std::filesystem::remove(journal.file, ignored)) reached(WritePoint::FileRemoved);
    if (std::filesystem::remove(path, ignored)) reached(WritePoint::JournalRemoved);
}

// A folder that cannot be opened gives an empty list. A journal that fails to load is left out
// without a report and its file stays where it is, so one bad file does not hide the others.
std::vector<std::pair<std::filesystem::path, Journal>> load_all(const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::path, Journal>> journals;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return journals;
    // Stepping with an error code reports a failure instead of throwing. A failure partway ends
    // the walk, and the journals gathered so far are still returned.
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        const std::filesystem::path& path = entries->path();
        // Passes over the .webm recordings that lie in the same folder; the comparison is exact,
        // so ".JSON" does not match.
        if (path.extension() != ".json") continue;
        auto journal = Journal::load(path);
        if (!journal) continue;
        journals.emplace_back(path, std::move(*journal));
    }
    // Oldest recording first. Directory order is unspecified, so without the sort the result could
    // change from run to run; equal start times keep the order in which the directory listed them.
    std::stable_sort(journals.begin(), journals.end(),
                     [](const auto& a, const auto& b) { return a.second.started_at < b.second.started_at; });
    return journals;
}

std::filesystem::path journal_path(const std::filesystem::path& recordings_dir, const Uuid& client_start_id) {
    return recordings_dir / (client_start_id.to_string() + ".json");
}

// Journal and recording share the id as their base name, X.json beside X.webm. names_own_recording
// builds the same name by itself, so a change of the pattern must be made there too.
std::filesystem::path recording_path(const std::filesystem::path& recordings_dir, const Uuid& client_start_id) {
    return recordings_dir / (client_start_id.to_string() + ".webm");
}

}  // namespace tandrel::upload::journal
