/*
 * Builds timed lists of actions, either by chained calls in code or from JSON. The chained calls
 * append at a shared cursor, while the JSON path gives each step its own time through add. Reading
 * goes from the file's text to a strict parse, then step by step through read_action to the reader
 * for the action's body. The first error ends the reading and is returned, so a caller gets a
 * whole scenario or none.
 */
#include "platform/sim/scenario.hpp"

#include "common/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace tandrel::platform::sim {

// The time is absolute, not added to the previous one, and may go backwards; ordered_steps sorts
// it out later.
Scenario& Scenario::at(std::chrono::nanoseconds time) {
    cursor_ = time;
    return *this;
}

// Leaves cursor_ alone, so a step added with its own time does not move the chained calls that
// follow.
Scenario& Scenario::add(std::chrono::nanoseconds time, Action action) {
    steps_.push_back(Step{time, std::move(action)});
    return *this;
}

// This and the calls below append at cursor_, which is 0 until the first at. Nothing is checked
// against the world here: a pid or uid that does not exist is stored like any other.
Scenario& Scenario::spawn(Process process) { return add(cursor_, action::Spawn{std::move(process)}); }
Scenario& Scenario::exit(std::int32_t pid) { return add(cursor_, action::Exit{pid}); }
Scenario& Scenario::start_input(std::int32_t pid) { return add(cursor_, action::StartInput{pid}); }
Scenario& Scenario::stop_input(std::int32_t pid) { return add(cursor_, action::StopInput{pid}); }
Scenario& Scenario::add_device(Device device) { return add(cursor_, action::AddDevice{std::move(device)}); }
Scenario& Scenario::remove_device(std::string uid) { return add(cursor_, action::RemoveDevice{std::move(uid)}); }
Scenario& Scenario::set_default_input(std::optional<std::string> uid) {
    return add(cursor_, action::SetDefaultInput{std::move(uid)});
}
Scenario& Scenario::set_default_output(std::optional<std::string> uid) {
    return add(cursor_, action::SetDefaultOutput{std::move(uid)});
}
Scenario& Scenario::open_window(Window window) { return add(cursor_, action::OpenWindow{std::move(window)}); }
Scenario& Scenario::close_window(std::uint32_t window_id) { return add(cursor_, action::CloseWindow{window_id}); }
Scenario& Scenario::resize_window(std::uint32_t window_id, double width, double height) {
    return add(cursor_, action::ResizeWindow{window_id, width, height});
}
Scenario& Scenario::show_window(std::uint32_t window_id, bool on_screen) {
    return add(cursor_, action::ShowWindow{window_id, on_screen});
}

// Sorts a copy, so more steps can be added afterwards. The sort has to be stable: with spawn 700
// and start_input 700 both at 0 s, an unstable one could start the input before the process
// exists.
std::vector<Step> Scenario::ordered_steps() const {
    auto steps = steps_;
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    return steps;
}

// --- the JSON form

namespace {

using json::Json;
using json::ObjectReader;

// The keys that count as actions. A new key also needs its own branch in read_action, because the
// end of that function takes whatever is left as show_window.
constexpr const char* action_keys[] = {"spawn",       "exit",          "start_input",  "stop_input",
                                       "add_device",  "remove_device", "default_input", "default_output",
                                       "open_window", "close_window",  "resize_window", "show_window"};

// Only the pid is required. Each value is checked before it is used, and the first bad one ends
// the reading.
Result<Process> read_process(const ObjectReader& r) {
    Process p;
    auto pid = r.get<std::int32_t>("pid");
    if (!pid) return std::move(pid).error();
    p.pid = *pid;
    // A process without a parent in the JSON is a child of launchd, pid 1.
    auto parent = r.get_or<std::int32_t>("parent", 1);
    if (!parent) return std::move(parent).error();
    p.parent = *parent;
    auto responsible = r.get_nullable<std::int32_t>("responsible");
    if (!responsible) return std::move(responsible).error();
    p.responsible = *responsible;
    auto bundle_id = r.get_nullable<std::string>("bundle_id");
    if (!bundle_id) return std::move(bundle_id).error();
    p.bundle_id = *bundle_id;
    // Having a bundle id makes a process an application unless the JSON says otherwise: {"pid":
    // 700, "bundle_id": "us.zoom.xos"} is one, {"pid": 700} is not. This has to come after
    // bundle_id is read.
    auto application = r.get_or<bool>("application", p.bundle_id.has_value());
    if (!application) return std::move(application).error();
    p.application = *application;
    return p;
}

Result<Device> read_device(const ObjectReader& r) {
    Device d;
    auto uid = r.get<std::string>("uid");
    if (!uid) return std::move(uid).error();
    d.uid = *uid;
    // A device without a name shows its uid as the name.
    auto name = r.get_or<std::string>("name", d.uid);
    if (!name) return std::move(name).error();
    d.name = *name;
    auto channels = r.get_or<std::uint32_t>("input_channels", 0);
    if (!channels) return std::move(channels).error();
    auto rate = r.get_or<double>("sample_rate", 48000.0);
    if (!rate) return std::move(rate).error();
    // Written as a negated comparison so that NaN is refused too; isfinite then refuses infinity.
    // The rate is checked even when the device has no input channels.
    if (!(*rate > 0) || !std::isfinite(*rate)) return fail("\"sample_rate\" must be a positive number");
    // With no channels the list stays empty, which marks a device that cannot record. Otherwise
    // the device gets a single stream carrying all its channels.
    if (*channels > 0) d.input_streams.push_back(float_stereo_format(*rate, *channels));
    auto output = r.get_or<bool>("output", false);
    if (!output) return std::move(output).error();
    d.output = *output;
    return d;
}

Result<Window> read_window(const ObjectReader& r) {
    Window w;
    auto id = r.get<std::uint32_t>("window_id");
    if (!id) return std::move(id).error();
    w.window_id = *id;
    auto owner = r.get<std::int32_t>("owner_pid");
    if (!owner) return std::move(owner).error();
    w.owner_pid = *owner;
    auto title = r.get_or<std::string>("title", "");
    if (!title) return std::move(title).error();
    w.title = *title;
    // Position is optional and falls back to 0, while the width and height below must be given.
    // Each pair ties a key to the field it fills.
    for (auto [key, field] : {std::pair{"x", &w.x}, std::pair{"y", &w.y}}) {
        auto v = r.get_or<double>(key, 0.0);
        if (!v) return std::move(v).error();
        *field = *v;
    }
    for (auto [key, field] : {std::pair{"width", &w.width}, std::pair{"height", &w.height}}) {
        auto v = r.get<double>(key);
        if (!v) return std::move(v).error();
        *field = *v;
    }
    auto layer = r.get_or<std::int32_t>("layer", 0);
    if (!layer) return std::move(layer).error();
    w.layer = *layer;
    auto on_screen = r.get_or<bool>("on_screen", true);
    if (!on_screen) return std::move(on_screen).error();
    w.on_screen = *on_screen;
    return w;
}

Result<std::optional<std::string>> read_optional_uid(const ObjectReader& r, std::string_view key) {
    return r.get_nullable<std::string>(key);
}

// The key must be one of action_keys and present in the step.
Result<Action> read_action(const ObjectReader& step, std::string_view key) {
    if (key == "spawn" || key == "add_device" || key == "open_window") {
        auto body = step.object(key);
        if (!body) return std::move(body).error();
        if (key == "spawn") {
            auto p = read_process(*body);
            if (!p) return body->locate(std::move(p).error());
            return Action{action::Spawn{std::move(*p)}};
        }
        if (key == "add_device") {
            auto d = read_device(*body);
            // Some messages from the body readers, such as the one about "sample_rate", do not say
            // which step they are about, so the errors pass through the body's locate.
            if (!d) return body->locate(std::move(d).error());
            return Action{action::AddDevice{std::move(*d)}};
        }
        auto w = read_window(*body);
        if (!w) return body->locate(std::move(w).error());
        return Action{action::OpenWindow{std::move(*w)}};
    }
    if (key == "exit" || key == "start_input" || key == "stop_input") {
        auto pid = step.get<std::int32_t>(key);
        if (!pid) return std::move(pid).error();
        if (key == "exit") return Action{action::Exit{*pid}};
        if (key == "start_input") return Action{action::StartInput{*pid}};
        return Action{action::StopInput{*pid}};
    }
    if (key == "remove_device") {
        auto uid = step.get<std::string>(key);
        if (!uid) return std::move(uid).error();
        return Action{action::RemoveDevice{std::move(*uid)}};
    }
    if (key == "default_input" || key == "default_output") {
        auto uid = read_optional_uid(step, key);
        if (!uid) return std::move(uid).error();
        if (key == "default_input") return Action{action::SetDefaultInput{std::move(*uid)}};
        return Action{action::SetDefaultOutput{std::move(*uid)}};
    }
    if (key == "close_window") {
        auto id = step.get<std::uint32_t>(key);
        if (!id) return std::move(id).error();
        return Action{action::CloseWindow{*id}};
    }
    // Only resize_window and show_window get this far; both take an object with a window_id.
    auto body = step.object(key);
    if (!body) return std::move(body).error();
    auto id = body->get<std::uint32_t>("window_id");
    if (!id) return std::move(id).error();
    if (key == "resize_window") {
        auto width = body->get<double>("width");
        if (!width) return std::move(width).error();
        auto height = body->get<double>("height");
        if (!height) return std::move(height).error();
        return Action{action::ResizeWindow{*id, *width, *height}};
    }
    auto on_screen = body->get<bool>("on_screen");
    if (!on_screen) return std::move(on_screen).error();
    return Action{action::ShowWindow{*id, *on_screen}};
}

}  // namespace

Result<Scenario> read_scenario(const Json& document) {
    auto top = ObjectReader::of(document, "the scenario");
    if (!top) return std::move(top).error();
    auto steps = top->objects("steps");
    if (!steps) return std::move(steps).error();
    Scenario scenario;
    for (const auto& step : *steps) {
        auto at = step.get<double>("at");
        if (!at) return std::move(at).error();
        // The upper bound keeps the conversion below in range: 1e9 seconds are 1e18 nanoseconds,
        // and a signed 64-bit count holds about 9.2e18. NaN fails the isfinite test.
        if (!std::isfinite(*at) || *at < 0 || *at > 1e9) {
            return fail("{}: \"at\" must be a number of seconds from 0", step.location());
        }
        // The view points at a literal in action_keys, so it stays valid after the loop.
        std::optional<std::string_view> chosen;
        for (std::string_view key : action_keys) {
            if (!step.has(key)) continue;
            if (chosen) return fail("{}: a step has one action, not both \"{}\" and \"{}\"", step.location(), *chosen, key);
            chosen = key;
        }
        if (!chosen) return fail("{}: the step has no action", step.location());
        // Reports a misspelt extra key instead of ignoring it. A step whose only action is
        // misspelt has already failed above as having no action.
        for (const auto& [key, value] : step.value().items()) {
            if (key != "at" && std::find(std::begin(action_keys), std::end(action_keys), key) == std::end(action_keys)) {
                return fail("{}: unknown key \"{}\"", step.location(), key);
            }
        }
        auto action = read_action(step, *chosen);
        if (!action) return std::move(action).error();
        // Rounds rather than truncates, since a decimal fraction can land just below its value in
        // binary and would lose a nanosecond. An "at" of 3.5 becomes 3500000000.
        const auto time = std::chrono::nanoseconds{static_cast<std::int64_t>(std::llround(*at * 1e9))};
        scenario.add(time, std::move(*action));
    }
    return scenario;
}

Result<Scenario> read_scenario_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not open the scenario {}", path.string());
    std::ostringstream text;
    // An empty file sets the fail bit on text and not on in, so it passes the check below and
    // reaches the parser as empty text.
    text << in.rdbuf();
    if (in.bad()) return fail("could not read the scenario {}", path.string());
    auto document = json::parse_strict(text.str());
    // The inner message tells what is wrong in the document; the context adds which file it was.
    if (!document) return std::move(document).error().context("could not read the scenario {}", path.string());
    auto scenario = read_scenario(*document);
    if (!scenario) return std::move(scenario).error().context("could not read the scenario {}", path.string());
    return scenario;
}

}  // namespace tandrel::platform::sim
