// The upload journal's file: written byte for byte in its fixed form, read strictly, listed oldest first.

#include "upload/journal.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tandrel::upload::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Binary mode keeps every byte as it is on disk, which the comparison with the golden files relies
// on. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream is closed when the function returns, so a load right
// after it sees the full text.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string is found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The expected text for a journal whose recordings lie in `recordings`. The test folder differs
// from run to run, so the golden file holds @RECORDINGS@ where the folder's path belongs. EXPECT
// is used because ASSERT cannot leave a function that returns a value; with the file missing, the
// caller compares against an empty string and fails as well.
std::string golden(const std::string& name, const fs::path& recordings) {
    const char* root = std::getenv("TANDREL_SOURCE_DIR");
    // Without the variable the golden folder is looked for in the working directory.
    const fs::path dir = root != nullptr ? fs::path(root) / "tests/upload/golden" : fs::path("golden");
    EXPECT_TRUE(fs::exists(dir / name)) << "no golden file " << (dir / name) << " (set TANDREL_SOURCE_DIR)";
    return replace_all(read_text(dir / name), "@RECORDINGS@", recordings.string());
}

// A UTC time on 1 May 2024: at(9, 30, 0, 500ms) is 09:30:00.5.
UtcTime at(int hour, int minute, int second, std::chrono::nanoseconds fraction = 0ns) {
    using namespace std::chrono;
    return sys_days{2024y / May / 1} + hours(hour) + minutes(minute) + seconds(second) + fraction;
}

Uuid id(const char* text) { return Uuid::parse(text).value(); }

// Sets just the fields below and leaves the others at the defaults of Journal, so its golden file
// also fixes how unset values are written.
Journal capturing_journal(const fs::path& recordings) {
    Journal journal;
    journal.client_start_id = id("67e55044-10b1-426f-9247-bb680e5fe0c8");
    journal.app_bundle_id = "us.zoom.xos";
    journal.app_name = "Zoom";
    journal.file = recording_path(recordings, journal.client_start_id);
    journal.started_at = at(9, 30, 0);
    journal.width = 1728;
    journal.height = 1117;
    return journal;
}

// The opposite of capturing_journal: the optional fields are filled, and with values that are hard
// to write. The times need three and six fraction digits, the token holds quotes that JSON must
// escape, and the state carries a reason.
Journal failed_journal(const fs::path& recordings) {
    Journal journal;
    journal.client_start_id = id("0b7e3c2a-9d41-4f6e-8a1b-2c3d4e5f6a7b");
    journal.app_bundle_id = "tandrel.audio";
    journal.app_name = "Audio";
    journal.file = recording_path(recordings, journal.client_start_id);
    journal.started_at = at(9, 30, 0, 500ms);
    journal.stopped_at = at(10, 15, 42, 1us);
    journal.capture_done = true;
    journal.kind = records::RecordingKind::Audio;
    journal.meeting_id = "rec_8f2k1";
    journal.internal_token = "itk-\"quoted\"";
    journal.upload_base_url = "https://uploads.example.com/";
    // The quotes belong to the etags and must survive the round trip. The two parts cover 16777216
    // bytes, so the tail figure below lies 2097152 bytes past their end.
    journal.parts = {{1, "\"9b2cf535f27731c974343645a3985328\"", 8388608}, {2, "\"e1d2\"", 8388608}};
    journal.tail_shipped_bytes = 18874368;
    journal.state = JournalState::failed("Recording file is missing");
    return journal;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and cannot
// see journals written by another.
class JournalFiles : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path json_path(const Journal& journal) const { return journal_path(dir.path(), journal.client_start_id); }
};

TEST_F(JournalFiles, AreWrittenByteForByteAndReadBackUnchanged) {
    // Class template deduction turns both names into const char*, although the literals differ in
    // length, so the two pairs have one type and can stand in one list.
    for (const auto& [name, journal] : {std::pair{"capturing.json", capturing_journal(dir.path())},
                                        std::pair{"failed.json", failed_journal(dir.path())}}) {
        const fs::path path = json_path(journal);
        ASSERT_TRUE(save(path, journal)) << name;
        // Comparing with stored text catches a change of layout that load would still accept,
        // which the round trip below could not show.
        EXPECT_EQ(read_text(path), golden(name, dir.path())) << name;

        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits from st_mode. Mode 0600 lets only the owner read the
        // file, which can hold the recording's internal token.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;

        auto loaded = Journal::load(path);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(*loaded, journal) << name;
    }
}

// A fraction is written with no digits or with three, six or nine, whichever is the first to hold
// it exactly. So 120us becomes .000120, not .00012, and 7ns needs all nine.
TEST_F(JournalFiles, TimesCarryTheFewestExactFractionDigits) {
    struct Case {
        std::chrono::nanoseconds fraction;
        const char* text;
    };
    for (const Case& c : {Case{0ns, "2024-05-01T09:30:00Z"}, Case{500ms, "2024-05-01T09:30:00.500Z"},
                          Case{1us, "2024-05-01T09:30:00.000001Z"}, Case{7ns, "2024-05-01T09:30:00.000000007Z"},
                          Case{120us, "2024-05-01T09:30:00.000120Z"}}) {
        Journal journal = capturing_journal(dir.path());
        journal.started_at = at(9, 30, 0, c.fraction);
        // The same instant goes into the required and the optional field, so both must be written
        // by the same rule.
        journal.stopped_at = journal.started_at;
        Json value;
        to_json(value, journal);
        EXPECT_EQ(value["started_at"], c.text);
        EXPECT_EQ(value["stopped_at"], c.text);
    }
}

// A journal as an edited or older file may hold it; each case changes one thing of a valid one.
struct ReadingCase {
    // Also becomes the test's name in GoogleTest, which accepts only letters, digits and
    // underscores there and needs each name to be unique.
    const char* name;
    // Applied to the result of valid_json before it is written to disk.
    std::function<void(Json&)> change;
    bool loads;
    // Looked for in the message only when loading fails. The empty default is found in any message
    // and so asks for nothing.
    const char* error_part = "";
    // Run only after a successful load, for what the case expects beyond the rules that hold for
    // every journal. The default does nothing, so a case may leave it out.
    std::function<void(const Journal&)> check = [](const Journal&) {};
};

// GoogleTest finds this through the type's namespace and prints the name; otherwise it would show
// a failing case as raw bytes.
void PrintTo(const ReadingCase& c, std::ostream* out) { *out << c.name; }

class JournalReading : public JournalFiles, public ::testing::WithParamInterface<ReadingCase> {};

// Starts from failed_journal because its optional fields are set, which lets a case erase any of
// them. The state becomes a plain string, so a case that fails does so for its own change alone.
Json valid_json(const fs::path& recordings) {
    Json value;
    to_json(value, failed_journal(recordings));
    value["state"] = "Uploading";
    return value;
}

TEST_P(JournalReading, FollowsTheFilesRules) {
    const ReadingCase& c = GetParam();
    Json value = valid_json(dir.path());
    c.change(value);
    // The file name stays that of failed_journal's id, even where a case changes the id inside the
    // JSON.
    const fs::path path = dir / "0b7e3c2a-9d41-4f6e-8a1b-2c3d4e5f6a7b.json";
    write_text(path, value.dump(2));

    auto journal = Journal::load(path);
    // This must stop the test on a mismatch, because each branch below suits one result. The
    // message asks for error() only when there is no journal.
    ASSERT_EQ(journal.has_value(), c.loads) << (journal ? std::string("loaded") : journal.error().message);
    if (journal) {
        // Whatever "file" says, the recording is the one beside the journal.
        EXPECT_EQ(journal->file.filename(), journal->client_start_id.to_string() + ".webm");
        EXPECT_TRUE(journal->file.is_absolute()) << journal->file;
        // Compares the folders on disk, not their spelling, so a path through ".." or a symbolic
        // link still counts as the same folder. Both must exist for this.
        EXPECT_TRUE(fs::equivalent(journal->file.parent_path(), dir.path())) << journal->file;
        c.check(*journal);
    } else {
        const std::string& message = journal.error().message;
        // The message begins with the journal's path, so a reader can tell which of several files
        // was refused.
        EXPECT_TRUE(message.starts_with("could not parse " + path.string() + ": ")) << message;
        EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    }
}

// Erasing a key that is not there does nothing, so a mistyped key would leave the journal valid
// and a case that expects an error would fail.
void erase(Json& value, const char* key) { value.erase(key); }

// Together the cases draw the line between tolerant and strict. Unknown keys, another key order, a
// missing kind and missing optional values are accepted, and a wrong "file" is overruled by the
// journal's own place. The other keys erased here are required, and a value of the wrong type,
// range or letter case is refused, not adjusted.
INSTANTIATE_TEST_SUITE_P(
    Rules, JournalReading,
    ::testing::Values(
        ReadingCase{"missing_kind_is_video", [](Json& v) { erase(v, "kind"); }, true, "",
                    [](const Journal& j) { EXPECT_EQ(j.kind, records::RecordingKind::Video); }},
        ReadingCase{"missing_optional_values_are_absent",
                    [](Json& v) {
                        for (const char* key : {"stopped_at", "meeting_id", "internal_token", "upload_base_url"})
                            erase(v, key);
                    },
                    true, "",
                    [](const Journal& j) {
                        EXPECT_EQ(j.stopped_at, std::nullopt);
                        EXPECT_EQ(j.meeting_id, std::nullopt);
                        EXPECT_EQ(j.internal_token, std::nullopt);
                        EXPECT_EQ(j.upload_base_url, std::nullopt);
                    }},
        ReadingCase{"missing_parts", [](Json& v) { erase(v, "parts"); }, false, "missing key \"parts\""},
        ReadingCase{"missing_tail", [](Json& v) { erase(v, "tail_shipped_bytes"); }, false, "tail_shipped_bytes"},
        ReadingCase{"missing_capture_done", [](Json& v) { erase(v, "capture_done"); }, false, "capture_done"},
        ReadingCase{"missing_state", [](Json& v) { erase(v, "state"); }, false, "missing key \"state\""},
        ReadingCase{"missing_width", [](Json& v) { erase(v, "width"); }, false, "width"},
        ReadingCase{"missing_file", [](Json& v) { erase(v, "file"); }, false, "file"},
        ReadingCase{"failed_as_bare_string", [](Json& v) { v["state"] = "Failed"; }, false, "state"},
        ReadingCase{"unknown_state", [](Json& v) { v["state"] = "Paused"; }, false, "state"},
        ReadingCase{"state_in_other_case", [](Json& v) { v["state"] = "uploading"; }, false, "state"},
        ReadingCase{"failed_without_reason", [](Json& v) { v["state"] = Json{{"Failed", Json::object()}}; },
                    false, "reason"},
        ReadingCase{"failed_object", [](Json& v) { v["state"] = Json{{"Failed", {{"reason", "Gone"}}}}; }, true,
                    "", [](const Journal& j) { EXPECT_EQ(j.state, JournalState::failed("Gone")); }},
        ReadingCase{"finalized_is_read", [](Json& v) { v["state"] = "Finalized"; }, true, "",
                    [](const Journal& j) { EXPECT_EQ(j.state.kind(), JournalState::Kind::Finalized); }},
        ReadingCase{"kind_in_capitals", [](Json& v) { v["kind"] = "Video"; }, false, "kind"},
        ReadingCase{"kind_null", [](Json& v) { v["kind"] = nullptr; }, false, "kind"},
        ReadingCase{"negative_width", [](Json& v) { v["width"] = -1; }, false, "width"},
        ReadingCase{"width_past_32_bits", [](Json& v) { v["width"] = 4294967296ULL; }, false, "width"},
        ReadingCase{"fractional_height", [](Json& v) { v["height"] = 1.5; }, false, "height"},
        ReadingCase{"part_number_as_text", [](Json& v) { v["parts"][0]["part_number"] = "1"; }, false,
                    "part_number"},
        ReadingCase{"part_without_etag", [](Json& v) { v["parts"][1].erase("etag"); }, false, "etag"},
        ReadingCase{"unknown_key_ignored", [](Json& v) { v["comment"] = "hand-edited"; }, true},
        ReadingCase{"keys_in_another_order",
                    [](Json& v) {
                        // ordered_json keeps keys in the order of insertion, so filling a new
                        // object backwards really reverses them in the file. The default
                        // nlohmann::json sorts its keys and would undo this.
                        Json reversed = Json::object();
                        std::vector<std::string> keys;
                        for (auto& [key, _] : v.items()) keys.push_back(key);
                        for (auto k = keys.rbegin(); k != keys.rend(); ++k) reversed[*k] = v[*k];
                        v = reversed;
                    },
                    true, "", [](const Journal& j) { EXPECT_EQ(j.parts.size(), 2u); }},
        ReadingCase{"offset_converted_to_utc",
                    [](Json& v) {
                        // 11:30:00.500 at +02:00 is 09:30:00.500 UTC, and 05:15:42.000001 at
                        // -05:00 is 10:15:42.000001 UTC, the two times failed_journal started
                        // with.
                        v["started_at"] = "2024-05-01T11:30:00.500+02:00";
                        v["stopped_at"] = "2024-05-01T05:15:42.000001-05:00";
                    },
                    true, "",
                    [](const Journal& j) {
                        EXPECT_EQ(j.started_at, at(9, 30, 0, 500ms));
                        EXPECT_EQ(j.stopped_at, at(10, 15, 42, 1us));
                    }},
        ReadingCase{"time_that_is_not_rfc3339", [](Json& v) { v["started_at"] = "2024-05-01 09:30:00"; }, false,
                    "started_at"},
        ReadingCase{"upper_case_id", [](Json& v) { v["client_start_id"] = "0B7E3C2A-9D41-4F6E-8A1B-2C3D4E5F6A7B"; },
                    true},
        ReadingCase{"id_that_is_no_uuid", [](Json& v) { v["client_start_id"] = "0b7e3c2a"; }, false,
                    "client_start_id"},
        ReadingCase{"file_in_another_folder",
                    [](Json& v) { v["file"] = "/etc/0b7e3c2a-9d41-4f6e-8a1b-2c3d4e5f6a7b.webm"; }, true},
        ReadingCase{"file_of_another_recording",
                    [](Json& v) {
                        // The folder is right but the name belongs to another id. The journal
                        // still loads, and the test body checks that the path then carries the
                        // journal's own id.
                        fs::path file = v["file"].get<std::string>();
                        v["file"] = (file.parent_path() / "11111111-1111-4111-8111-111111111111.webm").string();
                    },
                    true},
        ReadingCase{"file_as_relative_path", [](Json& v) { v["file"] = "0b7e3c2a-9d41-4f6e-8a1b-2c3d4e5f6a7b.webm"; },
                    true},
        ReadingCase{"file_through_dot_dot",
                    [](Json& v) {
                        fs::path file = v["file"].get<std::string>();
                        fs::path folder = file.parent_path();
                        // Leaves the folder and enters it again, as in /tmp/x/../x/<id>.webm: the
                        // same file under another spelling.
                        v["file"] = (folder / ".." / folder.filename() / file.filename()).string();
                    },
                    true},
        ReadingCase{"meeting_id_with_a_slash", [](Json& v) { v["meeting_id"] = "../../admin"; }, false,
                    "meeting_id"},
        ReadingCase{"meeting_id_with_a_blank", [](Json& v) { v["meeting_id"] = "a b"; }, false, "meeting_id"}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults in the text itself, which a change to a Json value cannot produce: a repeated key, text
// after the end, an empty file and a top level that is not an object.
TEST_F(JournalFiles, RawTextRules) {
    const fs::path path = dir / "x.json";
    const std::string valid = valid_json(dir.path()).dump(2);
    struct Case {
        std::string text;
        const char* error_part;
    };
    // Cuts the text at its last brace and adds a second "width" before closing it again. The
    // result is well-formed, and a plain nlohmann parse would accept it and keep the later value,
    // so load has to look for repeats itself.
    const std::string duplicate =
        valid.substr(0, valid.rfind('}')) + ",\n  \"width\": 12\n}";
    for (const Case& c : {Case{duplicate, "width"}, Case{valid + " {}", ""}, Case{"", ""}, Case{"[]", ""}}) {
        write_text(path, c.text);
        auto journal = Journal::load(path);
        ASSERT_FALSE(journal) << c.text;
        EXPECT_TRUE(journal.error().message.starts_with("could not parse " + path.string() + ": "));
        EXPECT_NE(journal.error().message.find(c.error_part), std::string::npos) << journal.error().message;
    }

    // A file that is not there is reported as "could not read", while an empty one, as above,
    // counts as "could not parse".
    auto missing = Journal::load(dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("could not read " + (dir / "absent.json").string() + ": "))
        << missing.error().message;
}

// Loading and saving brings a file into the fixed form: what Journal has no field for is lost, and
// times come out in UTC whatever offset they were read with.
TEST_F(JournalFiles, RewritingDropsUnknownKeysAndWritesUtc) {
    Json value = valid_json(dir.path());
    value["comment"] = "hand-edited";
    value["started_at"] = "2024-05-01T11:30:00.500+02:00";
    const fs::path path = dir / "0b7e3c2a-9d41-4f6e-8a1b-2c3d4e5f6a7b.json";
    write_text(path, value.dump(2));
    auto journal = Journal::load(path);
    ASSERT_TRUE(journal) << journal.error().message;
    ASSERT_TRUE(save(path, *journal));
    const std::string text = read_text(path);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_NE(text.find("\"started_at\": \"2024-05-01T09:30:00.500Z\""), std::string::npos) << text;
}

TEST_F(JournalFiles, APathThatIsNotUtf8CannotBeWrittenAndTheOldFileStays) {
    Journal journal = capturing_journal(dir.path());
    const fs::path path = json_path(journal);
    ASSERT_TRUE(save(path, journal));
    const std::string before = read_text(path);

    // The byte 0xff cannot occur in UTF-8, so this path has no form as JSON text. The escape ends
    // at the dot, which is no hex digit.
    journal.file = dir.path() / "bad\xff.webm";
    // The failure must come back as a result, not an exception, and before the existing file is
    // touched; otherwise the last good journal would be lost.
    EXPECT_FALSE(save(path, journal));
    EXPECT_EQ(read_text(path), before);
}

TEST_F(JournalFiles, LoadAllListsReadableJournalsOldestFirst) {
    // Saves a journal with the given id and start time and returns its path. The recording path is
    // worked out again after the id changes, so the two agree.
    const auto make = [&](const char* uuid, UtcTime started) {
        Journal journal = capturing_journal(dir.path());
        journal.client_start_id = id(uuid);
        journal.file = recording_path(dir.path(), journal.client_start_id);
        journal.started_at = started;
        EXPECT_TRUE(save(json_path(journal), journal));
        return json_path(journal);
    };
    // Saved in an order other than that of the start times, so a list in order of creation would
    // not pass.
    const fs::path newest = make("33333333-3333-4333-8333-333333333333", at(12, 0, 0));
    const fs::path tie_a = make("11111111-1111-4111-8111-111111111111", at(10, 0, 0));
    const fs::path tie_b = make("22222222-2222-4222-8222-222222222222", at(10, 0, 0));
    const fs::path oldest = make("44444444-4444-4444-8444-444444444444", at(8, 0, 0));

    // Leftovers and neighbours that are not journals, though they hold journal text.
    const std::string text = read_text(tie_a);
    // This name ends in .tmp and the next differs from a journal's only in the case of its
    // extension. Their text would load, so reading either would add an entry to the list.
    write_text(dir / "44444444-4444-4444-8444-444444444444.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", text);
    write_text(dir / "55555555-5555-4555-8555-555555555555.JSON", text);
    write_text(dir / "11111111-1111-4111-8111-111111111111.webm", "webm bytes");
    // The right extension but broken content: load_all must pass over it and still return the
    // others.
    write_text(dir / "66666666-6666-4666-8666-666666666666.json", "{ damaged");
    // A folder whose name looks like a journal's must not end the listing either.
    fs::create_directory(dir / "folder.json");

    // Equal start times keep the order in which the system lists them.
    std::vector<fs::path> listing;
    // The order of a directory listing is unspecified, so it is read here instead of assumed. This
    // comes after the last file is written, because a change to the folder could alter the order
    // before load_all reads it.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() == tie_a || entry.path() == tie_b) listing.push_back(entry.path());
    }
    // The expected order below indexes both entries, so the test must stop here if one is missing.
    ASSERT_EQ(listing.size(), 2u);

    auto journals = load_all(dir.path());
    std::vector<fs::path> order;
    for (const auto& [path, journal] : journals) order.push_back(path);
    EXPECT_EQ(order, (std::vector<fs::path>{oldest, listing[0], listing[1], newest}));
    EXPECT_TRUE(fs::exists(dir / "66666666-6666-4666-8666-666666666666.json"));  // skipped, not removed

    // A folder that does not exist counts as one without journals, not as an error.
    EXPECT_TRUE(load_all(dir / "no-such-folder").empty());
}

}  // namespace
}  // namespace tandrel::upload::journal
