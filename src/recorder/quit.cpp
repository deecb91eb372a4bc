#include "recorder/quit.hpp"

#include "diagnostics/diagnostics.hpp"
#include "recorder/recorder_state.hpp"
#include "recorder/session.hpp"
#include "runtime/time.hpp"

namespace tandrel::recorder {

namespace {

// A quit that reached a recording ends the program within the quit's own limits counted from here, the
// file's time and then the upload's. The session asks for the exit once its stop is through, but a step of
// the stop may never return: a journal save that a disk stopped answering holds the upload's worker where no
// abort reaches it, and the stop's wait for the aborted upload with it. Asked for here, the exit goes ahead
// all the same, and the shutdown limit bounds the rest.
runtime::Task<void> exit_when_overdue(shell::AppHandle app) {
    co_await runtime::sleep(kFinishingExitLimit + kQuitUploadLimit);
    app.exit(0);
}

bool send_quit(const shell::AppHandle& app) {
    auto state = app.try_state<RecorderState>();
    if (!state || !state->send(command::Stop{StopReason::Quit})) return false;
    app.runtime().spawn_detached(exit_when_overdue(app));
    return true;
}

void answer_held_exit(const shell::AppHandle& app, RecorderState::HeldExit held) {
    switch (held) {
        case RecorderState::HeldExit::None:
            return;
        case RecorderState::HeldExit::Exit:
            app.exit(0);
            return;
        case RecorderState::HeldExit::Ask:
            request_quit(app);
            return;
    }
}

runtime::Task<void> let_go_when_overdue(shell::AppHandle app, std::shared_ptr<RecorderState> state, std::uint64_t hold) {
    co_await runtime::sleep(kFinishingExitLimit);
    answer_held_exit(app, state->expire_held_exit(hold));
}

// An exit that meets a finishing file is held, for at most kFinishingExitLimit.
RecorderState::ExitMeets exit_meets(const shell::AppHandle& app) {
    auto state = app.try_state<RecorderState>();
    if (!state) return RecorderState::ExitMeets::Nothing;
    std::uint64_t hold = 0;
    const auto meets = state->exit_request(&hold);
    if (meets == RecorderState::ExitMeets::Finishing) {
        app.runtime().spawn_detached(let_go_when_overdue(app, std::move(state), hold));
    }
    return meets;
}

// The quit the user asked for can no longer reach the recording (it has ended): the program ends now, or
// once a file still being finished is complete.
void exit_once_file_is_complete(const shell::AppHandle& app) {
    if (exit_meets(app) != RecorderState::ExitMeets::Finishing) app.exit(0);
}

void ask(const shell::AppHandle& app) {
    if (QUIT_DIALOG_OPEN.exchange(true)) return;  // the dialog already shown stays the only one
    shell::MessageDialog dialog;
    dialog.title = app.package().product_name;
    dialog.message = kQuitQuestion;
    dialog.kind = shell::DialogKind::Info;
    dialog.ok_label = kQuitConfirm;
    dialog.cancel_label = kQuitCancel;
    auto shown = app.show_message(std::move(dialog), [app](bool confirmed) { on_quit_answer(app, confirmed); });
    if (!shown) {
        // No dialog is on screen, so none may block the next quit.
        QUIT_DIALOG_OPEN = false;
        diagnostics::write("could not ask whether to quit: {}", shown.error());
    }
}

}  // namespace

void guard_exit(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind() != shell::RunEventKind::ExitRequested || event.code()) return;
    switch (exit_meets(app)) {
        case RecorderState::ExitMeets::Nothing:
            return;
        case RecorderState::ExitMeets::Finishing:
            event.prevent_exit();  // the exit follows once the file is complete
            return;
        case RecorderState::ExitMeets::Recording:
            break;
    }
    event.prevent_exit();
    if (POWER_OFF_PENDING.load()) {
        if (!send_quit(app)) exit_once_file_is_complete(app);
        return;
    }
    request_quit(app);
}

void request_quit(const shell::AppHandle& app) {
    switch (exit_meets(app)) {
        case RecorderState::ExitMeets::Nothing:
            app.exit(0);
            return;
        case RecorderState::ExitMeets::Finishing:
            return;  // held: the exit follows once the file is complete
        case RecorderState::ExitMeets::Recording:
            ask(app);
            return;
    }
}

void on_quit_answer(const shell::AppHandle& app, bool confirmed) {
    QUIT_DIALOG_OPEN = false;
    if (!confirmed) return;
    if (!send_quit(app)) exit_once_file_is_complete(app);  // it ended while the dialog was open
}

FinishingFile::FinishingFile(shell::AppHandle app) : app_(std::move(app)), state_(app_.try_state<RecorderState>()) {
    if (state_) state_->begin_finishing();
}

FinishingFile::~FinishingFile() {
    if (state_) answer_held_exit(app_, state_->end_finishing());
}

}  // namespace tandrel::recorder
