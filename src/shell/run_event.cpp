/*
 * Builds run and window events through one factory per kind, each filling in just the data that
 * its kind carries. An event can be vetoed through a flag held by shared pointer: copies of an
 * event share it, so a hook that gets a copy can still tell the sender to stop the exit or the
 * close.
 */
#include "shell/run_event.hpp"
#include "shell/window.hpp"

namespace tandrel::shell {

RunEvent::RunEvent(RunEventKind kind) : kind_(kind), prevented_(std::make_shared<bool>(false)) {}

RunEvent RunEvent::ready() { return RunEvent(RunEventKind::Ready); }

RunEvent RunEvent::reopen(bool has_visible_windows) {
    RunEvent event(RunEventKind::Reopen);
    event.has_visible_windows_ = has_visible_windows;
    return event;
}

RunEvent RunEvent::exit_requested(std::optional<int> code) {
    RunEvent event(RunEventKind::ExitRequested);
    event.code_ = code;
    return event;
}

RunEvent RunEvent::exit(int code) {
    RunEvent event(RunEventKind::Exit);
    event.code_ = code;
    return event;
}

// Can be const because it changes the shared flag and not the event itself. On another kind of
// event it does nothing.
void RunEvent::prevent_exit() const {
    if (kind_ == RunEventKind::ExitRequested) *prevented_ = true;
}

bool RunEvent::exit_prevented() const { return *prevented_; }

// Each new event gets a fresh flag, so preventing one close request does not carry over to the
// next.
WindowEvent::WindowEvent(WindowEventKind kind) : kind_(kind), prevented_(std::make_shared<bool>(false)) {}

WindowEvent WindowEvent::close_requested() { return WindowEvent(WindowEventKind::CloseRequested); }

WindowEvent WindowEvent::focused(bool focused) {
    WindowEvent event(WindowEventKind::Focused);
    event.focused_ = focused;
    return event;
}

WindowEvent WindowEvent::moved(PhysicalPosition position) {
    WindowEvent event(WindowEventKind::Moved);
    event.position_ = position;
    return event;
}

WindowEvent WindowEvent::resized(PhysicalSize size) {
    WindowEvent event(WindowEventKind::Resized);
    event.size_ = size;
    return event;
}

WindowEvent WindowEvent::destroyed() { return WindowEvent(WindowEventKind::Destroyed); }

WindowEvent WindowEvent::scale_factor_changed(double scale) {
    WindowEvent event(WindowEventKind::ScaleFactorChanged);
    event.scale_ = scale;
    return event;
}

void WindowEvent::prevent_close() const {
    if (kind_ == WindowEventKind::CloseRequested) *prevented_ = true;
}

bool WindowEvent::close_prevented() const { return *prevented_; }

}  // namespace tandrel::shell
