// Where the main window's addresses go: the routing table, and the main window's navigation and
// new-window handlers carrying the routes out (the identity provider's page never shows in the window).

#include "desktop_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::ui {
namespace {

using link_route::Route;
using testing::DesktopApp;
using testing::DesktopAppOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each address is asked four ways: as a navigation of the page and as a new window, each signed
// out and signed in. Both functions answer alike for the identity provider's host. Elsewhere a
// navigation falls back to InApp, while a new window is split by scheme into Browser or Ignore.
TEST(LinkRoute, Table) {
    struct Case {
        std::string address;
        Route navigation_signed_out, navigation_signed_in, window_signed_out, window_signed_in;
    };
    // The host has to match as a whole, with case and port left out of it: the port 8080 row still
    // signs in, while "evilaccounts.google.com" and "accounts.google.com.example.net" count as
    // ordinary pages.
    const std::vector<Case> cases = {
        {"https://accounts.google.com/o/oauth2/v2/auth?x=1", Route::SignIn, Route::Browser, Route::SignIn, Route::Browser},
        {"https://ACCOUNTS.Google.COM/signin", Route::SignIn, Route::Browser, Route::SignIn, Route::Browser},
        {"http://accounts.google.com:8080/", Route::SignIn, Route::Browser, Route::SignIn, Route::Browser},
        {"https://evilaccounts.google.com/", Route::InApp, Route::InApp, Route::Browser, Route::Browser},
        {"https://accounts.google.com.example.net/", Route::InApp, Route::InApp, Route::Browser, Route::Browser},
        {"https://app.tandrel.cloud/app/x", Route::InApp, Route::InApp, Route::Browser, Route::Browser},
        {"http://example.com/", Route::InApp, Route::InApp, Route::Browser, Route::Browser},
        {"mailto:someone@example.com", Route::InApp, Route::InApp, Route::Ignore, Route::Ignore},
        {"ftp://files.example.com/a", Route::InApp, Route::InApp, Route::Ignore, Route::Ignore},
        {"HTTPS://example.com/", Route::InApp, Route::InApp, Route::Ignore, Route::Ignore},  // scheme exactly
        {"/relative/path", Route::InApp, Route::InApp, Route::Ignore, Route::Ignore},
        {"about:blank", Route::InApp, Route::InApp, Route::Ignore, Route::Ignore},
    };
    for (const auto& c : cases) {
        // The address is streamed so that a failure names its row, and EXPECT lets the remaining
        // rows run.
        EXPECT_EQ(link_route::route_navigation(c.address, false), c.navigation_signed_out) << c.address;
        EXPECT_EQ(link_route::route_navigation(c.address, true), c.navigation_signed_in) << c.address;
        EXPECT_EQ(link_route::route_new_window(c.address, false), c.window_signed_out) << c.address;
        EXPECT_EQ(link_route::route_new_window(c.address, true), c.window_signed_in) << c.address;
    }
}

// The fixture holds no program of its own, because the tests need different options; each builds
// its DesktopApp and passes it to these helpers.
class MainWindowLinks : public ::testing::Test {
protected:
    // ASSERT_TRUE leaves only this helper, not the calling test, so a failed open is reported and
    // the test still goes on.
    void open(DesktopApp& app) {
        ASSERT_TRUE(main_window::open(app.handle(), main_window::Reveal::Front));
        app.backend->pump();
    }
    // A sign-in started by a test runs out (nothing answers on the fixture's service address).
    void finish_sign_in(DesktopApp& app) {
        diagnostics::Capture capture;  // "sign in did not finish: signed out"
        // SIGN_IN_RUNNING is shared by the whole process, not held by the app, so the test waits
        // for it to clear instead of leaving it set for the next one.
        EXPECT_TRUE(app.drive_until([] { return !auth::sign_in::SIGN_IN_RUNNING.load(); }, std::chrono::seconds(2)));
    }
};

TEST_F(MainWindowLinks, SignedOutTheIdentityProviderStartsOneBrowserSignInAndTheWindowStays) {
    DesktopApp app;
    open(app);
    // False means the window refused the navigation; the route is carried out elsewhere.
    EXPECT_FALSE(app.backend->navigate_page("main", "https://accounts.google.com/o/oauth2/auth"));
    // The browser is not necessarily opened by the time the navigation returns, so the loop is
    // driven until an address appears.
    EXPECT_TRUE(app.drive_until([&] { return !app.opened().empty(); }, std::chrono::milliseconds(10)));
    EXPECT_TRUE(auth::sign_in::SIGN_IN_RUNNING.load());
    // With a sign-in already running, a second navigation and a popup are still refused but must
    // not start another one.
    EXPECT_FALSE(app.backend->navigate_page("main", "https://accounts.google.com/again"));
    EXPECT_EQ(*app.backend->open_new_window("main", "https://accounts.google.com/popup"), shell::NewWindowResponse::Deny);
    // Anything the two extra requests left queued gets its chance to run before the addresses are
    // counted.
    app.backend->pump();
    ASSERT_EQ(app.opened().size(), 1u);
    // The browser is sent to the web application's sign-in page, not to the provider's address
    // that was asked for.
    EXPECT_THAT(app.opened()[0], StartsWith("https://app.tandrel.cloud/app/signin?addon=true&addon_session="));
    EXPECT_THAT(app.main()->page_loads(), ElementsAre("https://app.tandrel.cloud/app"));
    finish_sign_in(app);
}

TEST_F(MainWindowLinks, SignedInTheIdentityProviderOpensInTheBrowser) {
    DesktopApp app(DesktopAppOptions{.signed_in = true});
    open(app);
    EXPECT_FALSE(app.backend->navigate_page("main", "https://accounts.google.com/o/oauth2/auth"));
    // The address itself is handed on unchanged, and no sign-in starts, since there is already a
    // session.
    EXPECT_THAT(app.opened(), ElementsAre("https://accounts.google.com/o/oauth2/auth"));
    EXPECT_FALSE(auth::sign_in::SIGN_IN_RUNNING.load());
    // An ordinary host is let through even though it is not the web application's, and the window
    // really moves there.
    EXPECT_TRUE(app.backend->navigate_page("main", "https://elsewhere.example.com/page"));
    EXPECT_EQ(*app.main()->url(), "https://elsewhere.example.com/page");
}

TEST_F(MainWindowLinks, NewWindowsNeverOpenInTheWebView) {
    DesktopApp app(DesktopAppOptions{.signed_in = true});
    open(app);
    EXPECT_EQ(*app.backend->open_new_window("main", "https://docs.example.com/help", "width=400"),
              shell::NewWindowResponse::Deny);
    // Denied like the https address, but these two schemes are not passed to the browser either,
    // so only one address is listed below.
    EXPECT_EQ(*app.backend->open_new_window("main", "ftp://files.example.com/a"), shell::NewWindowResponse::Deny);
    EXPECT_EQ(*app.backend->open_new_window("main", "javascript:alert(1)"), shell::NewWindowResponse::Deny);
    EXPECT_THAT(app.opened(), ElementsAre("https://docs.example.com/help"));
    // The fixture makes "nub" and open makes "main"; a popup let through would add a third name.
    EXPECT_THAT(app.backend->created_windows(), ElementsAre("nub", "main"));
}

TEST_F(MainWindowLinks, ARefusedBrowserIsWrittenAndTheWindowStays) {
    shell::headless::Options backend;
    backend.refuse_open_url = true;
    DesktopApp app(DesktopAppOptions{.signed_in = true, .backend = backend});
    open(app);
    // Capturing starts after the window is open, so the exact comparison below sees only what the
    // refused link wrote.
    diagnostics::Capture capture;
    // The answer stays Deny when the browser fails: the window is no fallback for the link.
    EXPECT_EQ(*app.backend->open_new_window("main", "https://docs.example.com/help"), shell::NewWindowResponse::Deny);
    EXPECT_THAT(capture.lines(), ElementsAre("could not open the link in the browser: could not open "
                                             "https://docs.example.com/help: no handler answers"));
    EXPECT_THAT(app.main()->page_loads(), ElementsAre("https://app.tandrel.cloud/app"));
}

}  // namespace
}  // namespace tandrel::ui
