/*
 * Runs the browser sign-in as one detached task and the sign-out as a plain call. sign_in claims
 * SIGN_IN_RUNNING and hands the claim to start as a RunningFlag; start opens the page, polls until
 * tokens arrive or time runs out, and saves them before it turns to the desktop. One random id
 * goes into both the page address and the poll address, which is what ties the browser's session
 * to this task. A desktop that is not registered is skipped.
 */
#include "auth/sign_in.hpp"

#include "auth/envelope.hpp"
#include "common/uuid.hpp"
#include "config/webapp_url.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/time.hpp"

#include <fmt/format.h>

namespace tandrel::auth::sign_in {

std::atomic<bool> SIGN_IN_RUNNING{false};

namespace {

// The error's text with every occurrence of `secret` blotted out.
std::string without(std::string text, std::string_view secret) {
    // An empty secret would be found at every position, and the loop below would never end.
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[hidden]");
    }
    return text;
}

// Only the outermost context of an error chain ("remove the session from the credential store").
std::string outermost(const Error& error) {
    // "remove the session from the credential store: the store is read-only" is cut at the first
    // colon and space, which leaves the inner cause out.
    const auto colon = error.message.find(": ");
    return colon == std::string::npos ? error.message : error.message.substr(0, colon);
}

std::shared_ptr<SessionDesktop> desktop_of(const shell::AppHandle& app) {
    return app.try_state<SessionDesktop>();
}

}  // namespace

std::string sign_in_page_address(std::string_view addon_session_id) {
    return fmt::format("{}/signin?addon=true&addon_session={}", config::DEFAULT_WEBAPP_URL, addon_session_id);
}

std::string poll_address(std::string_view base_url, std::string_view addon_session_id) {
    return fmt::format("{}/auth/addon-session/{}", base_url, addon_session_id);
}

void sign_in(const shell::AppHandle& app) {
    bool expected = false;
    // Of two simultaneous calls, one changes false to true and the other returns here, before it
    // owns a RunningFlag whose destructor would clear the winner's claim.
    if (!SIGN_IN_RUNNING.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    RunningFlag running(SIGN_IN_RUNNING);
    app.runtime().spawn_detached(start(app, std::move(running)));
}

// The id is taken by value so that it lives in the coroutine's own frame across the suspension.
// The client is a reference and must outlive the task; start holds a shared pointer to it while it
// waits.
runtime::Task<std::optional<tokens::Tokens>> poll(const api::ApiClient& api, std::string addon_session_id) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = poll_address(api.base_url(), addon_session_id);
    auto response = co_await api::send(api.http(), std::move(request));
    // A failed send, a 404 and an answer that does not decode all read as "not yet", so one bad
    // answer does not end the sign-in.
    if (!response) co_return std::nullopt;
    if (response->status == 404) co_return std::nullopt;
    auto unwrapped = api::unwrap_envelope<tokens::Tokens>(*response);
    if (!unwrapped) co_return std::nullopt;
    co_return std::move(*unwrapped);
}

runtime::Task<void> start(shell::AppHandle app, RunningFlag running) {
    auto api = app.shared_state<api::ApiClient>();
    const std::string id = Uuid::random_v4().to_string();
    const std::string page = sign_in_page_address(id);

    // A browser that does not open does not end the sign-in; polling still goes on until the
    // deadline.
    if (auto opened = app.open_url(page); !opened) {
        diagnostics::write("could not open the system browser: {}", without(opened.error().message, id));
    }

    const auto clock = app.runtime().clock();
    const auto deadline = clock->now() + SIGN_IN_DEADLINE;
    std::optional<tokens::Tokens> tokens;
    // The deadline is tested before a poll, not during one, so tokens from a poll begun at 299 s
    // are still accepted. With 2 s between polls, at most 150 of them start.
    while (clock->now() < deadline) {
        tokens = co_await poll(*api, id);
        if (tokens) break;
        co_await runtime::sleep(POLL_INTERVAL);
    }

    // When time runs out this value stays in place and is what the last branch reports.
    api::ApiResult<tokens::Tokens> result = api::ApiError::signed_out();
    if (tokens) {
        // A session that cannot be stored counts as a failed sign-in: the tokens are dropped and
        // the desktop is not told.
        if (auto saved = api->token_store().save(*tokens); !saved) {
            result = api::ApiError::network(fmt::format("could not store the session: {}", saved.error().message));
        } else {
            result = std::move(*tokens);
        }
    }

    if (result) {
        if (auto desktop = desktop_of(app)) {
            // A failure here or in the reload is written down, and the following step still runs.
            if (auto shown = desktop->show_signed_in(); !shown) {
                diagnostics::write("could not update the menu: {}", shown.error());
            }
            if (auto reloaded = desktop->reload_signed_in(); !reloaded) {
                diagnostics::write("could not reload the window: {}", reloaded.error());
            }
            desktop->run_upload_pass();
        }
    } else {
        diagnostics::write("sign in did not finish: {}", result.error().text());
    }
    (void)running;  // cleared as the task ends
}

void desktop_sign_out(const shell::AppHandle& app) {
    if (auto store = app.try_state<tokens::TokenStore>()) {
        if (auto cleared = store->clear(); !cleared) {
            diagnostics::write("could not clear the session: {}", outermost(cleared.error()));
        }
    }
    // The tray is told whether or not the store could be cleared.
    if (auto desktop = desktop_of(app)) {
        if (auto shown = desktop->show_signed_out(); !shown) {
            diagnostics::write("could not update the menu: {}", shown.error());
        }
    }
}

}  // namespace tandrel::auth::sign_in
