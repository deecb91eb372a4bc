#pragma once

#include <memory>
#include <optional>

namespace tandrel::shell {

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

// An event of the application's run, handed to the run-event hook on the main thread.
class RunEvent {
public:
    static RunEvent ready();
    static RunEvent reopen(bool has_visible_windows);
    // `code` is absent when the system asks (quit from the system, SIGINT, SIGTERM).
    static RunEvent exit_requested(std::optional<int> code);
    static RunEvent exit(int code);

    RunEventKind kind() const { return kind_; }
    bool has_visible_windows() const { return has_visible_windows_; }   // Reopen
    std::optional<int> code() const { return code_; }                   // ExitRequested, Exit

    // ExitRequested only: the program keeps running.
    void prevent_exit() const;
    bool exit_prevented() const;

private:
    explicit RunEvent(RunEventKind kind);
    RunEventKind kind_;
    bool has_visible_windows_ = false;
    std::optional<int> code_;
    std::shared_ptr<bool> prevented_;
};

}  // namespace tandrel::shell
