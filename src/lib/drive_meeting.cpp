/*
 * Turns two driver operations into changes on a simulated accessibility tree: one builds a
 * browser's meeting page with its tiles, turns and unrelated windows, the other sets or reports
 * the trust to read it. The caller asks handles() whether an operation belongs here, then passes
 * the JSON request to handle(), which forwards it to the private Parts object. Small parsing
 * helpers check each field and return an error text instead of a value when one is unusable. A
 * meeting page is built at most once per object, and its turns are timed from the start of a
 * capture of the meeting's window.
 */
#include "lib/drive_meeting.hpp"

#include "platform/host_accessibility.hpp"
#include "platform/sim/accessibility_host.hpp"
#include "platform/sim/meet_page.hpp"
#include "platform/sim/meet_turns.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tandrel::lib {

namespace {

using nlohmann::ordered_json;
namespace sim = platform::sim;

// Page structure of a window that is not the meeting's (a mail tab, a search): something to walk past.
constexpr std::size_t kOtherWindowElements = 60;

// A missing key and a value of another type give the same error; an empty text is accepted.
Result<std::string> text_of(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return fail("\"{}\" must be a text", key);
    return found->get<std::string>();
}

// The type test comes first because get() on a non-number would throw. Zero is refused, and the
// range is checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 is refused
// rather than cut down to 0.
Result<std::uint32_t> window_id_of(const nlohmann::json& object) {
    auto found = object.find("window_id");
    if (found == object.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() == 0 ||
        found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("\"window_id\" must be a window id");
    }
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// Both ends are allowed, so 0 and 86400 (24 hours) pass. A caller that needs more than zero must
// check that itself, as meet_page does for the period.
Result<double> seconds_of(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number() || found->get<double>() < 0 || found->get<double>() > 24 * 3600.0) {
        return fail("\"{}\" must be a number of seconds", key);
    }
    return found->get<double>();
}

runtime::Duration duration_of(double seconds) {
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

// At least one tile is required, but "name" and "self" may be left out, which keeps the defaults
// of MeetTile. The order of the list matters: a turn refers to its tile by index here.
Result<std::vector<sim::MeetTile>> tiles_of(const nlohmann::json& request) {
    auto found = request.find("tiles");
    if (found == request.end() || !found->is_array() || found->empty()) return fail("\"tiles\" must be a list of tiles");
    std::vector<sim::MeetTile> tiles;
    for (const auto& tile : *found) {
        if (!tile.is_object()) return fail("a tile must be an object");
        sim::MeetTile made;
        if (auto name = tile.find("name"); name != tile.end()) {
            if (!name->is_string()) return fail("a tile's \"name\" must be a text");
            made.name = name->get<std::string>();
        }
        if (auto self = tile.find("self"); self != tile.end()) {
            if (!self->is_boolean()) return fail("a tile's \"self\" must be true or false");
            made.self = self->get<bool>();
        }
        tiles.push_back(std::move(made));
    }
    return tiles;
}

// Needs the tile count and the period already checked. With 2 tiles and a period of 10, a turn of
// tile 1 from 8 to 10 is accepted; tile 2, or an end at 12, is refused. An empty list is allowed,
// and turns are neither sorted nor checked for overlap.
Result<std::vector<sim::MeetTurn>> turns_of(const nlohmann::json& request, std::size_t tiles, double period) {
    auto found = request.find("turns");
    if (found == request.end() || !found->is_array()) return fail("\"turns\" must be a list of turns");
    std::vector<sim::MeetTurn> turns;
    for (const auto& turn : *found) {
        if (!turn.is_object()) return fail("a turn must be an object");
        auto tile = turn.find("tile");
        if (tile == turn.end() || !tile->is_number_unsigned() || tile->get<std::uint64_t>() >= tiles) {
            return fail("a turn's \"tile\" must be the index of a tile");
        }
        auto from = seconds_of(turn, "from");
        if (!from) return from.error();
        auto to = seconds_of(turn, "to");
        if (!to) return to.error();
        if (*to <= *from || *to > period) return fail("a turn must end after it begins and within the period");
        turns.push_back({.tile = tile->get<std::size_t>(), .from = duration_of(*from), .to = duration_of(*to)});
    }
    return turns;
}

}  // namespace

// The machine is held weakly, so this object doesn't keep it alive. The order of the members
// matters: ax must exist before installed is made from it, and installed is destroyed first.
struct DrivenMeeting::Parts {
    std::weak_ptr<sim::Host> host;
    std::shared_ptr<sim::AccessibilityHost> ax;
    platform::AccessibilityInstallation installed;
    // Set only once the page stands, so a refused request can be corrected and sent again.
    bool page_built = false;

    explicit Parts(const std::shared_ptr<sim::Host>& machine)
        : host(machine), ax(std::make_shared<sim::AccessibilityHost>(machine->clock())), installed(ax) {}

    // Every field is checked before the first change to ax, so a refused request leaves no
    // half-built windows behind. Keep new checks above the first add_window call.
    Result<ordered_json> meet_page(const nlohmann::json& request) {
        if (page_built) return fail("the browser already shows its meeting page");
        auto pid = request.find("pid");
        if (pid == request.end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
            pid->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            return fail("\"pid\" must be a process id");
        }
        auto window_id = window_id_of(request);
        if (!window_id) return window_id.error();
        auto title = text_of(request, "title");
        if (!title) return title.error();
        auto tiles = tiles_of(request);
        if (!tiles) return tiles.error();
        auto period = seconds_of(request, "period");
        if (!period) return period.error();
        // seconds_of lets 0 through, but a period of no length could hold no turn.
        if (*period <= 0) return fail("\"period\" must be a number of seconds");
        auto turns = turns_of(request, tiles->size(), *period);
        if (!turns) return turns.error();
        struct Other {
            std::uint32_t window_id;
            std::string title;
        };
        // Collected first and added later, since a bad entry further down the list still refuses
        // the whole request.
        std::vector<Other> others;
        if (auto listed = request.find("other_windows"); listed != request.end()) {
            if (!listed->is_array()) return fail("\"other_windows\" must be a list of windows");
            for (const auto& window : *listed) {
                if (!window.is_object()) return fail("a window must be an object");
                auto id = window_id_of(window);
                if (!id) return id.error();
                auto named = text_of(window, "title");
                if (!named) return named.error();
                others.push_back({*id, *named});
            }
        }

        const auto browser = static_cast<std::int32_t>(pid->get<std::int64_t>());
        // These windows go in before the meeting's own, each with a web area and filler elements
        // under it.
        for (const auto& other : others) {
            auto window = ax->add_window(browser, {.role = "AXWindow", .title = other.title, .window_id = other.window_id});
            auto web = ax->add_node(browser, {.role = "AXWebArea", .title = other.title}, window);
            sim::add_filler(*ax, browser, web, kOtherWindowElements);
        }
        auto page = sim::MeetPage::build(*ax, browser, {.window_id = *window_id, .title = *title}, *tiles);
        // A capture plays the browser's sound from its first sample on: the turns count from there.
        auto sound_started = [machine = host, recorded = *window_id]() -> std::optional<runtime::Instant> {
            // Runs after this call has returned, so it holds copies and locks the machine anew
            // each time. It gives no instant when the machine is gone or while no stream is
            // capturing the meeting's window; otherwise the first matching stream decides.
            auto alive = machine.lock();
            if (!alive) return std::nullopt;
            for (const auto& stream : alive->media().streams()) {
                if (stream.capturing && stream.window_id == recorded) return stream.capture_started;
            }
            return std::nullopt;
        };
        sim::follow_turns(*ax, page, std::move(*turns), duration_of(*period), std::move(sound_started));
        page_built = true;
        return ordered_json(nullptr);
    }

    // "trusted" is optional: without it the request only reads the state. The answer is read after
    // any change, so it shows the new trust.
    Result<ordered_json> accessibility(const nlohmann::json& request) {
        if (auto trusted = request.find("trusted"); trusted != request.end()) {
            if (!trusted->is_boolean()) return fail("\"trusted\" must be true or false");
            ax->set_trusted(trusted->get<bool>());
        }
        ordered_json out = ordered_json::object();
        out["trusted"] = ax->is_process_trusted();
        out["prompts"] = ax->prompts_shown();
        return out;
    }
};

DrivenMeeting::DrivenMeeting(std::shared_ptr<platform::sim::Host> host) : parts_(std::make_unique<Parts>(host)) {}

// Defined here, where Parts is a complete type, as unique_ptr needs that to delete it.
DrivenMeeting::~DrivenMeeting() = default;

bool DrivenMeeting::handles(const std::string& op) { return op == "meet_page" || op == "accessibility"; }

// Anything other than "meet_page" is treated as "accessibility", so call this only for an
// operation that handles() accepts. A new operation needs a branch here as well as a name there.
Result<ordered_json> DrivenMeeting::handle(const std::string& op, const nlohmann::json& request) {
    if (op == "meet_page") return parts_->meet_page(request);
    return parts_->accessibility(request);
}

}  // namespace tandrel::lib
