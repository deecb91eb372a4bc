/*
 * Runs the program through one simulated call against a local service, then checks the recorded
 * file, the service's record and the transcript, and prints a report. run_demo first makes the
 * folder, the voices, the keyring, the update kit, the service and a signed-in session, because
 * the program must find them when it starts. drive_call then plays the user step by step and waits
 * through watch_until, which polls the program and feeds the Observer. What it learns gathers in a
 * Drive, which the report reads even when the drive broke off half way. Reported set-up failures
 * return 1 at once; later ones are collected as problems, and a single problem turns the exit
 * status from 0 to 1.
 */
#include "demo.hpp"

#include "auth/private_keyring.hpp"
#include "auth/system_token_store.hpp"
#include "call_scenario.hpp"
#include "conversation.hpp"
#include "file_checks.hpp"
#include "local_service/local_service.hpp"
#include "meeting.hpp"
#include "meeting_check.hpp"
#include "observer.hpp"
#include "program.hpp"
#include "update_road.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

namespace tandrel::demo {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Development builds of the program find the service here.
constexpr std::uint16_t kServicePort = 37767;
// The local development origin, where development builds grant the page commands to the web application.
constexpr std::uint16_t kWebAppPort = 5173;

// Progress goes to standard error, so that standard output holds nothing but the report.
void say(const std::string& line) { std::fprintf(stderr, "tandrel-demo: %s\n", line.c_str()); }

// A fresh folder of the demo's own under the system's temporary folder, removed at the end.
class DataFolder {
public:
    static Result<DataFolder> create() {
        // An empty TMPDIR counts as unset: both fall back to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/tandrel-demo-XXXXXX", base && *base ? base : "/tmp");
        // mkdtemp replaces the six X's inside `pattern` itself, so after success the string is the
        // path of the new folder.
        if (::mkdtemp(pattern.data()) == nullptr) return fail("could not create a data folder under {}", pattern);
        return DataFolder(pattern);
    }
    // The source's path is emptied because its destructor still runs: with the path left in place
    // it would remove the folder the new owner is using.
    DataFolder(DataFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    DataFolder& operator=(DataFolder&&) = delete;
    ~DataFolder() {
        if (path_.empty()) return;
        // A destructor has nobody to report to and must not throw, so the removal takes the
        // overload with an error code and drops the outcome.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit DataFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A snapshot of how many parts and tails the service held at one moment.
struct ServiceCounts {
    std::size_t parts = 0;
    std::size_t tails = 0;
};

std::string counted(std::size_t n, const char* thing) { return fmt::format("{} {}{}", n, thing, n == 1 ? "" : "s"); }

// Puts commas in from the right: for 1234567 the first goes in at index 4 and the next at index 1,
// which gives 1,234,567. The index is signed so that a number of up to three digits starts at zero
// or below and skips the loop.
std::string thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// Writes the bytes as they lie in memory and replaces an existing file. The voices pass through
// here as bare floats, with no header.
Result<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return fail("could not write {}", path.string());
    return ok();
}

// Makes the folder with its parents where needed, overwrites a file of the same name and answers
// the new path, so that the caller can report the copy instead of the original.
Result<std::filesystem::path> keep_file(const std::filesystem::path& file, const std::filesystem::path& folder,
                                        const std::string& name) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not create {}: {}", folder.string(), error.message());
    const auto target = folder / name;
    std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return fail("could not copy {} to {}: {}", file.filename().string(), target.string(), error.message());
    return target;
}

// Reads the whole file and keeps the end: with 50 lines and a count of 30 it starts at index 20.
// The subtraction is made only when there are more lines than asked for, as it would wrap round on
// an unsigned size. A file that cannot be opened gives an empty string.
std::string last_lines(const std::filesystem::path& path, std::size_t count) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
    return out;
}

// Minutes, then seconds padded to four characters with one decimal: 65,300 ms becomes 1:05.3.
// Minutes do not roll over into hours.
std::string clock_time(std::int64_t ms) { return fmt::format("{}:{:04.1f}", ms / 60'000, static_cast<double>(ms % 60'000) / 1000.0); }

// Looks at the program every `kLook` until `done` holds, `limit` (real time) has passed or the program has
// stopped answering.
bool watch_until(DrivenProgram& program, Observer& observer, std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The look comes before the test, since many of the conditions read what the observer has
        // gathered.
        observer.look(program);
        // A request left unanswered makes `done` read a failed answer, which must not pass for what it watches.
        if (program.unanswered()) return false;
        // The test comes before the deadline, so a condition that comes true on the last look
        // still counts, and even a limit of zero gives one full try.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kLook);
    }
}

// What one drive of the program gave, for the report.
struct Drive {
    std::vector<std::filesystem::path> pictures;
    // The next three are refreshed by each status poll that finds a recording and keep their last
    // values once it has ended. The upload checks and the report rely on that.
    std::string capture_id;
    std::string meeting_id;
    double recorded_seconds = 0;
    // Empty when the drive broke off before this count, or when the service did not know the
    // meeting at that moment.
    std::optional<ServiceCounts> while_recording;
    std::optional<int> exit_code;
    // First the program's own playback copy, then the copy run_demo makes of it before the update
    // restarts the program.
    std::filesystem::path kept_file;
    std::size_t accessibility_prompts = 0;
    // The button pressed in the prompt's web view (desktop shell); empty where the page command was sent.
    std::string pressed_on_page;
};

// A picture in the folder as `name`, on the desktop shell only: of a window's page ("main"), of the
// screen ("screen": the floating panels as they sit on it), or of the screen with the tray menu open.
void take_picture(DrivenProgram& program, const Options& options, const std::filesystem::path& folder, const std::string& what,
                  const std::string& name, Drive& drive) {
    if (!options.gui) return;
    const auto file = folder / name;
    // A picture that fails is only mentioned here and does not stop the drive. run_demo notices it
    // later by counting the pictures.
    if (auto taken = program.value({{"op", "picture"}, {"of", what}, {"file", file.string()}}); !taken) {
        say(fmt::format("no picture of {}: {}", what, taken.error().message));
        return;
    }
    drive.pictures.push_back(file);
}

// A meeting in the browser: the page shows that names need the Accessibility permission, the user asks for it
// from the page and answers the system's prompt, and the names come.
Result<void> allow_speaker_names(DrivenProgram& program, Observer& observer, Drive& drive) {
    // The observer keeps the states in the order they came; the last one is the present state, and
    // an empty string means none has come yet.
    auto last_state = [&] { return observer.names_states().empty() ? std::string{} : observer.names_states().back(); };
    // "off" until the speaker watcher's first round has told.
    if (!watch_until(program, observer, 10s, [&] { return !last_state().empty() && last_state() != "off"; })) {
        return fail("the transcript never told whether speaker names can be read");
    }
    // When the first state told is another one, such as "watching", there is nothing to ask for
    // and the wait below decides.
    if (last_state() == "needsAccess") {
        say("the page asks for the accessibility permission; the user allows it");
        // The page's request goes first and the user's consent second, the order in which a person
        // would meet them.
        if (auto asked = program.invoke("main", "desktop_allow_speaker_names"); !asked) return asked.error();
        if (auto granted = program.value({{"op", "accessibility"}, {"trusted", true}}); !granted) return granted.error();
    }
    if (!watch_until(program, observer, 10s, [&] { return last_state() == "watching"; })) {
        return fail("the program never began to read the meeting page");
    }
    // Sent without "trusted", the request changes nothing here and is used to read how many
    // prompts were shown. An answer without that number counts as 0.
    auto trust = program.value({{"op", "accessibility"}});
    if (!trust) return trust.error();
    drive.accessibility_prompts = trust->value("prompts", std::size_t{0});
    return ok();
}

// The call, from the prompt's offer to the user's quit. A failure names the step that did not happen.
Result<void> drive_call(DrivenProgram& program, Observer& observer, const Options& options, const CallPlan& call,
                        const std::filesystem::path& folder, const local_service::LocalService& service, Drive& drive) {
    // Each script goes through a temporary stream that closes at the end of its statement, so the
    // file is complete on disk before a "play" request hands its path to the program.
    const auto scenario = folder / "call.json";
    const auto lets_go = folder / "call-lets-go.json";
    { std::ofstream(scenario) << call.scenario; }
    { std::ofstream(lets_go) << call.lets_go; }

    // The first answer comes once the program's shell has started (on the desktop shell: its display, windows
    // and pages).
    if (auto started = program.value({{"op", "windows"}}); !started) return started.error().context("the program's shell did not start");
    // Only a meeting in the browser has a page. It is set up before the scenario plays, so that it
    // is there when the call begins.
    if (call.meet_page) {
        if (auto shown = program.value(*call.meet_page); !shown) return shown.error();
    }
    if (auto played = program.value({{"op", "play"}, {"scenario", scenario.string()}}); !played) return played.error();
    if (auto granted = program.value({{"op", "screen"}, {"granted", true}}); !granted) return granted.error();
    // The far side's voice is tied to the calling process by its pid, the user's own voice to the
    // microphone by its device uid. run_demo has already written both files, and their names must
    // match the ones used there.
    if (auto far = program.value({{"op", "voice"}, {"pid", call.pid}, {"file", (folder / "far.f32").string()}}); !far) {
        return far.error();
    }
    if (auto mic = program.value({{"op", "device_voice"}, {"uid", std::string{kMicrophone}}, {"file", (folder / "microphone.f32").string()}});
        !mic) {
        return mic.error();
    }

    say("waiting for the prompt to offer the call");
    if (!watch_until(program, observer, 30s, [&] { return observer.offered(); })) return fail("detection never offered the call");
    if (options.gui) {
        // The card's entering spring settles: drawn in software, its frames come slowly and each moves it
        // at most 32 ms on, so this takes seconds.
        std::this_thread::sleep_for(5s);
        take_picture(program, options, folder, "screen", "tandrel-prompt.png", drive);
    }
    const bool video = options.kind == records::RecordingKind::Video;
    if (options.gui) {
        // On the desktop shell the user presses the card's button in the prompt's web view, and the page asks
        // for the recording as it does for a click.
        const std::string button = video ? "Record video" : "Record audio";
        // Kept outside the lambda so that the last answer outlives the wait. The watch stops on an
        // error as well as on a press, and the two checks after it tell an error from a button
        // that did not appear in time.
        Result<json> answer = json(false);
        const bool pressed = watch_until(program, observer, 10s, [&] {
            // An answer of false means that the press did not happen, so it is tried again at the
            // next look until the page has its button.
            answer = program.value({{"op", "press"}, {"window", "prompt"}, {"button", button}});
            return !answer || (answer->is_boolean() && answer->get<bool>());
        });
        if (!answer) return answer.error();
        if (!pressed) return fail("the prompt page showed no \"{}\" button", button);
        drive.pressed_on_page = button;
    } else if (auto pressed = program.invoke("prompt", "prompt_record", {{"appId", call.app_id}, {"kind", video ? "video" : "audio"}});
               !pressed) {
        return pressed.error();
    }

    say(fmt::format("recording; the call goes on for {} s", options.seconds));
    json status;
    // Asks the program for its recording and answers an object while one runs. Anything else means
    // that none does, and a failed request is turned into null, so it reads the same way. The
    // fields of `drive` change only on an object, which keeps the ids and the length for use after
    // the recording has ended.
    auto recording_status = [&] {
        auto answer = program.invoke("main", "desktop_recording");
        status = answer ? *answer : json(nullptr);
        if (status.is_object()) {
            drive.capture_id = status.value("captureId", "");
            // The meeting id may be absent or not a string; then the earlier value stays.
            if (status.contains("meetingId") && status["meetingId"].is_string()) drive.meeting_id = status["meetingId"];
            drive.recorded_seconds = static_cast<double>(status.value("elapsedMs", std::int64_t{0})) / 1000.0;
        }
        return status;
    };
    // When the recording does not begin, the prompt's last notice is the best explanation at hand,
    // so it is added to the failure.
    if (!watch_until(program, observer, 30s, [&] { return recording_status().is_object(); })) {
        return fail("the recording did not begin{}", observer.last_notice() ? ": the prompt said " + *observer.last_notice() : "");
    }
    // Done while the recording runs and before the wait for its planned length, so the time this
    // takes counts towards that length.
    if (call.meet_page) {
        if (auto allowed = allow_speaker_names(program, observer, drive); !allowed) return allowed;
    }
    // The length is measured by the program's own elapsed time, while the limit is real time with
    // a minute to spare: for 45 s the recording must reach 45,000 ms within 105 s.
    const auto planned_ms = static_cast<std::int64_t>(options.seconds * 1000);
    const auto limit = std::chrono::seconds(static_cast<std::int64_t>(options.seconds) + 60);
    bool ended_early = false;
    if (!watch_until(program, observer, limit, [&] {
            auto now = recording_status();
            // A recording that has vanished also ends the watch, rather than letting it run to the
            // limit. The flag then separates that case from one that reached its length, as both
            // make the watch answer true.
            ended_early = !now.is_object();
            return ended_early || now.value("elapsedMs", std::int64_t{0}) >= planned_ms;
        })) {
        return fail("the recording did not reach {} s", options.seconds);
    }
    if (ended_early) return fail("the recording ended by itself after {:.1f} s", drive.recorded_seconds);
    if (options.gui) {
        // The main window must be pictured before it is closed below, and the tray menu while the
        // recording still runs.
        take_picture(program, options, folder, "main", "tandrel-main-window.png", drive);
        take_picture(program, options, folder, "tray_menu", "tandrel-tray-menu.png", drive);
        // The nub shows while the recording runs and the main window is out of the way.
        if (auto closed = program.value({{"op", "close"}, {"window", "main"}}); !closed) return closed.error();
        // Gives the nub time to appear after the window has closed.
        std::this_thread::sleep_for(1500ms);
        take_picture(program, options, folder, "screen", "tandrel-nub.png", drive);
    }
    // Counted before the call lets go of the microphone: the point is to show what had reached the
    // service while the recording was still running.
    if (auto record = service.recording(drive.meeting_id)) drive.while_recording = ServiceCounts{record->parts.size(), record->tails.size()};

    say("the call lets go of the microphone; the countdown runs");
    if (auto played = program.value({{"op", "play"}, {"scenario", lets_go.string()}}); !played) return played.error();
    // The limit has to cover the whole countdown, and the recording counts as over once the status
    // is no longer an object.
    if (!watch_until(program, observer, 40s, [&] { return !recording_status().is_object(); })) {
        return fail("the recording went on after the call let go of the microphone");
    }

    say("waiting for the upload's outcome");
    // The desktop shell keeps no record of the prompt's messages: there the service tells.
    auto told = [&] {
        // Any notice ends the wait, a bad one too. Whether it was "saved" is judged later, in
        // run_demo.
        if (!options.gui) return observer.last_notice().has_value();
        auto record = service.recording(drive.meeting_id);
        return record && record->finalized;
    };
    if (!watch_until(program, observer, 180s, told)) {
        return fail("the prompt never told the upload's outcome");
    }
    // The report of who spoke when goes up once the transcript's lanes have finished, apart from the file.
    const auto report_until = std::chrono::steady_clock::now() + 30s;
    // Running out of time is no failure here: the drive goes on, and run_demo reports the missing
    // speech report as a problem of its own.
    while (std::chrono::steady_clock::now() < report_until) {
        auto record = service.recording(drive.meeting_id);
        if (record && record->speech_report) break;
        std::this_thread::sleep_for(kLook);
    }
    // One more look picks up events that came during the loop above, which did not feed the
    // observer.
    observer.look(program);
    // The command must succeed before the path is built, as the path names the playback copy. It
    // lies under "data" because run_demo points XDG_DATA_HOME there, and it bears the capture id
    // that the status polls saved.
    if (auto playback = program.invoke("main", "desktop_playback"); !playback) return playback.error();
    drive.kept_file = folder / "data" / "com.tandrel.desktop" / "playback" / (drive.capture_id + ".webm");
    return ok();
}

}  // namespace

int run_demo(const Options& options) {
    const bool video = options.kind == records::RecordingKind::Video;
    // Declared first and therefore destroyed last: locals go in reverse order, so the program, the
    // services and the keyring are gone before their folder is removed.
    auto data = DataFolder::create();
    if (!data) {
        say(data.error().message);
        return 1;
    }
    const auto& folder = data->path();

    say("making the voices with espeak-ng and sox");
    // Set only for the browser meeting. From here on its presence, not the option, decides between
    // the two kinds of call.
    std::optional<Meeting> meeting;
    if (options.scenario == Scenario::meet) {
        auto made = make_meeting_voices(folder / "voices");
        if (!made) {
            say(made.error().message);
            return 1;
        }
        meeting = std::move(*made);
    }
    const CallPlan call = meeting ? meet_call(*meeting) : zoom_call();
    // Both kinds of call end in one Result, so a single check serves them. The meeting's sound is
    // passed on from the meeting, which is still needed for the script and the check of names.
    auto conversation = meeting ? Result<Conversation>(meeting->sound) : make_call_voices(folder / "voices");
    if (!conversation) {
        say(conversation.error().message);
        return 1;
    }
    // drive_call hands these two names to the program, so a change here must be made there too.
    for (auto [name, samples] : {std::pair{"far.f32", &conversation->far}, std::pair{"microphone.f32", &conversation->microphone}}) {
        if (auto written = write_file(folder / name, samples->data(), samples->size() * sizeof(float)); !written) {
            say(written.error().message);
            return 1;
        }
    }

    // The program keeps its session in the keychain: a keyring of the demo's own, on a private bus.
    std::string why;
    // Must run before the session is saved and before the program starts, since both go to the
    // keychain.
    auto keyring = testing::PrivateKeyring::start(why);
    if (!keyring) {
        say(fmt::format("could not start a keyring for the program: {}", why));
        return 1;
    }

    say("making a minisign key, the program's bundle and its newer build");
    // The kit also supplies the path of the program that is started below.
    auto update_kit = prepare_update(folder);
    if (!update_kit) {
        say(update_kit.error().message);
        return 1;
    }

    // Optional because the constructor may throw, for instance on a busy port, and because the
    // service must outlive the try block.
    std::optional<local_service::LocalService> service;
    try {
        local_service::ServiceOptions service_options;
        service_options.port = kServicePort;
        service_options.live_audio = true;
        // The meeting's lines come from a script: the names must land on the words as they were spoken, which
        // the recogniser's timings give only on a machine fast enough to keep up with the audio.
        service_options.recogniser = !meeting;
        service.emplace(service_options);
        // The call's 15 s of countdown and a margin after the planned time.
        if (meeting) service->set_script_where_sound(meeting_script(*meeting, options.seconds + 60));
    } catch (const std::exception& error) {
        say(fmt::format("could not start the local service on port {}: {}", kServicePort, error.what()));
        return 1;
    }
    // Shared by the publishing here and by follow_update after the drive; the report reads it at
    // the end.
    UpdateOutcome update;
    publish_update(*update_kit, *service, update);
    const auto session = service->create_session();
    // The session is stored before the program starts, so that it comes up signed in and the drive
    // needs no sign-in step.
    if (auto saved = auth::tokens::SystemTokenStore{}.save({session.access_token, session.refresh_token}); !saved) {
        say(fmt::format("could not sign the program in: {}", saved.error().message));
        return 1;
    }

    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    // Lives until run_demo returns, so the main window can load its page for as long as the
    // program runs. The environment set around here is inherited at the program's start and has to
    // be complete by then. Without the desktop shell both display variables are removed, so the
    // program cannot pick up the display of whoever runs the demo.
    std::optional<local_service::LocalService> page;
    if (options.gui) {
        // The main window shows the stand-in of the web application at the local development origin.
        try {
            local_service::ServiceOptions page_options;
            page_options.port = kWebAppPort;
            page.emplace(page_options);
        } catch (const std::exception& error) {
            say(fmt::format("could not serve the web application's stand-in on port {}: {}", kWebAppPort, error.what()));
            return 1;
        }
        ::setenv("TANDREL_WEBAPP_URL", fmt::format("http://localhost:{}/app", kWebAppPort).c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    std::error_code made;
    std::filesystem::create_directories(folder / "run", made);
    // XDG_RUNTIME_DIR must belong to the user alone, with mode 0700, and owner_all sets exactly
    // that.
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all, made);

    const auto program_log = folder / "tandrel.log";
    const auto program_path = update_kit->program();
    say(fmt::format("starting {} --drive", program_path.string()));
    auto program = DrivenProgram::start({program_path.string(), "--drive"}, program_log);
    if (!program) {
        say(program.error().message);
        return 1;
    }
    Observer observer{call.app_name};
    Drive drive;
    // `drive` is filled as the steps go by, so it holds what was learnt even when the result is a
    // failure.
    auto driven = drive_call(*program, observer, options, call, folder, *service, drive);
    if (driven) {
        // A program that starts clears the playback copies its last run left: the file is checked from a copy.
        std::error_code copied;
        const auto checked = folder / drive.kept_file.filename();
        std::filesystem::copy_file(drive.kept_file, checked, copied);
        // A failed copy turns the whole drive into a failure. That skips the update and the file
        // checks, which would have no file to work on.
        if (copied) driven = fail("could not copy {}: {}", drive.kept_file.string(), copied.message());
        drive.kept_file = checked;
    }
    if (driven) {
        say("waiting for the update to install and the program to come back");
        // Comes last because it ends the program's first run; its exit status is known only
        // afterwards.
        follow_update(*program, observer, *update_kit, update);
        drive.exit_code = update.first_exit;
    }

    bool all_good = true;
    std::vector<std::string> problems;
    // The one way to record a failure: it clears the verdict and keeps the text together, so
    // neither can be set without the other.
    auto problem = [&](std::string text) {
        all_good = false;
        problems.push_back(std::move(text));
    };
    if (!driven) {
        // An unanswered request is the cause of whatever the drive then saw, so it is told first.
        if (auto stuck = program->unanswered()) problem(fmt::format("the program gave no answer to its {} within {} s", *stuck, kAnswerLimit.count()));
        problem(driven.error().message);
        fmt::print(stderr, "tandrel-demo: the program's last lines:\n{}", last_lines(program_log, 30));
    }
    for (auto& p : update.problems) problem(std::move(p));

    const auto& file = drive.kept_file;
    std::error_code size_error;
    // After a failed drive the checks are not run and hold the failure "no file" instead, so the
    // report can print its lines without asking each time whether there was a file.
    const auto size = driven ? std::filesystem::file_size(file, size_error) : 0;
    auto probe = driven ? probe_file(file) : Result<Probe>(fail("no file"));
    auto decoded = driven ? decode_file(file) : Result<void>(fail("no file"));
    auto local_sha = driven ? sha256_of_file(file) : Result<std::string>(fail("no file"));

    // Looked up even after a failed drive, as long as a meeting id was seen, so that the report
    // can tell how far the upload came.
    const auto record = drive.meeting_id.empty() ? std::nullopt : service->recording(drive.meeting_id);
    std::string parts_line = "the service never saw the recording";
    std::string checksum_service = "nothing assembled";
    if (record) {
        // Without a count from the recording both numbers are zero, and the line may read "0 parts
        // and 0 tails while recording; 3 parts in all".
        const auto during = drive.while_recording.value_or(ServiceCounts{});
        parts_line = fmt::format("{} and {} while recording; {} in all", counted(during.parts, "part"),
                                 counted(during.tails, "tail"), counted(record->parts.size(), "part"));
        if (record->finalized) {
            checksum_service = record->sha256;
            // A local checksum that could not be computed counts as a difference too, as equality
            // has not been shown.
            if (!local_sha || *local_sha != record->sha256) problem("the checksums differ");
        } else {
            problem("the service did not assemble the recording");
        }
    } else if (driven) {
        problem("the service never saw the recording");
    }
    const std::string notice = observer.last_notice().value_or("none");
    std::string upload_line = notice == "saved" && record && record->finalized
                                  ? fmt::format("finalized as meeting {}", drive.meeting_id)
                                  : fmt::format("the prompt told \"{}\"", notice);
    // On the desktop shell a missing notice is expected, so the service's finished record is
    // enough. In the other cases only the notice "saved" passes: "none" or another text is a
    // problem.
    if (options.gui && record && record->finalized && !observer.last_notice()) {
        upload_line = fmt::format("finalized as meeting {}", drive.meeting_id);
    } else if (notice != "saved") problem(fmt::format("the upload ended with the notice {}", notice));
    for (const auto& v : service->violations()) problem(fmt::format("protocol violation: {}", v));
    if (driven && !probe) problem(probe.error().message);
    if (driven && !decoded) problem(decoded.error().message);
    if (size_error) problem(fmt::format("could not read the size of {}: {}", file.string(), size_error.message()));

    const auto lines = observer.final_lines();
    // With events lost, the transcript and the states may have gaps, so the run cannot pass.
    if (observer.missed() > 0) problem(fmt::format("{} of the program's events were gone before they were read", observer.missed()));
    if (driven && lines.empty()) problem("the main window was sent no transcript line");
    if (driven && (!record || !record->speech_report)) problem("the service got no speech report");
    std::optional<NamesCheck> names;
    if (meeting && driven) {
        // The report is written out as text and parsed again to give check_names an
        // nlohmann::json; without a report it gets null.
        names = check_names(*meeting, lines, observer.names_states(),
                            record && record->speech_report ? nlohmann::json::parse(record->speech_report->dump()) : nlohmann::json(nullptr));
        for (const auto& p : names->problems) problem(p);
    }

    std::optional<std::filesystem::path> kept;
    // The data folder disappears when this function returns, so whatever should remain is copied
    // out now.
    if (options.keep && driven) {
        if (auto copied = keep_file(file, *options.keep, drive.capture_id + ".webm")) {
            kept = *copied;
        } else {
            problem(copied.error().message);
        }
        if (auto copied = keep_file(program_log, *options.keep, "tandrel.log"); !copied) problem(copied.error().message);
        // By reference, because each path is replaced by that of its copy: the report would
        // otherwise name files that are about to be removed.
        for (auto& picture : drive.pictures) {
            if (auto copied = keep_file(picture, *options.keep, picture.filename().string())) {
                picture = *copied;
            } else {
                problem(copied.error().message);
            }
        }
    }

    fmt::print("\nTandrel demo: the program recorded {} as {} for {:.2f} s\n", call.description,
               video ? "video" : "audio", drive.recorded_seconds);
    fmt::print("  service    local service at {} (fresh store, signed-in test session in the keychain)\n",
               service->base_url());
    fmt::print("  program    {} --drive, {} shell; exit {}\n", program_path.string(), options.gui ? "desktop" : "headless",
               drive.exit_code ? std::to_string(*drive.exit_code) : std::string{"none"});
    const auto trays = observer.tray_views();
    // The label stands on the first row only; later rows get blanks of the same width, so the
    // values stay in one column. The lists below do the same.
    for (std::size_t i = 0; i < trays.size(); ++i) fmt::print("  {}  {}\n", i == 0 ? "tray     " : "         ", trays[i]);
    const auto prompts = observer.prompt_views();
    for (std::size_t i = 0; i < prompts.size(); ++i) fmt::print("  {}  {}\n", i == 0 ? "prompt   " : "         ", prompts[i]);
    if (!drive.pressed_on_page.empty()) fmt::print("  record     pressed \"{}\" in the prompt's web view\n", drive.pressed_on_page);
    fmt::print("  file       {} bytes, {:.2f} s{}\n", size_error || !driven ? std::string{"?"} : thousands(size),
               probe ? probe->duration_seconds : 0.0, kept ? fmt::format(", kept as {}", kept->string()) : "");
    fmt::print("  streams    {}\n", probe ? describe_streams(probe->streams) : probe.error().message);
    fmt::print("  upload     {}\n", parts_line);
    fmt::print("             {}\n", upload_line);
    if (record) fmt::print("             {} to the live-audio worker\n", counted(record->audio_chunks.size(), "audio chunk"));
    fmt::print("  decode     {}\n", decoded ? "ffmpeg decodes the file without error" : decoded.error().message);
    fmt::print("  sha-256    local   {}\n", local_sha ? *local_sha : local_sha.error().message);
    // The verdict is printed only when there are two checksums to compare; otherwise the line ends
    // after the service's text.
    fmt::print("             service {}{}\n", checksum_service,
               local_sha && record && record->finalized ? (*local_sha == checksum_service ? "  equal" : "  DIFFERENT") : "");
    std::string statuses;
    for (const auto& s : observer.transcript_statuses()) statuses += (statuses.empty() ? "" : ", then ") + s;
    fmt::print("  transcript {} final lines{}\n", lines.size(), statuses.empty() ? "" : " (" + statuses + ")");
    // The column is as wide as the longest name and at least 4: with "Ana" and "Marta" it becomes
    // 5. A line without a name falls back to its speaker, here and in the printing below.
    std::size_t label = 4;
    for (const auto& line : lines) label = std::max(label, line.name.value_or(line.speaker).size());
    for (const auto& line : lines) {
        fmt::print("             {}-{} {:<{}} {}\n", clock_time(line.start_ms), clock_time(line.end_ms),
                   line.name.value_or(line.speaker), label, line.text);
    }
    if (record && record->speech_report) fmt::print("  speech     {}\n", record->speech_report->dump());
    if (meeting) {
        std::string tiles;
        for (const auto& turn : meeting->turns) tiles += fmt::format("{}{}{}", tiles.empty() ? "" : ", ", turn.name, turn.self ? " (own tile)" : "");
        std::string states;
        for (const auto& state : observer.names_states()) states += (states.empty() ? "" : ", then ") + state;
        fmt::print("  meeting    \"{}\" in {}: {}\n", kMeetTitle, kBrowserApp, tiles);
        fmt::print("  names      {}; {}{}\n", states.empty() ? "never told" : states, counted(drive.accessibility_prompts, "accessibility prompt"),
                   names ? fmt::format("; {} of {} lines of the other side named", names->named_lines, names->them_lines) : "");
    }
    const auto update_lines = update_report(*update_kit, update);
    for (std::size_t i = 0; i < update_lines.size(); ++i) fmt::print("  {}  {}\n", i == 0 ? "update   " : "         ", update_lines[i]);
    for (std::size_t i = 0; i < drive.pictures.size(); ++i) {
        fmt::print("  {}  {}\n", i == 0 ? "pictures " : "         ", drive.pictures[i].string());
    }
    // The desktop shell takes four: the prompt, the main window, the tray menu and the nub. The
    // check must stand before the loop that prints the problems, or its text would be missing from
    // the report.
    if (options.gui && drive.pictures.size() < 4) problem("not every picture was taken");
    for (const auto& p : problems) fmt::print("  problem    {}\n", p);
    fmt::print("{}\n", all_good ? "OK" : "FAILED");
    std::fflush(stdout);
    return all_good ? 0 : 1;
}

}  // namespace tandrel::demo
