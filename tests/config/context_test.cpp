/*
 * Checks the settings built into the program and the permission table made from them. The first
 * tests look at generated_context: identity, updater key, icons and embedded pages. The
 * Capabilities tests then hand such a context to a headless shell with the windows main, nub and
 * prompt, send commands as if from a given page, and compare how each call ends. A grant depends
 * on window, page origin and command together, and the origins can be chosen by the test or taken
 * from built_origins.
 */
#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "shell/core_commands.hpp"
#include "shell/headless_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tandrel::config {
namespace {

using nlohmann::json;
using shell::PageAnswer;
using shell::PageOrigin;

// The web page lies on the granted web app origin, the development page on an origin granted only
// when the build or the test asks for it, and the foreign page on none.
const std::string kWebPage = "https://app.tandrel.cloud/app/meetings";
const std::string kDevPage = "http://localhost:5173/app";
const std::string kForeignPage = "https://meet.evil.example/app";

// Collects six bits per character and emits a byte whenever eight are there. For RWQ= the values
// are 17, 22 and 16: the first eight bits are 69, an E, the next eight are 100, a d, and the
// equals sign ends the text. A character outside the alphabet gives an empty string, which the
// size and prefix checks of the caller then reject.
std::string base64_decode(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        if (c == '=') break;
        auto index = alphabet.find(c);
        if (index == std::string::npos) return {};
        // Old bits are not cleared but shifted out at the top, which C++20 defines for signed
        // values; no more than the lowest twelve are needed at any time.
        value = (value << 6) | static_cast<int>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

TEST(GeneratedContext, CarriesTheApplicationsIdentityAndUpdaterSettings) {
    auto context = generated_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    EXPECT_EQ(context->package.product_name, "Tandrel");
    EXPECT_EQ(context->package.version, "0.4.1");
    EXPECT_EQ(context->package.identifier, "com.tandrel.desktop");
    EXPECT_EQ(context->package.package_name, "tandrel-desktop");
    ASSERT_EQ(context->updater.endpoints.size(), 1u);
    // Development builds ask the local service; every other build the release host, over https only.
    const std::string& endpoint = context->updater.endpoints[0];
    EXPECT_TRUE(endpoint.starts_with("https://") || (BUILT_FOR_DEVELOPMENT && endpoint.starts_with("http://127.0.0.1:")))
        << endpoint;
    EXPECT_TRUE(context->updater.endpoints[0].ends_with("/desktop/latest.json"));

    // The key is a minisign public-key file: a comment naming the key id, then "Ed" and 40 key bytes.
    ASSERT_EQ(context->updater.pubkey.size(), 152u);
    // There are two layers of base64: the setting as a whole decodes to a text file, and the
    // second line of that file is base64 again.
    auto file = base64_decode(context->updater.pubkey);
    ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
    auto key_line = file.substr(file.find('\n') + 1);
    // The decoder gives back nothing for a character outside its alphabet, so a closing newline
    // has to go first.
    if (key_line.ends_with('\n')) key_line.pop_back();
    auto key = base64_decode(key_line);
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");

    EXPECT_EQ(context->default_window_icon.width, 32u);
    EXPECT_EQ(context->default_window_icon.rgba.size(), 32u * 32u * 4u);
    EXPECT_FALSE(context->shell.content_security_policy.has_value());
}

TEST(GeneratedContext, EmbedsTheTenPagesAndServesThemDecompressed) {
    auto context = generated_context();
    ASSERT_TRUE(context.has_value());
    const auto& assets = context->assets;
    auto keys = assets.keys();
    // Sorted, so that the comparison does not rest on the order in which keys are handed out.
    std::vector<std::string> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/app-icon.png", "/fonts/roboto-medium.ttf",
                                                "/fonts/roboto-regular.ttf", "/index.html", "/nub.css",
                                                "/nub.html", "/nub.js", "/prompt.css", "/prompt.html", "/prompt.js"}));
    for (auto key : keys) {
        auto asset = assets.get(key);
        // The answer has two layers: the outer one tells whether the lookup worked, the inner one
        // is empty for an unknown path, as /missing.html shows below.
        ASSERT_TRUE(asset.has_value() && asset->has_value()) << key;
        EXPECT_FALSE((*asset)->bytes.empty()) << key;
    }
    auto index = **assets.get("/index.html");
    EXPECT_EQ(index.mime_type, "text/html");
    EXPECT_NE(index.bytes.find("<title>Tandrel</title>"), std::string::npos);

    auto png = **assets.get("app-icon.png");
    auto icon = shell::Image::from_png({reinterpret_cast<const std::uint8_t*>(png.bytes.data()), png.bytes.size()});
    ASSERT_TRUE(icon.has_value()) << icon.error().message;
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);

    for (const char* font : {"/fonts/roboto-regular.ttf", "/fonts/roboto-medium.ttf"}) {
        auto bytes = (**assets.get(font)).bytes;
        // The length is given because the tag starts with a NUL, at which a plain literal would
        // end. These four bytes open a TrueType font file.
        EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4)) << font;
    }
    EXPECT_FALSE(assets.get("/missing.html")->has_value());
}

TEST(PermissionTable, Holds107CommandKeysGroupedAsTheShellDefinesThem) {
    auto table = permission_table(built_origins());
    EXPECT_EQ(table.size(), 107u);
    std::set<std::string> unique;
    for (const auto& entry : table) unique.insert(entry.key);
    EXPECT_EQ(unique.size(), table.size());

    std::map<std::string, std::size_t> groups;
    for (const auto& group : shell::core_default_commands()) groups[group.group] = group.keys.size();
    // The counts add up to 90, so a command added to a shell group or taken away shows up in that
    // group's number.
    EXPECT_EQ(groups, (std::map<std::string, std::size_t>{{"app", 8}, {"event", 2}, {"image", 5}, {"menu", 22},
                                                          {"path", 8}, {"resources", 1}, {"tray", 12},
                                                          {"webview", 4}, {"window", 28}}));

    auto manifests = permission_manifests();
    ASSERT_FALSE(manifests.empty());
    EXPECT_EQ(manifests[0].name, "tandrel-desktop");
    ASSERT_EQ(manifests[0].permissions.size(), 28u);
    EXPECT_EQ(manifests[0].permissions[0].identifier, "allow-desktop-allow-speaker-names");
    EXPECT_EQ(manifests[0].permissions[1].identifier, "deny-desktop-allow-speaker-names");
}

// The capability table as the shell applies it to real page calls: windows "main", "nub" and "prompt"
// showing pages of different origins.
class Capabilities : public ::testing::Test {
protected:
    void start(const Origins& origins) {
        auto context = generated_context(origins);
        ASSERT_TRUE(context.has_value());
        shell::testing::HeadlessParts parts;
        // A known command resolves with null and runs nothing else, an unknown one returns false.
        // An "ok" below therefore says that the call was let through, not that the command works.
        parts.invoke = [](const shell::AppHandle&, shell::PageCall& call) {
            const auto& known = app_commands();
            if (std::find(known.begin(), known.end(), call.command) == known.end()) return false;
            call.resolver.resolve(nullptr);
            return true;
        };
        parts.setup = [](const shell::AppHandle& app) -> Result<void> {
            // Grants are tied to the window label, so these names must match the ones used in the
            // calls below. The first entry spells out std::pair, from which the type of the others
            // follows.
            for (auto [label, page] : {std::pair{"main", "index.html"}, {"nub", "nub.html"}, {"prompt", "prompt.html"}}) {
                shell::WindowOptions options;
                options.label = label;
                options.page = shell::EmbeddedPage{page};
                auto window = app.create_window(std::move(options));
                if (!window) return window.error();
            }
            return ok();
        };
        shell = shell::testing::start_headless(std::move(*context), std::move(parts));
    }

    // "ok", "acl" or "not found", as the page's promise would settle.
    std::string outcome(const std::string& window, const std::string& command, const std::string& page) {
        // The origin is passed with the call rather than taken from the window, which lets a test
        // speak as a remote page in a window that holds an embedded one. The slash at the end of
        // the prefix keeps out a longer host name that starts the same way.
        PageOrigin origin{page.starts_with("tandrel://localhost/"), page};
        PageAnswer answer = shell.call(window, command, json::object(), origin);
        if (answer.ok) return "ok";
        if (answer.error == fmt::format("Command {} not allowed by ACL", command)) return "acl";
        if (answer.error == fmt::format("Command {} not found", command)) return "not found";
        return answer.error;
    }

    std::vector<std::string> every_key() const {
        std::vector<std::string> keys;
        for (const auto& entry : permission_table(built_origins())) keys.push_back(entry.key);
        return keys;
    }

    shell::testing::HeadlessApp shell;
};

// Holds bare pointers, so the strings behind them, such as the page addresses, must outlive the
// table.
struct CapabilityCase {
    const char* window;
    const char* page;
    const char* command;
    const char* outcome;
};

TEST_F(Capabilities, EachWindowAndOriginCallsOnlyWhatIsGrantedToIt) {
    start(built_origins());
    const std::string local_main = "tandrel://localhost/index.html";
    const std::string local_nub = "tandrel://localhost/nub.html";
    const std::string local_prompt = "tandrel://localhost/prompt.html";
    // "acl" means refused by the permission check; "not found" means the call passed it but
    // nothing handles the command, as with core:menu|new from the embedded page. The origin must
    // match in full: a longer host that starts with the granted one is refused, and so is http in
    // place of https.
    const std::vector<CapabilityCase> cases = {
        {"main", kWebPage.c_str(), "desktop_start_recording", "ok"},
        {"main", kWebPage.c_str(), "desktop_recording", "ok"},
        {"main", kWebPage.c_str(), "core:event|listen", "ok"},
        {"main", kWebPage.c_str(), "core:event|unlisten", "ok"},
        {"main", kWebPage.c_str(), "nub_open", "acl"},
        {"main", kWebPage.c_str(), "prompt_record", "acl"},
        {"main", kWebPage.c_str(), "prompt_dismiss", "acl"},
        {"main", kWebPage.c_str(), "core:window|inner_size", "acl"},
        {"main", kWebPage.c_str(), "core:menu|new", "acl"},
        {"main", kWebPage.c_str(), "core:tray|new", "acl"},
        {"main", kWebPage.c_str(), "core:path|join", "acl"},
        {"main", kWebPage.c_str(), "core:event|emit", "acl"},
        {"main", kWebPage.c_str(), "core:window|start_dragging", "acl"},
        {"main", kForeignPage.c_str(), "desktop_sign_out", "acl"},
        {"main", kForeignPage.c_str(), "core:event|listen", "acl"},
        {"main", "https://app.tandrel.cloud.evil.example/app", "desktop_recording", "acl"},
        {"main", "http://app.tandrel.cloud/app", "desktop_recording", "acl"},
        {"main", local_main.c_str(), "desktop_playback", "ok"},
        {"main", local_main.c_str(), "core:window|is_visible", "ok"},
        {"main", local_main.c_str(), "core:menu|new", "not found"},
        {"nub", local_nub.c_str(), "nub_open", "ok"},
        {"nub", local_nub.c_str(), "core:window|start_dragging", "ok"},
        {"nub", local_nub.c_str(), "core:event|listen", "ok"},
        {"nub", local_nub.c_str(), "desktop_recording", "acl"},
        {"nub", local_nub.c_str(), "prompt_record", "acl"},
        {"prompt", local_prompt.c_str(), "prompt_record", "ok"},
        {"prompt", local_prompt.c_str(), "prompt_allow", "ok"},
        {"prompt", local_prompt.c_str(), "prompt_current_view", "ok"},
        {"nub", local_nub.c_str(), "prompt_current_view", "acl"},
        {"prompt", local_prompt.c_str(), "core:window|start_dragging", "acl"},
        {"prompt", local_prompt.c_str(), "nub_open", "acl"},
        {"prompt", local_prompt.c_str(), "desktop_start_recording", "acl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.window, c.command, c.page), c.outcome) << c.window << " " << c.page << " " << c.command;
    }
}

TEST_F(Capabilities, ARemotePageInThePanelsCanCallNothing) {
    start(built_origins());
    for (const char* window : {"nub", "prompt"}) {
        for (const std::string& page : {kWebPage, kDevPage}) {
            // The whole table is tried, 107 keys for each of the four pairs of window and page.
            for (const auto& key : every_key()) {
                EXPECT_EQ(outcome(window, key, page), "acl") << window << " " << page << " " << key;
            }
        }
    }
}

TEST_F(Capabilities, AMainWindowOnAForeignHostIsRefusedEveryDesktopCommand) {
    start(built_origins());
    for (const auto& command : app_commands()) {
        EXPECT_EQ(outcome("main", command, kForeignPage), "acl") << command;
    }
}

TEST_F(Capabilities, TheDevelopmentOriginIsGrantedOnlyWhenTheBuildAsksForIt) {
    start(Origins{std::string(config::WEBAPP_ORIGIN_PATTERN), std::nullopt});
    for (const auto& command : app_commands()) {
        // Commands such as nub_open and prompt_record are refused to the web page as well, so the
        // "ok" below would not hold for them.
        if (command.starts_with("desktop_")) {
            EXPECT_EQ(outcome("main", command, kDevPage), "acl") << command;
            EXPECT_EQ(outcome("main", command, kWebPage), "ok") << command;
        }
    }
    // start builds the new app before it assigns it over the old one, so without this reset both
    // would exist at once.
    shell.app.reset();
    start(Origins{std::string(config::WEBAPP_ORIGIN_PATTERN), std::string(config::DEV_ORIGIN_PATTERN)});
    EXPECT_EQ(outcome("main", "desktop_start_recording", kDevPage), "ok");
    EXPECT_EQ(outcome("main", "core:event|listen", kDevPage), "ok");
    // The port is part of the origin: 5174 is refused although 5173 is granted.
    EXPECT_EQ(outcome("main", "desktop_start_recording", "http://localhost:5174/app"), "acl");
}

TEST_F(Capabilities, TheProgramsOwnTableGrantsTheDevelopmentOriginOnlyInADevelopmentBuild) {
    start(built_origins());
    // Unlike the test above, this one takes the origins compiled in, so the expected outcome
    // follows the kind of build.
    const char* expected = BUILT_FOR_DEVELOPMENT ? "ok" : "acl";
    for (const auto& command : app_commands()) {
        if (command.starts_with("desktop_")) {
            EXPECT_EQ(outcome("main", command, kDevPage), expected) << command;
        }
    }
    EXPECT_EQ(outcome("main", "desktop_start_recording", kWebPage), "ok");
}

}  // namespace
}  // namespace tandrel::config
