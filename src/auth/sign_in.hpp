#pragma once

// The browser sign-in: the system browser opens the web application's sign-in page with a fresh add-on
// session id, and the service is asked every 2 s, for at most 300 s, whether that add-on session has been
// completed; its tokens are then stored, the desktop is told (tray, main window, an upload pass), and
// every later request uses them. And the sign-out, a page command of the main window.
//
// The add-on session id and the tokens are secrets of the sign-in: no diagnostic line carries them (an
// error that quotes the sign-in page's address is written with the id blotted out).

#include "auth/api_client.hpp"
#include "auth/tokens.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::auth::sign_in {

inline constexpr std::chrono::seconds POLL_INTERVAL{2};
inline constexpr std::chrono::seconds SIGN_IN_DEADLINE{300};

// True while a browser sign-in is in flight; updates do not install meanwhile. Set only by `sign_in`,
// cleared by the sign-in task however it ends (a release store).
extern std::atomic<bool> SIGN_IN_RUNNING;

// What the sign-in and the sign-out ask of the desktop interface, which lies above this folder and
// registers its implementation as managed state under this type.
class SessionDesktop {
public:
    virtual ~SessionDesktop() = default;
    // After a sign-in: the tray's idle view.
    virtual Result<void> show_signed_in() = 0;
    // After a sign-in: the tokens into the main window's page, which goes back to the web application.
    virtual Result<void> reload_signed_in() = 0;
    // After a sign-in: one upload pass at once, not waited for.
    virtual void run_upload_pass() = 0;
    // At sign-out: the tray's signed-out view, only from the idle view or a detected call's.
    virtual Result<void> show_signed_out() = 0;
};

// Clears SIGN_IN_RUNNING when it goes, also when the task holding it is dropped before it ran.
class RunningFlag {
public:
    explicit RunningFlag(std::atomic<bool>& flag) : flag_(&flag) {}
    RunningFlag(RunningFlag&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    RunningFlag& operator=(RunningFlag&&) = delete;
    ~RunningFlag() {
        if (flag_) flag_->store(false, std::memory_order_release);
    }

private:
    std::atomic<bool>* flag_;
};

// DEFAULT_WEBAPP_URL + "/signin?addon=true&addon_session=" + id; never the TANDREL_WEBAPP_URL override.
std::string sign_in_page_address(std::string_view addon_session_id);
// The API base address + "/auth/addon-session/" + id.
std::string poll_address(std::string_view base_url, std::string_view addon_session_id);

// Starts a sign-in unless one runs (one compare-and-exchange on SIGN_IN_RUNNING); returns at once.
void sign_in(const shell::AppHandle& app);

// The sign-in task; spawned only by `sign_in`.
runtime::Task<void> start(shell::AppHandle app, RunningFlag running);

// One poll: the tokens when the service hands them over under the envelope's "data"; none for no answer,
// 404, or any answer that is not a successful envelope of tokens.
runtime::Task<std::optional<tokens::Tokens>> poll(const api::ApiClient& api, std::string addon_session_id);

// The page command "desktop_sign_out": clears the stored session and tells the tray. Main thread.
void desktop_sign_out(const shell::AppHandle& app);

}  // namespace tandrel::auth::sign_in
