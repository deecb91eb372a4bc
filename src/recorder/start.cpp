#include "recorder/start.hpp"

#include "auth/tokens.hpp"
#include "common/json_reader.hpp"
#include "detection/apps.hpp"
#include "permissions/platform.hpp"
#include "recorder/power.hpp"
#include "diagnostics/diagnostics.hpp"
#include "recorder/recording_flag.hpp"
#include "recorder/session.hpp"
#include "runtime/channel.hpp"
#include "upload/runner.hpp"

#include <utility>

namespace tandrel::recorder {

namespace {

using permissions::Permission;
using permissions::PermissionState;
namespace plan_answer = permissions::plan_answer;

// Ready or Downgraded are taken; Denied or Ask mean their permission is missing.
Settled decided_without_asking(const records::CaptureTarget& target) {
    auto plan = permissions::plan(target, permissions::platform::current());
    if (auto* denied = std::get_if<plan_answer::Denied>(&plan)) return denied->permission;
    if (auto* ask = std::get_if<plan_answer::Ask>(&plan)) return ask->permission;
    return plan;
}

// A request answered within the limit: the next round reads the states afresh.
runtime::Task<bool> answered_in_time(Permission permission) {
    auto request = permissions::platform::request(permission);
    auto answered = co_await runtime::timeout(std::chrono::duration_cast<runtime::Duration>(kPermissionAnswerLimit),
                                              std::move(request));
    co_return answered.has_value();
}

}  // namespace

std::uint8_t code_of(const StartOutcome& outcome) {
    if (auto* missing = std::get_if<start_outcome::Missing>(&outcome)) {
        return static_cast<std::uint8_t>(missing->permission);
    }
    return static_cast<std::uint8_t>(2 + outcome.index());
}

runtime::Task<Settled> settle(records::CaptureTarget target) {
    for (int round = 0; round < kPermissionRounds; ++round) {
        auto plan = permissions::plan(target, permissions::platform::current());
        if (std::holds_alternative<plan_answer::Ready>(plan) || std::holds_alternative<plan_answer::Downgraded>(plan)) {
            co_return Settled{std::move(plan)};
        }
        if (auto* denied = std::get_if<plan_answer::Denied>(&plan)) co_return Settled{denied->permission};
        const Permission asked = std::get<plan_answer::Ask>(plan).permission;
        if (asked == Permission::Screen) {
            // The system answers a screen request later, if ever, and only after a restart of the program.
            (void)co_await permissions::platform::request(asked);
            co_return Settled{asked};
        }
        const bool in_time = co_await answered_in_time(asked);
        if (!in_time) co_return Settled{asked};
    }
    co_return decided_without_asking(target);
}

void message(const shell::AppHandle& app, Notice notice) {
    prompt_view::Message view{notice, offered_permission(notice)};
    if (auto shown = desktop_of(app)->show_prompt(view); !shown) {
        diagnostics::write("could not show the message: {}", shown.error().message);
    }
}

runtime::Task<StartOutcome> start_recording(shell::AppHandle app, std::string app_id, records::RecordingKind recording_kind) {
    // 1. The application.
    if (!kind::is_pseudo_app_id(app_id) && detection::apps::call_app_by_id(app_id) == nullptr) {
        diagnostics::write("ignored a record request for {}", app_id);
        co_return start_outcome::Refused{};
    }
    // 2. A signed-in user.
    auto tokens = app.try_state<auth::tokens::TokenStore>();
    if (!tokens || !tokens->load()) co_return start_outcome::Refused{};
    // 3. The recording flag.
    auto flag = RecordingFlagGuard::claim(shared_recording_flag(app));
    if (!flag) co_return start_outcome::Busy{};
    // 4. and 5. The target and its permissions.
    records::CaptureTarget requested = kind::capture_target(app_id, recording_kind);
    Settled settled = co_await settle(std::move(requested));
    if (auto* missing = std::get_if<Permission>(&settled)) {
        // 6. The flag goes back with the guard.
        const Permission permission = *missing;
        flag->release();
        co_return start_outcome::Missing{permission};
    }
    auto& plan = std::get<permissions::Plan>(settled);
    const bool downgraded = std::holds_alternative<plan_answer::Downgraded>(plan);
    records::CaptureTarget target = downgraded ? std::get<plan_answer::Downgraded>(plan).target
                                               : std::get<plan_answer::Ready>(plan).target;
    if (downgraded) recording_kind = records::RecordingKind::Audio;

    // 7. Registration; pages see the recording from here, at 0 ms.
    auto channel = runtime::unbounded_channel<Command>();
    auto& state = app.state<RecorderState>();
    std::string capture_id = state.begin(channel.first, app_id);
    if (auto status = state.status()) publish(app, CaptureTick{*status, Levels{}});

    // 8. The session.
    Session session{
        .app = app,
        .app_id = app_id,
        .kind = recording_kind,
        .target = std::move(target),
        .capture_id = std::move(capture_id),
        .registration = Registration(app, std::move(channel.first)),
        .flag = std::move(*flag),
        .commands = std::move(channel.second),
    };
    app.runtime().spawn_detached(session_task(std::move(session)));

    // 9. The downgrade's notice offers the screen permission.
    if (downgraded) message(app, Notice::AudioOnly);
    co_return start_outcome::Started{};
}

runtime::Task<void> record_requested_task(shell::AppHandle app, std::string app_id, records::RecordingKind recording_kind) {
    StartOutcome outcome = co_await start_recording(app, std::move(app_id), recording_kind);
    if (auto* missing = std::get_if<start_outcome::Missing>(&outcome)) {
        switch (missing->permission) {
            case Permission::Microphone: message(app, Notice::NeedsMicrophone); break;
            case Permission::Screen: message(app, Notice::NeedsScreen); break;
            case Permission::SystemAudio: message(app, Notice::NeedsSystemAudio); break;
        }
    }
}

void on_record_requested(const shell::AppHandle& app, const nlohmann::ordered_json& payload) {
    auto read = [&]() -> Result<std::pair<std::string, records::RecordingKind>> {
        auto object = json::ObjectReader::of(payload, "the record request");
        if (!object) return std::move(object).error();
        auto app_id = object->get<std::string>("appId");
        if (!app_id) return std::move(app_id).error();
        const auto* kind_value = object->find("kind");
        if (kind_value == nullptr) return fail("missing key \"kind\"");
        auto recording_kind = kind::read_recording_kind(nlohmann::json::parse(kind_value->dump()));
        if (!recording_kind) return std::move(recording_kind).error().context("\"kind\"");
        return std::pair{std::move(*app_id), *recording_kind};
    };
    auto request = read();
    if (!request) {
        diagnostics::write("bad record request: {}", request.error().message);
        return;
    }
    app.runtime().spawn_detached(record_requested_task(app, std::move(request->first), request->second));
}

void on_keep_recording_requested(const shell::AppHandle& app) {
    if (auto state = app.try_state<RecorderState>()) (void)state->send(command::KeepRecording{});
}

void install(const shell::AppHandle& app) {
    (void)app.manage(std::make_shared<RecorderState>());
    (void)shared_recording_flag(app);
    (void)app.manage(std::make_shared<upload::runner::TraySettling>(upload::runner::TraySettling{settle_tray}));
    app.listen(kRecordRequestedEvent, [app](const shell::Event& event) { on_record_requested(app, event.payload); });
    app.listen(kKeepRecordingRequestedEvent, [app](const shell::Event&) { on_keep_recording_requested(app); });
    install_power_observers(app);
}

}  // namespace tandrel::recorder
