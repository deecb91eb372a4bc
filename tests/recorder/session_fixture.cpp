/*
 * Assembles the program that the session tests drive and moves it through virtual time. The
 * constructor makes the clock first, because the service, the host, the runtime and the poller
 * share it, then sets the call's scene and starts the application. From there step moves the time,
 * and advance and advance_until are built on it; the remaining methods put requests in or read
 * what the window, the state and the folders hold.
 */
#include "session_fixture.hpp"

#include "common/uuid.hpp"
#include "detection/system.hpp"
#include "live_transcript/bridge.hpp"
#include "platform/sim/scenario.hpp"
#include "recorder/playback.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/start.hpp"
#include "upload/active.hpp"
#include "upload/pass_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tandrel::recorder::testing {

namespace sim = platform::sim;
using namespace std::chrono_literals;

std::size_t count_lines(const diagnostics::Capture& capture, std::string_view needle) {
    std::size_t found = 0;
    for (const auto& line : capture.lines()) {
        if (line.find(needle) != std::string::npos) ++found;
    }
    return found;
}

SessionFixture::SessionFixture(runtime::Duration shutdown_limit) {
    using namespace std::chrono;
    clock = runtime::VirtualClock::create(sys_days{2024y / March / 4} + 9h);
    local_service::ServiceOptions options;
    options.clock = clock;
    service = std::make_unique<local_service::LocalService>(options);
    auto tokens = service->create_session();
    EXPECT_TRUE(store->save({tokens.access_token, tokens.refresh_token}));

    host.emplace(clock);
    sim::Scenario call;
    // The whole scene is due at time zero, so apply_due puts it in place before the application is
    // built, with no step of the clock.
    call.at(0s)
        .add_device({.uid = "Speakers", .name = "MacBook Speakers", .input_streams = {sim::float_stereo_format(48'000, 1)}, .output = true})
        .add_device({.uid = "BuiltInMic", .name = "MacBook Microphone", .input_streams = {sim::float_stereo_format(48'000, 1)}})
        .set_default_output("Speakers")
        .set_default_input("BuiltInMic")
        .spawn({.pid = kZoomPid, .bundle_id = kZoom})
        .open_window({.window_id = kZoomWindow, .owner_pid = kZoomPid, .title = "Zoom Meeting", .x = 100, .y = 80,
                      .width = 240, .height = 160})
        .start_input(kZoomPid);
    (*host)->play(call);
    (*host)->apply_due();
    (*host)->set_screen({.granted = true});
    (*host)->set_microphone({.status = 3});
    (*host)->set_system_audio({.preflight = 0});
    (*host)->media().set_voice(kZoomPid, sim::Voice::tone(440));
    (*host)->media().set_device_voice("BuiltInMic", sim::Voice::tone(660));

    rt = std::make_shared<runtime::Runtime>(clock, runtime::RuntimeOptions{2, 2});
    shell::headless::Options shell_options;
    shell_options.data_home = dir / "data";
    auto headless = std::make_unique<shell::headless::HeadlessBackend>(std::move(shell_options));
    // The builder takes the ownership below, so the plain pointer is kept first; the fixture and
    // the tests reach the backend through it.
    backend = headless.get();
    shell::Context context;
    context.package = {"Tandrel", "0.4.1", "com.tandrel.desktop", "tandrel-desktop"};
    auto api = std::make_shared<auth::api::ApiClient>(service->base_url(), store);
    auto setup = [this, api](const shell::AppHandle& app) -> Result<void> {
        app.manage(api);
        app.manage(std::static_pointer_cast<auth::tokens::TokenStore>(store));
        app.manage(std::make_shared<upload::active::ActiveUploads>());
        app.manage(std::make_shared<upload::runner::PassGate>());
        app.manage(std::make_shared<live_transcript::bridge::LiveTranscripts>());
        install_desktop(app, desktop);
        playback::install(app);
        install(app);
        shell::WindowOptions main;
        main.label = "main";
        main.page = shell::RemotePage{"https://app.tandrel.cloud/app"};
        auto window = app.create_window(main);
        if (!window) return window.error();
        return ok();
    };
    shell::Builder builder;
    builder.args({"tandrel"}).runtime(rt).setup(setup).shutdown_limit(shutdown_limit);
    auto built = builder.build(std::move(context), std::move(headless));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    app_.emplace(std::move(*built));
    EXPECT_TRUE(app_->start({}).has_value());
    backend->pump();

    // Detection as the prompt's install starts it: who holds the microphone, once a second.
    runtime::ClockScope scope{clock};
    // Polling follows the virtual clock, so mic_free and mic_taken can take up to a second of
    // stepped time to be noticed.
    poller.emplace(detection::poller::spawn_with(1s, detection::system::list_input_processes, {}, clock));
    desktop->set_microphone_source([this](std::string_view app_id) { return poller->is_active(app_id); });
}

// The poller stops before the runtime does, and the last pump runs main-thread work still waiting;
// the members are destroyed only after this body, so the backend is still there.
SessionFixture::~SessionFixture() {
    if (poller) poller->shutdown();
    rt->shutdown();
    backend->pump();
}

// One idle look could fall between two exchanges of the same piece of work, so four looks in a
// row, 300 microseconds apart, must all find the service idle.
bool SessionFixture::quiet() const {
    for (int look = 0; look < 3; ++look) {
        if (service->busy_exchanges() != 0) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return service->busy_exchanges() == 0;
}

void SessionFixture::step(std::chrono::nanoseconds by) {
    // Measured on the real clock, since virtual time stands still during the wait. After 20 s the
    // step goes on even with an exchange open, so a stuck one cannot hold the test for ever.
    const auto real_limit = std::chrono::steady_clock::now() + 20s;
    while (!quiet() && std::chrono::steady_clock::now() < real_limit) {
    }
    // The clock moves first, so that media due by the new time is delivered and the main-thread
    // work it causes can run in this same step.
    clock->advance(by);
    (*host)->media().pump();
    backend->pump();
}

void SessionFixture::advance(std::chrono::nanoseconds span) {
    // Whole steps only: a span of 25 ms moves 30 ms.
    for (std::chrono::nanoseconds moved{0}; moved < span; moved += 10ms) step();
}

// done is checked before each step and once more after the last, so a condition met by the final
// step still counts. The pump lets waiting main-thread work satisfy it without moving time.
bool SessionFixture::advance_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    for (std::chrono::nanoseconds moved{0}; moved < limit; moved += 10ms) {
        backend->pump();
        if (done()) return true;
        step();
    }
    return done();
}

void SessionFixture::request_recording(const std::string& app_id, const std::string& kind) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["appId"] = app_id;
    payload["kind"] = kind;
    ASSERT_TRUE(app().emit(kRecordRequestedEvent, payload));
}

std::vector<nlohmann::ordered_json> SessionFixture::page_events(const std::string& event) const {
    std::vector<nlohmann::ordered_json> out;
    auto window = std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(app().window("main"));
    if (!window) return out;
    for (auto& delivered : window->events()) {
        if (delivered.event == event) out.push_back(delivered.payload);
    }
    return out;
}

// Registered counts as live: this stays true after the session has closed its status, until it is
// unregistered.
bool SessionFixture::recording_live() const { return app().state<RecorderState>().has_session(); }

std::filesystem::path SessionFixture::recordings_dir() const { return dir / "data" / "com.tandrel.desktop" / "recordings"; }

std::filesystem::path SessionFixture::playback_dir() const { return dir / "data" / "com.tandrel.desktop" / "playback"; }

std::vector<std::filesystem::path> SessionFixture::recordings_files() const {
    std::vector<std::filesystem::path> out;
    // The error code turns a folder that does not exist yet into an empty list and not an
    // exception, as when a test polls before the first frame.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(recordings_dir(), ignored)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tandrel::recorder::testing
