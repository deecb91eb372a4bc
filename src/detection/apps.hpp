#pragma once

// The built-in table of call applications and browsers, and the resolution of a process that uses audio
// input to the row of the application it belongs to (through helper aliases, a web view helper's
// responsible process, and up to eight ancestors).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::detection::apps {

// One row; rows are static and passed around by reference (a pointer to the row).
struct CallApp {
    std::string_view id;    // bundle identifier, compared byte for byte
    std::string_view name;  // display name; two rows may share one
    std::string_view kind;  // family: "zoom", "teams", ..., "browser"
};

// The order matters: it is the order of the prefix search and of ids that share a display name.
inline constexpr std::array<CallApp, 24> CALL_APPS{{
    {"us.zoom.xos", "Zoom", "zoom"},
    {"com.microsoft.teams2", "Microsoft Teams", "teams"},
    {"com.tinyspeck.slackmacgap", "Slack", "slack"},
    {"com.cisco.webexmeetingsapp", "Webex", "webex"},
    {"Cisco-Systems.Spark", "Webex", "webex"},
    {"com.apple.FaceTime", "FaceTime", "facetime"},
    {"net.whatsapp.WhatsApp", "WhatsApp", "whatsapp"},
    {"com.hnc.Discord", "Discord", "discord"},
    {"ru.keepcoder.Telegram", "Telegram", "telegram"},
    {"org.telegram.desktop", "Telegram", "telegram"},
    {"com.google.Chrome", "Google Chrome", "browser"},
    {"com.google.Chrome.beta", "Google Chrome Beta", "browser"},
    {"com.apple.Safari", "Safari", "browser"},
    {"org.mozilla.firefox", "Firefox", "browser"},
    {"company.thebrowser.Browser", "Arc", "browser"},
    {"company.thebrowser.dia", "Dia", "browser"},
    {"com.microsoft.edgemac", "Microsoft Edge", "browser"},
    {"com.brave.Browser", "Brave", "browser"},
    {"net.imput.helium", "Helium", "browser"},
    {"ai.perplexity.comet", "Comet", "browser"},
    {"com.vivaldi.Vivaldi", "Vivaldi", "browser"},
    {"com.openai.atlas", "ChatGPT Atlas", "browser"},
    {"app.zen-browser.zen", "Zen", "browser"},
    {"com.operasoftware.Opera", "Opera", "browser"},
}};

struct HelperAlias {
    std::string_view helper_id;
    std::string_view owner_id;
};

inline constexpr std::array<HelperAlias, 4> HELPER_ALIASES{{
    {"us.zoom.ZoomHybridConf", "us.zoom.xos"},
    {"us.zoom.CptHost", "us.zoom.xos"},
    {"com.apple.avconferenced", "com.apple.FaceTime"},
    {"com.apple.WebKit.GPU", "com.apple.Safari"},
}};

// A process that uses audio input.
struct AudioProcess {
    std::optional<std::string> bundle_id;
    std::int32_t pid = 0;

    friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

// A process relation (parent, responsible): none when there is no such process, otherwise the other
// process's pid (never 0 or 1) and its bundle identifier when it has one.
using ProcessRelation = std::function<std::optional<AudioProcess>(std::int32_t pid)>;

// The row whose id equals `id` exactly; nullptr otherwise. Aliases are not consulted.
const CallApp* call_app_by_id(std::string_view id);

// The row the process belongs to, or nullptr. Safe from any thread; calls only the two relations (and
// reads this program's own pid).
const CallApp* resolve_call_app(const AudioProcess& process, const ProcessRelation& parent,
                                const ProcessRelation& responsible);

}  // namespace tandrel::detection::apps
