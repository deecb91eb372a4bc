// The browser sign-in against the local service, on virtual time: the browser opens the built-in sign-in
// page once however often it is asked, the poll goes on through failures, only tokens under the envelope's
// "data" count, the tokens are stored and handed on, the tray is told (without taking a recording's view
// away), and nothing secret reaches a diagnostic. And the sign-out.

#include "desktop_fixture.hpp"

#include "local_service/local_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using local_service::Fault;
using local_service::LocalService;
using local_service::Route;
using testing::DesktopApp;
using testing::DesktopAppOptions;
using testing::ScopedWebappUrl;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kPagePrefix = "https://app.tandrel.cloud/app/signin?addon=true&addon_session=";

class SignIn : public ::testing::Test {
protected:
    // The flag belongs to the whole process, not to one app. If an earlier test left a sign-in
    // running, until_done() would wait on the wrong one, so the test stops here.
    void SetUp() override { ASSERT_FALSE(auth::sign_in::SIGN_IN_RUNNING.load()); }

    // Points the app at the fixture's service, whatever api_base the caller gave, and opens the
    // main window hidden, so that a finished sign-in finds a window to hand the tokens to. The
    // pump runs what the opening queued before the test starts its own work.
    std::unique_ptr<DesktopApp> make(DesktopAppOptions options = {}) {
        options.api_base = service.base_url();
        auto app = std::make_unique<DesktopApp>(options);
        (void)main_window::open(app->handle(), main_window::Reveal::Hidden);
        app->backend->pump();
        return app;
    }

    // True when the service is working on nothing and every request in flight is one it is holding
    // back. With one request in flight and none held, that request is still under way and the
    // answer is false; with one in flight and one held, it is true.
    bool quiet(DesktopApp& app) {
        const std::size_t in_flight = app.http->requests_in_flight();
        if (service.busy_exchanges() != 0) return false;
        return in_flight <= service.held_exchanges();
    }

    bool drive(DesktopApp& app, const std::function<bool()>& done) {
        return app.drive_until(done, std::chrono::milliseconds(500), [&] { return quiet(app); });
    }
    // Waits for the end of the sign-in, not for its success: a timeout or a failed store clears
    // the flag too. Before a sign-in has set the flag the condition already holds, so a test has
    // to start one first.
    bool until_done(DesktopApp& app) {
        return drive(app, [] { return !auth::sign_in::SIGN_IN_RUNNING.load(); });
    }

    // The add-on session id of the page the browser was asked to open.
    std::string session_id(DesktopApp& app) {
        // An ASSERT cannot be used in a function that returns a value, so a failed wait does not
        // stop here; at(0) on the empty list then throws and ends the test.
        EXPECT_TRUE(drive(app, [&] { return !app.opened().empty(); }));
        const auto page = app.opened().at(0);
        EXPECT_THAT(page, StartsWith(std::string(kPagePrefix)));
        return page.substr(kPagePrefix.size());
    }

    // The service is a member while the apps are locals of the test bodies, so it outlives them
    // and any request they still have out.
    LocalService service;
};

TEST_F(SignIn, APollAnswering500ForAMinuteThenTheTokensCompletesAndHandsThemOn) {
    ScopedWebappUrl url(std::nullopt);
    auto app = make();
    diagnostics::Capture capture;
    // Thirty failures and then the real answer make 31 polls. The 60 to 62 seconds checked below
    // fit one poll every two seconds with no such wait before the first: 30 gaps of 2 seconds are
    // 60, while 31 would reach the excluded 62.
    service.script(Route::SignInPoll, Fault::error(500, "BOOM", "try again"), 30);
    const auto started = app->clock->now();
    auth::sign_in::sign_in(app->handle());
    const std::string id = session_id(*app);
    EXPECT_TRUE(Uuid::parse_hyphenated(id));
    service.complete_sign_in(id, {"at_\"quoted\\", "rt_1"});
    ASSERT_TRUE(until_done(*app));

    EXPECT_EQ(service.count(Route::SignInPoll), 31u);
    EXPECT_GE(app->clock->now() - started, std::chrono::seconds(60));
    EXPECT_LT(app->clock->now() - started, std::chrono::seconds(62));
    EXPECT_EQ(app->tokens->load(), (auth::tokens::Tokens{"at_\"quoted\\", "rt_1"}));
    EXPECT_TRUE(app->tray().view().is<TrayView::Idle>());
    auto window = app->main();
    ASSERT_EQ(window->scripts().size(), 1u);
    EXPECT_EQ(window->scripts()[0], auth::sign_in::token_injection_script({"at_\"quoted\\", "rt_1"},
                                                                          *main_window::webapp_origin()));
    EXPECT_TRUE(*window->is_visible());
    EXPECT_TRUE(drive(*app, [&] { return app->settled.load() > 0; }));  // the upload pass ran
    EXPECT_THAT(capture.lines(), IsEmpty());
    for (const auto& request : service.requests()) EXPECT_TRUE(request.bearer.empty()) << request.target;
}

TEST_F(SignIn, TokensOutsideTheEnvelopesDataAreNeverAcceptedAndTheSignInRunsOut) {
    auto app = make();
    diagnostics::Capture capture;
    // The tokens sit beside "success" rather than under "data", so this is a well-formed answer
    // without usable tokens. The -1 in place of a count keeps it in force for the whole run.
    service.script(Route::SignInPoll, Fault::answer(200, R"({"success":true,"accessToken":"a","refreshToken":"r"})"), -1);
    const auto started = app->clock->now();
    auth::sign_in::sign_in(app->handle());
    ASSERT_TRUE(until_done(*app));
    EXPECT_GE(app->clock->now() - started, std::chrono::seconds(300));
    // One poll every two seconds over 300 seconds gives 150, so an answer without tokens neither
    // ends the sign-in early nor changes its pace.
    EXPECT_EQ(service.count(Route::SignInPoll), 150u);
    EXPECT_EQ(app->tokens->load(), std::nullopt);
    EXPECT_TRUE(app->tray().view().is<TrayView::SignedOut>());
    EXPECT_THAT(capture.lines(), ElementsAre("sign in did not finish: signed out"));
}

TEST_F(SignIn, TwoClicksOpenTheBrowserOnceAndTheOverrideDoesNotMoveTheSignInPage) {
    ScopedWebappUrl url("http://localhost:5173/app");
    auto app = make();
    // With the automatic answer off, the sign-in stays open until complete_sign_in(), so the
    // second click meets one that is still running.
    service.set_auto_sign_in(false);
    ASSERT_TRUE(app->backend->click_menu_item("main", "sign_in"));
    ASSERT_TRUE(app->backend->click_menu_item("main", "sign_in"));
    app->backend->pump();
    const std::string id = session_id(*app);
    service.complete_sign_in(id, {"at", "rt"});
    ASSERT_TRUE(until_done(*app));
    EXPECT_EQ(app->opened().size(), 1u);
    EXPECT_EQ(app->tokens->load(), (auth::tokens::Tokens{"at", "rt"}));
    // The hidden window on the development origin gets the tokens and comes home.
    EXPECT_EQ(app->main()->scripts().size(), 1u);
    EXPECT_EQ(*app->main()->url(), "http://localhost:5173/app");
}

TEST_F(SignIn, AFailedStoreEndsTheSignInWithItsCauseAndNothingElse) {
    auto app = make();
    app->tokens->fail_saves(true);
    diagnostics::Capture capture;
    service.set_auto_sign_in(true);
    auth::sign_in::sign_in(app->handle());
    ASSERT_TRUE(until_done(*app));
    // The line carries the whole chain of causes, from the outermost message to the store's own,
    // unlike the line a failed sign-out writes.
    EXPECT_THAT(capture.lines(), ElementsAre("sign in did not finish: network error: could not store the session: "
                                             "write the session to the credential store: the store is read-only"));
    EXPECT_TRUE(app->tray().view().is<TrayView::SignedOut>());
    // The window gets the tokens only once they are stored; with the store refusing, no script
    // runs.
    EXPECT_THAT(app->main()->scripts(), IsEmpty());
}

TEST_F(SignIn, ACompletedSignInKeepsARecordingsViewAndSettlesAnyOtherToIdle) {
    const std::vector<std::pair<TrayView, std::string>> cases = {
        {TrayView::Recording{"Zoom call", {}}, "recording"},
        {TrayView::Finishing{}, "finishing"},
        {TrayView::Call{"Zoom", "us.zoom.xos"}, "idle"},
        {TrayView::SignedOut{}, "idle"},
    };
    service.set_auto_sign_in(true);
    // Each case has its own app, but all share the service and the running flag, so until_done()
    // must have seen the flag drop before the next sign-in starts.
    for (const auto& [view, expected] : cases) {
        auto app = make(DesktopAppOptions{.first_view = view});
        auth::sign_in::sign_in(app->handle());
        ASSERT_TRUE(until_done(*app));
        const auto now = app->tray().view();
        const std::string seen = now.is<TrayView::Recording>() ? "recording"
                                 : now.is<TrayView::Finishing>() ? "finishing"
                                 : now.is<TrayView::Idle>()      ? "idle"
                                                                 : "other";
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(app->tokens->load().has_value());
    }
}

TEST_F(SignIn, NeitherTheSessionIdNorTheTokensReachADiagnostic) {
    shell::headless::Options backend;
    // The refused browser and the refused save each add a diagnostic, and each deals with
    // something secret: the page's address with the session id, and the tokens.
    backend.refuse_open_url = true;
    auto app = make(DesktopAppOptions{.backend = backend});
    app->tokens->fail_saves(true);
    service.script(Route::SignInPoll, Fault::error(503, "BUSY", "later"), 3);
    diagnostics::Capture capture;
    auth::sign_in::sign_in(app->handle());
    // The id only shows in the poll's address on the service's side.
    ASSERT_TRUE(drive(*app, [&] { return service.count(Route::SignInPoll) >= 1; }));
    const auto target = service.requests().front().target;
    const std::string id = target.substr(target.rfind('/') + 1);
    service.complete_sign_in(id, {"secret-access", "secret-refresh"});
    ASSERT_TRUE(until_done(*app));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("could not open the system browser: could not open "));
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr(id)));
        EXPECT_THAT(line, Not(HasSubstr("secret-")));
    }
}

TEST(SignOut, ClearsTheSessionAndSignsTheTrayOutOnlyFromIdleOrADetectedCall) {
    // The flag says whether the tray shows SignedOut afterwards, not whether it changed: a tray
    // that starts signed out counts as true. The session is cleared in all five cases, also during
    // a recording.
    const std::vector<std::pair<TrayView, bool>> cases = {
        {TrayView::Idle{}, true},
        {TrayView::Call{"Zoom", "us.zoom.xos"}, true},
        {TrayView::Recording{"Zoom call", {}}, false},
        {TrayView::Finishing{}, false},
        {TrayView::SignedOut{}, true},
    };
    for (const auto& [view, signed_out] : cases) {
        DesktopApp app(DesktopAppOptions{.signed_in = true, .first_view = view});
        ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Hidden));
        const auto answer = app.call("main", "desktop_sign_out", nlohmann::json::object(),
                                     shell::PageOrigin{false, "https://app.tandrel.cloud/app"});
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(app.tokens->load(), std::nullopt);
        EXPECT_EQ(app.tray().view().is<TrayView::SignedOut>(), signed_out);
    }
}

TEST(SignOut, AClearThatFailsIsWrittenWithItsOutermostMessageAndTheTrayStillChanges) {
    DesktopApp app(DesktopAppOptions{.signed_in = true, .first_view = TrayView::Idle{}});
    app.tokens->fail_clears(true);
    diagnostics::Capture capture;
    auth::sign_in::desktop_sign_out(app.handle());
    app.backend->pump();
    EXPECT_THAT(capture.lines(), ElementsAre("could not clear the session: remove the session from the credential store"));
    EXPECT_TRUE(app.tray().view().is<TrayView::SignedOut>());
}

}  // namespace
}  // namespace tandrel::ui
