/*
 * Sends page commands to a program on a headless backend and checks what comes back and what it
 * changed. One table covers every command: a row names the window, the command and its arguments,
 * and then either the value it resolves with or the exact error text. The other tests look past
 * the answer, at backend events, the token store, the tray's view and the main window. Each test
 * builds its own Program, so nothing carries over between tests, but the table's rows share one
 * and run in order.
 */
#include "program_fixture.hpp"

#include "recorder/recorder_state.hpp"
#include "ui/tray.hpp"

#include <gtest/gtest.h>

namespace tandrel::lib {
namespace {

using testing::Program;

// Goes with the calls made as the nub window. Calls that other windows make through `program.call`
// name no origin and leave it to the fixture.
const shell::PageOrigin kNubPage{true, "tandrel://localhost/nub.html"};

// Errors are compared whole, so this must match the program's wording to the letter. For
// `prompt_record` without `kind` it gives: invalid args `kind` for command `prompt_record`:
// command prompt_record missing required key kind.
std::string missing(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}
// Same opening as `missing`, but for a key that is there with a value the command cannot read;
// `reason` is the part that differs from row to row.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Rows fill the fields by position. One that stops after `args` expects success with null; one
// that expects an error has to write a nullptr for `resolved` first, just to reach the last field.
struct Case {
    std::string name;
    std::string window;
    std::string command;
    nlohmann::json args;
    // Resolved with this value, or rejected with `error` when it is set.
    nlohmann::json resolved = nullptr;
    std::optional<std::string> error = std::nullopt;
};

// A text outside the list is quoted in front of these, as in: unknown value "Screen", expected one
// of "screen", "audio". A value of another type, such as the number 1, gets the list alone.
const std::string kKinds = R"(expected one of "video", "audio")";
const std::string kActions = R"(expected one of "pause", "resume", "stop")";
const std::string kSources = R"(expected one of "screen", "audio")";
const std::string kPermissions = R"(expected one of "microphone", "screen", "systemAudio")";

std::vector<Case> cases() {
    using nlohmann::json;
    // Order matters, since the rows share one program: "playback before any" and "recording while
    // none" count on no earlier row having started a recording. In `args`, a braced list of pairs
    // that begin with a string becomes a JSON object, which is why the row that needs an array
    // spells out `json::array`.
    return {
        // desktop_start_recording: signed out, so a readable start is refused ("started": false, nothing missing).
        {"start without source", "main", "desktop_start_recording", json::object(), nullptr,
         missing("desktop_start_recording", "source")},
        {"start with a capital", "main", "desktop_start_recording", {{"source", "Screen"}}, nullptr,
         invalid("desktop_start_recording", "source", R"(unknown value "Screen", )" + kSources)},
        {"start with a number", "main", "desktop_start_recording", {{"source", 1}}, nullptr,
         invalid("desktop_start_recording", "source", kSources)},
        {"start arguments not an object", "main", "desktop_start_recording", json::array({"screen"}), nullptr,
         invalid("desktop_start_recording", "source", "the arguments are not an object")},
        {"start refused while signed out", "main", "desktop_start_recording", {{"source", "audio"}},
         {{"started", false}, {"missing", nullptr}}},
        {"recording while none", "main", "desktop_recording", json::object(), nullptr},
        {"recording ignores other keys", "main", "desktop_recording", {{"captureId", 3}}, nullptr},
        {"control without action", "main", "desktop_control_recording", {{"captureId", "c"}}, nullptr,
         missing("desktop_control_recording", "action")},
        {"control reads captureId first", "main", "desktop_control_recording", json::object(), nullptr,
         missing("desktop_control_recording", "captureId")},
        {"control with a numeric id", "main", "desktop_control_recording", {{"captureId", 7}, {"action", "stop"}},
         nullptr, invalid("desktop_control_recording", "captureId", "expected a string")},
        {"control with an unknown action", "main", "desktop_control_recording", {{"captureId", "c"}, {"action", "Stop"}},
         nullptr, invalid("desktop_control_recording", "action", R"(unknown value "Stop", )" + kActions)},
        {"control of no live recording", "main", "desktop_control_recording", {{"captureId", "c"}, {"action", "pause"}},
         false},
        {"playback before any", "main", "desktop_playback", json::object(), nullptr},
        {"transcript before any", "main", "desktop_live_transcript", json::object(), nullptr},
        {"speaker names", "main", "desktop_allow_speaker_names", json::object(), nullptr},
        {"sign out", "main", "desktop_sign_out", json::object(), nullptr},
        {"nub open", "nub", "nub_open", json::object(), nullptr},
        {"record with a capital kind", "prompt", "prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "Video"}}, nullptr,
         invalid("prompt_record", "kind", R"(unknown value "Video", )" + kKinds)},
        {"record without kind", "prompt", "prompt_record", {{"appId", "us.zoom.xos"}}, nullptr,
         missing("prompt_record", "kind")},
        {"record without appId", "prompt", "prompt_record", {{"kind", "video"}}, nullptr, missing("prompt_record", "appId")},
        {"record", "prompt", "prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "audio"}}, nullptr},
        {"dismiss without byUser", "prompt", "prompt_dismiss", json::object(), nullptr, missing("prompt_dismiss", "byUser")},
        {"dismiss with a text", "prompt", "prompt_dismiss", {{"byUser", "true"}}, nullptr,
         invalid("prompt_dismiss", "byUser", "expected a boolean")},
        {"dismiss", "prompt", "prompt_dismiss", {{"byUser", true}}, nullptr},
        {"silence without appId", "prompt", "prompt_silence", json::object(), nullptr, missing("prompt_silence", "appId")},
        {"silence", "prompt", "prompt_silence", {{"appId", "com.cisco.webexmeetingsapp"}}, nullptr},
        {"keep recording", "prompt", "prompt_keep_recording", json::object(), nullptr},
        {"allow a camera", "prompt", "prompt_allow", {{"permission", "camera"}}, nullptr,
         invalid("prompt_allow", "permission", R"(unknown value "camera", )" + kPermissions)},
        {"allow the microphone", "prompt", "prompt_allow", {{"permission", "microphone"}}, nullptr},
        {"the view after a hide", "prompt", "prompt_current_view", json::object(), nullptr},
        // The permission table comes first: nothing of these runs.
        {"dismiss from the main window", "main", "prompt_dismiss", {{"byUser", true}}, nullptr,
         "Command prompt_dismiss not allowed by ACL"},
        {"nub from the main window", "main", "nub_open", json::object(), nullptr, "Command nub_open not allowed by ACL"},
        {"recording from the prompt", "prompt", "desktop_recording", json::object(), nullptr,
         "Command desktop_recording not allowed by ACL"},
    };
}

TEST(Dispatcher, EveryCommandReadsItsArgumentsAndAnswersAsTheTableSays) {
    Program program;
    ASSERT_TRUE(program.started && *program.started) << program.started->error().message;
    // The `nub_open` row has to come from a window labelled "nub", so one is made if the program
    // has not opened it. Its page can be blank because the row's origin is handed over with the
    // call.
    if (!program.app().window("nub")) {
        shell::WindowOptions nub;
        nub.label = "nub";
        nub.page = shell::RemotePage{"about:blank"};
        ASSERT_TRUE(program.app().create_window(nub).has_value());
    }
    // Filled only by rows that expect success. A command whose rows all expect errors would
    // therefore still count as uncovered.
    std::set<std::string> covered;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto origin = c.window == "nub" ? std::optional<shell::PageOrigin>(kNubPage) : std::nullopt;
        auto answer = program.call(c.window, c.command, c.args, origin);
        if (c.error) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.error, *c.error);
        } else {
            EXPECT_TRUE(answer.ok) << answer.error;
            // The answer is converted to JSON before comparing, so a command that returns nothing
            // matches a row whose `resolved` was left at null.
            EXPECT_EQ(nlohmann::json(answer.value), c.resolved);
            covered.insert(c.command);
        }
    }
    // Sets are compared both ways: a command added to the program's list without a succeeding row
    // fails here, and so does a row for a command no longer on that list.
    std::set<std::string> all(config::app_commands().begin(), config::app_commands().end());
    EXPECT_EQ(covered, all);
}

// Makes the same call twice, differing only in "Video" and "video", and then looks for traces of
// the first in the backend's events.
TEST(Dispatcher, ACallRefusedForItsArgumentsRunsNothing) {
    Program program;
    // The number of events so far is also the index of the first new one, so the loop below skips
    // whatever start-up emitted.
    auto events_before = program.backend().events().size();
    auto refused = program.call("prompt", "prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "Video"}});
    EXPECT_FALSE(refused.ok);
    auto accepted = program.call("prompt", "prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "video"}});
    EXPECT_TRUE(accepted.ok);
    // Pumped after both calls and before the events are read, so that a request from either call
    // has had its chance to show up.
    program.backend().pump();
    std::vector<std::string> requested;
    auto events = program.backend().events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
        if (events[i].event == "record-requested") requested.push_back(nlohmann::json(events[i].payload).dump());
    }
    // Only the readable call asked for a recording (each window's page sees the event once).
    ASSERT_FALSE(requested.empty());
    // The default nlohmann object keeps its keys sorted, so `dump` puts `appId` before `kind`
    // whatever order the program set them in. A request from the refused call would not match this
    // text.
    for (const auto& payload : requested) EXPECT_EQ(payload, R"({"appId":"us.zoom.xos","kind":"video"})");

    // The prompt is neither hidden nor snoozed by a dismissal the permission table refused.
    auto dismissed = program.call("main", "prompt_dismiss", {{"byUser", true}});
    EXPECT_EQ(dismissed.error, "Command prompt_dismiss not allowed by ACL");
}

// The names are near misses: a plural, a capital, a trailing space and a bare prefix. Matching has
// to be exact, with no trimming or case folding.
TEST(Dispatcher, NamesOutsideTheFourteenAreLeftToTheShell) {
    Program program;
    for (std::string name : {"desktop_start_recordings", "Desktop_recording", "prompt_record ", "nub"}) {
        // Declared before `call`, whose resolver writes to it by reference, and new for each name,
        // so an answer to one cannot be taken for an answer to the next.
        std::optional<shell::PageAnswer> answer;
        shell::PageCall call{name, nlohmann::json::object(), "main", {false, "https://app.tandrel.cloud/app"},
                             shell::Resolver(name, [&](shell::PageAnswer a) { answer = std::move(a); })};
        // Both halves count: false tells the caller that the command was not handled here, and the
        // resolver must then be unused, since answering is still up to the shell.
        EXPECT_FALSE(invoke_handler(program.app(), call)) << name;
        EXPECT_FALSE(answer.has_value()) << name;
    }
}

TEST(Dispatcher, SignOutForgetsTheSessionAndShowsTheSignedOutTray) {
    testing::ProgramOptions options;
    options.signed_in = true;
    Program program(options);
    // Checked before the call, so that the signed-out view at the end is known to be a change and
    // not the state the program began in.
    EXPECT_TRUE(program.app().state<ui::TrayState>().view().is<ui::TrayView::Idle>());
    EXPECT_TRUE(program.call("main", "desktop_sign_out").ok);
    EXPECT_FALSE(program.tokens->load().has_value());
    EXPECT_TRUE(program.app().state<ui::TrayState>().view().is<ui::TrayView::SignedOut>());
}

TEST(Dispatcher, TheNubsOpenBringsTheHiddenMainWindowBack) {
    Program program;
    auto window = program.backend().headless_window("main");
    ASSERT_NE(window, nullptr);
    // Hidden first, so that being visible afterwards can only be the work of `nub_open`.
    ASSERT_TRUE(window->hide());
    EXPECT_TRUE(program.call("nub", "nub_open", nlohmann::json::object(), kNubPage).ok);
    EXPECT_TRUE(*window->is_visible());
    EXPECT_TRUE(*window->is_focused());
}

}  // namespace
}  // namespace tandrel::lib
