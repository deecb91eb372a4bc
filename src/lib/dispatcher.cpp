/*
 * Routes a page command by its name to the recorder, transcript, speaker or window code and sees
 * that its resolver is settled. Synchronous commands go through answer(), which runs a lambda that
 * reads the arguments and then acts; starting a recording moves the call into a coroutine instead.
 * Session, nub and prompt commands are passed on whole, return value included. The prompt handler
 * comes last and gets whatever name matched nothing before it, so its result decides whether an
 * unknown name counts as handled.
 */
#include "lib/dispatcher.hpp"

#include "live_transcript/bridge.hpp"
#include "recorder/bridge.hpp"
#include "recorder/kind.hpp"
#include "recorder/playback.hpp"
#include "speakers/allow.hpp"
#include "ui/nub.hpp"
#include "ui/prompt_commands.hpp"
#include "ui/session_desktop.hpp"

#include <string_view>

namespace tandrel::lib {

namespace {

// A missing argument keeps required_arg's own error. The type check has to come before
// get<std::string>(), which throws on any other JSON type.
Result<std::string> text_arg(const shell::PageCall& call, std::string_view key) {
    auto value = shell::required_arg(call, key);
    if (!value) return std::move(value).error();
    if (!value->is_string()) return shell::invalid_arg(call, key, "expected a string");
    return value->get<std::string>();
}

// `read` turns the JSON into a T. Its error message becomes the reason inside the shell's wording,
// so a reader need not know the command or the key.
template <typename T>
Result<T> fixed_arg(const shell::PageCall& call, std::string_view key, Result<T> (*read)(const nlohmann::json&)) {
    auto value = shell::required_arg(call, key);
    if (!value) return std::move(value).error();
    auto read_value = read(*value);
    if (!read_value) return shell::invalid_arg(call, key, read_value.error().message);
    return std::move(*read_value);
}

// The arguments are read before anything runs; the first that cannot be read rejects the call.
template <typename Run>
bool answer(shell::PageCall& call, Run&& run) {
    // run() has finished before answer() returns, which is why the lambdas below may capture by
    // reference.
    Result<nlohmann::ordered_json> done = run();
    if (!done) {
        call.resolver.reject(done.error().message);
    } else {
        call.resolver.resolve(std::move(*done));
    }
    // True means the command was handled, and that includes a rejected call.
    return true;
}

// Its own task: the page's promise settles once the start has been decided, which may take as long as
// the permission requests do; the dispatcher has already returned.
runtime::Task<void> start_recording_call(shell::AppHandle app, shell::PageCall call) {
    // app and call are taken by value, so they live in the coroutine's frame across the co_await;
    // references would outlast the dispatcher's own arguments.
    auto source = fixed_arg(call, "source", &recorder::kind::read_manual_source);
    if (!source) {
        call.resolver.reject(source.error().message);
        co_return;
    }
    recorder::bridge::StartAnswer started = co_await recorder::bridge::desktop_start_recording(app, *source);
    // Whatever the outcome says, it resolves the promise; only an unreadable source rejects it
    // here.
    call.resolver.resolve(recorder::bridge::to_json(started));
}

}  // namespace

bool invoke_handler(const shell::AppHandle& app, shell::PageCall& call) {
    const std::string_view command = call.command;
    if (command == "desktop_start_recording") {
        // The call is moved away here and `command` is a view of its text, so neither may be used
        // after this statement.
        app.runtime().spawn_detached(start_recording_call(app, std::move(call)));
        return true;
    }
    if (command == "desktop_recording") {
        return answer(call, [&]() -> Result<nlohmann::ordered_json> { return recorder::bridge::desktop_recording(app); });
    }
    if (command == "desktop_control_recording") {
        return answer(call, [&]() -> Result<nlohmann::ordered_json> {
            auto capture_id = text_arg(call, "captureId");
            // Each early return leaves the lambda before the control call, so a bad action stops
            // nothing and starts nothing.
            if (!capture_id) return std::move(capture_id).error();
            auto action = fixed_arg(call, "action", &recorder::bridge::read_capture_action);
            if (!action) return std::move(action).error();
            return nlohmann::ordered_json(recorder::bridge::desktop_control_recording(app, *capture_id, *action));
        });
    }
    if (command == "desktop_playback") {
        return answer(call, [&]() -> Result<nlohmann::ordered_json> { return recorder::playback::desktop_playback(app); });
    }
    if (command == "desktop_sign_out") return ui::handle_session_command(app, call);
    if (command == "desktop_live_transcript") {
        return answer(call, [&]() -> Result<nlohmann::ordered_json> {
            return live_transcript::bridge::desktop_live_transcript(app);
        });
    }
    if (command == "desktop_allow_speaker_names") {
        return answer(call, [&]() -> Result<nlohmann::ordered_json> {
            speakers::desktop_allow_speaker_names(app);
            // There is nothing to report, so the page's promise resolves with null.
            return nlohmann::ordered_json(nullptr);
        });
    }
    if (command == "nub_open") return ui::nub::handle_nub_command(app, call);
    // The prompt's six: prompt_record, prompt_dismiss, prompt_silence, prompt_keep_recording, prompt_allow,
    // and prompt_current_view, which a page that loaded late asks.
    return ui::handle_prompt_command(app, call);
}

}  // namespace tandrel::lib
