// The road between the web application's page and the program in the main window, in a real browser engine
// on the private X server: a link of the page whose first answer is a redirect from the identity provider's
// sign-in host (signed out it starts the browser sign-in, signed in it opens in the system browser; the page
// stays either way), and page calls whose text holds lone surrogates, each answered as the program's
// dispatcher words it. The identity provider's host is reached through a proxy on this machine; the system
// browser is a desktop handler of the private session that writes down what it was given.

#include "auth/api_client.hpp"
#include "auth/memory_token_store.hpp"
#include "auth/sign_in.hpp"
#include "config/context.hpp"
#include "diagnostics/capture.hpp"
#include "gtk_fixture.hpp"
#include "http/client.hpp"
#include "lib/dispatcher.hpp"
#include "local_service/local_service.hpp"
#include "platform/sim/host.hpp"
#include "runtime/clock.hpp"
#include "ui/dock.hpp"
#include "ui/link_route.hpp"
#include "ui/main_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandrel::ui {
namespace {

using nlohmann::json;
using shell::testing::GtkApp;
using shell::testing::GtkParts;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The identity provider's sign-in host, answered by a proxy on this machine: an account that is signed in
// there is sent straight back to `back`.
class IdentityProvider {
public:
    explicit IdentityProvider(std::string back) : back_(std::move(back)) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, +[](SoupServer*, SoupServerMessage* message, const char* path,
                                                     GHashTable*, gpointer self) {
            auto& provider = *static_cast<IdentityProvider*>(self);
            const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Host");
            provider.seen_.push_back(fmt::format("{}{}", host ? host : "", path ? path : ""));
            if (!host || std::string_view(host) != link_route::IDENTITY_SIGN_IN_HOST) {
                soup_server_message_set_status(message, SOUP_STATUS_BAD_GATEWAY, nullptr);
                return;
            }
            soup_server_message_set_redirect(message, SOUP_STATUS_FOUND, provider.back_.c_str());
        }, this, nullptr);
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
        GSList* uris = soup_server_get_uris(server_);
        if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~IdentityProvider() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    // Every address but this machine's goes through the proxy.
    void serve(WebKitWebContext* context) const {
        const std::string proxy = fmt::format("http://127.0.0.1:{}", port_);
        const char* direct[] = {"127.0.0.1", "localhost", nullptr};
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
        webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                               WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }
    // Host and path of each request, in order.
    const std::vector<std::string>& seen() const { return seen_; }

private:
    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::string back_;
    std::vector<std::string> seen_;
};

// The private session's handler of http and https addresses: it appends each address it is given to a file.
class SystemBrowser {
public:
    SystemBrowser() {
        const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
        const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
        log_ = data / "opened-in-browser.txt";
        const auto program = data / "browser.sh";
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(config);
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(data / "applications" / "tandrel-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << program.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                                   "x-scheme-handler/http=tandrel-test-browser.desktop\n"
                                                   "x-scheme-handler/https=tandrel-test-browser.desktop\n";
        std::filesystem::remove(log_);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void forget() const { std::filesystem::remove(log_); }

private:
    std::filesystem::path log_;
};

class MainWindowRoad : public ::testing::Test {
protected:
    void SetUp() override {
        TANDREL_NEED_DESKTOP();
        service.emplace();
        webapp = service->base_url().substr(0, service->base_url().rfind("/api")) + "/app";
        ::setenv("TANDREL_WEBAPP_URL", webapp.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TANDREL_WEBAPP_URL"); }

    void start() {
        auto context = config::generated_context(config::Origins{webapp.substr(0, webapp.rfind("/app")) + "/*", std::nullopt});
        ASSERT_TRUE(context.has_value());
        GtkParts parts;
        parts.invoke = [](const shell::AppHandle& app, shell::PageCall& call) { return lib::invoke_handler(app, call); };
        parts.setup = [this](const shell::AppHandle& app) -> Result<void> {
            app.manage(std::shared_ptr<auth::tokens::TokenStore>(tokens));
            app.manage(std::make_shared<auth::api::ApiClient>(service->base_url(), tokens, std::make_shared<http::Client>()));
            dock::install(app);
            return main_window::open(app, main_window::Reveal::Front);
        };
        auto started = GtkApp::start(std::move(*context), std::move(parts));
        ASSERT_TRUE(started.has_value());
        app.emplace(std::move(*started));
        ASSERT_TRUE(app->wait_loaded("main", webapp));
    }
    std::string read(const std::string& expression) {
        auto value = app->read("main", expression);
        EXPECT_TRUE(value.has_value()) << expression << ": " << (value ? "" : value.error().message);
        return value ? *value : std::string();
    }

    platform::sim::ScopedHost host;
    std::shared_ptr<auth::tokens::MemoryTokenStore> tokens = std::make_shared<auth::tokens::MemoryTokenStore>();
    std::optional<local_service::LocalService> service;
    std::string webapp;
    std::optional<GtkApp> app;
};

// A link of the page to the identity provider's sign-in host, whose first answer is a redirect straight back
// to the web application (an account already signed in there): the page stays where it was, and the route
// is carried out, signed out by one browser sign-in and signed in by the address in the system browser.
TEST_F(MainWindowRoad, ALinkThatTheIdentityProviderRedirectsBackLeavesThePageAndIsRouted) {
    const std::string link = fmt::format("http://{}/o/oauth2/auth?prompt=none", link_route::IDENTITY_SIGN_IN_HOST);
    SystemBrowser browser;
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        diagnostics::Capture lines;  // the sign-in that runs out at the end
        if (signed_in) {
            ASSERT_TRUE(tokens->save({"access", "refresh"}));
        }
        browser.forget();
        start();
        IdentityProvider provider(webapp + "/welcome-back");
        provider.serve(app->backend().web_context());
        read(fmt::format(R"((function () {{
          window.__mark = "kept";
          var a = document.createElement("a");
          a.id = "idp"; a.href = {}; a.textContent = "Continue with Google";
          a.style = "position:fixed;left:20px;top:20px;width:260px;height:60px;z-index:2147483647;background:#fff;display:block";
          document.body.appendChild(a);
          return true; }})())", json(link).dump()));
        ASSERT_TRUE(app->click("main", "#idp"));

        ASSERT_TRUE(app->pump_until([&] { return !browser.opened().empty(); }, std::chrono::seconds(20)));
        app->pump_until([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(read("location.href"), json(webapp).dump());
        EXPECT_EQ(read("window.__mark"), R"("kept")");
        EXPECT_EQ(app->handle().window("main")->url().value_or(""), webapp);
        EXPECT_THAT(provider.seen(), ElementsAre(fmt::format("{}/o/oauth2/auth", link_route::IDENTITY_SIGN_IN_HOST)));
        if (signed_in) {
            EXPECT_THAT(browser.opened(), ElementsAre(link));
            EXPECT_FALSE(auth::sign_in::SIGN_IN_RUNNING.load());
        } else {
            EXPECT_THAT(browser.opened(), ElementsAre(StartsWith(auth::sign_in::sign_in_page_address(""))));
            EXPECT_TRUE(auth::sign_in::SIGN_IN_RUNNING.load());
        }
        app->screenshot("main", std::string("main-window-identity-redirect-") + (signed_in ? "signed-in" : "signed-out"));
        // The sign-in runs out on the program's clock, a poll every two seconds.
        auto clock = std::dynamic_pointer_cast<runtime::VirtualClock>(app->handle().runtime().clock());
        ASSERT_TRUE(clock);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (auth::sign_in::SIGN_IN_RUNNING.load() && std::chrono::steady_clock::now() < limit) {
            clock->advance(auth::sign_in::POLL_INTERVAL);
            app->pump_until([] { return false; }, std::chrono::seconds(0));
        }
        EXPECT_FALSE(auth::sign_in::SIGN_IN_RUNNING.load());
        app.reset();
    }
}

// A page call whose text holds a lone surrogate (JSON.stringify writes it as an escape such as "\ud800") is
// read all the same and answered: an argument that the command reads cannot be taken as text, a name that is
// no command's is refused, a key that no command reads is ignored. A call whose arguments cannot be written
// at all is answered too. The page's calls go on as before.
TEST_F(MainWindowRoad, PageCallsWithLoneSurrogatesAreAnsweredAsTheDispatcherWordsThem) {
    start();
    diagnostics::Capture lines;
    const auto unreadable = [](const std::string& key) {
        return fmt::format("invalid args `{}` for command `desktop_control_recording`: {}", key,
                           "the text holds a lone surrogate");
    };
    struct Case {
        const char* name;
        std::string call;  // the arguments of __TANDREL__.invoke, as the page writes them
        json outcome;
        bool error_begins = false;  // the rejection begins with the outcome's text (the rest is the reader's)
    };
    const std::vector<Case> cases = {
        {"lone-high-capture-id", R"("desktop_control_recording", { captureId: "\uD800", action: "stop" })",
         {{"ok", false}, {"error", unreadable("captureId")}}},
        {"lone-low-inside-capture-id", R"("desktop_control_recording", { captureId: "a\uDC00b", action: "stop" })",
         {{"ok", false}, {"error", unreadable("captureId")}}},
        {"lone-high-after-action", R"("desktop_control_recording", { captureId: "c0ffee", action: "stop\uD800" })",
         {{"ok", false}, {"error", unreadable("action")}}},
        {"name-ends-in-lone-high", R"("desktop_recording\uD83D", {})",
         {{"ok", false}, {"error", "Command desktop_recording\xEF\xBF\xBD not allowed by ACL"}}},
        {"unknown-key-lone-low", R"("desktop_control_recording", { captureId: "c0ffee", action: "stop", note: "\uDFFF" })",
         {{"ok", true}, {"value", false}}},
        {"arguments-that-cannot-be-written", R"("desktop_recording", function () {})",
         {{"ok", false}, {"error", "the call cannot be read: a page message: not valid JSON"}}, true},
        {"good-call-after-them", R"("desktop_control_recording", { captureId: "c0ffee", action: "stop" })",
         {{"ok", true}, {"value", false}}},
        {"paired-surrogates-are-text", R"("desktop_control_recording", { captureId: "\uD83D\uDE00", action: "stop" })",
         {{"ok", true}, {"value", false}}},
        {"good-call-without-arguments", R"("desktop_recording")", {{"ok", true}, {"value", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read(R"((function () { window.__outcome = null; window.__TANDREL__.invoke()" + c.call + R"().then(
            function (v) { window.__outcome = JSON.stringify({ ok: true, value: v }); },
            function (e) { window.__outcome = JSON.stringify({ ok: false, error: String(e) }); });
          return true; })())");
        if (!app->wait_for("main", "window.__outcome !== null", std::chrono::seconds(12))) {
            ADD_FAILURE() << "the call was never answered";
            continue;
        }
        auto outcome = json::parse(json::parse(read("window.__outcome")).get<std::string>());
        if (c.error_begins) {
            EXPECT_EQ(outcome["ok"], false);
            EXPECT_THAT(outcome["error"].get<std::string>(), StartsWith(c.outcome["error"].get<std::string>()));
        } else {
            EXPECT_EQ(outcome, c.outcome);
        }
    }
    // Only the message whose rest cannot be read is written down; none is taken for another page's.
    EXPECT_THAT(lines.lines(), ElementsAre(StartsWith("a page of main sent a message that cannot be read: ")));
    app->screenshot("main", "main-window-lone-surrogates");
}

}  // namespace
}  // namespace tandrel::ui
