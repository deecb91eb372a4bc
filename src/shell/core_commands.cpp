/*
 * Answers the commands a page sends to the shell itself, named like "core:window|title".
 * handle_core_command splits the name into a group and a command, then either answers through the
 * call's resolver and returns true, or leaves the resolver untouched and returns false. Window
 * getters go through a table of small functions and path commands through handle_path; the answer
 * overloads turn a Result into a resolve or a reject, with to_json shaping the value.
 * core_default_commands is a separate list of names: being listed there does not mean that
 * handle_core_command answers the command, and some answered ones, such as listen, are not listed.
 */
#include "shell/core_commands.hpp"

#include "shell/app.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>

namespace tandrel::shell {
namespace {

using nlohmann::json;

// Builds full command keys from short names: group "event" and name "emit" give "core:event|emit",
// the same form that handle_core_command takes apart.
std::vector<std::string> keys(std::string_view group, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) out.push_back(fmt::format("core:{}|{}", group, name));
    return out;
}

// A braced list whose items are all pairs starting with a string becomes a JSON object, so this
// gives {"x": 1, "y": 2} and not an array of arrays.
json to_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json to_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

// The field names are what pages read, so renaming one, "workArea" for example, changes the page
// interface. Positions and sizes stay in physical pixels; the page needs scaleFactor to turn them
// into logical ones.
json to_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", to_json(m.position)},
            {"size", to_json(m.size)},
            {"workArea", {{"position", to_json(m.work_area.position)}, {"size", to_json(m.work_area.size)}}},
            {"scaleFactor", m.scale_factor}};
}

json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : json(nullptr); }

template <typename T>
json to_json(const std::vector<T>& values) {
    // Starting from an explicit array makes an empty list answer [] where a default-constructed
    // json would answer null.
    json out = json::array();
    for (const auto& value : values) out.push_back(to_json(value));
    return out;
}

// These plain overloads let answer treat every result type alike. They have to stand before the
// answer template: for bool and double there is no argument-dependent lookup, so only overloads
// already declared at that point are found.
json to_json(bool b) { return b; }
json to_json(double d) { return d; }
json to_json(const std::string& s) { return s; }
// A window without a minimum size answers null, which a page can tell apart from a size of 0 by 0.
json to_json(const std::optional<LogicalSize>& s) {
    return s ? json{{"width", s->width}, {"height", s->height}} : json(nullptr);
}

// Settles the call either way: the value as JSON on success, the error's message alone on failure.
// A new result type needs a to_json overload declared above.
template <typename T>
void answer(PageCall& call, Result<T> result) {
    if (result) {
        call.resolver.resolve(to_json(*result));
    } else {
        call.resolver.reject(result.error().message);
    }
}

// Success without a value still has to settle the page's call, so it resolves with null.
void answer(PageCall& call, Result<void> result) {
    if (result) {
        call.resolver.resolve(nullptr);
    } else {
        call.resolver.reject(result.error().message);
    }
}

// The window a window command is about: the "label" argument, else the calling window.
std::shared_ptr<Window> target_window(const AppHandle& app, const PageCall& call) {
    std::string label = call.window;
    // The is_object test comes first because the arguments may be any JSON value. A missing label,
    // or one that is not a string, falls back to the calling window without an error; a label that
    // names no window is dealt with by the caller.
    if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string()) {
        label = call.args["label"].get<std::string>();
    }
    return app.window(label);
}

using WindowQuery = std::function<void(PageCall&, Window&)>;

// Getters that need nothing but the window, keyed by the name after the bar. The std::less<>
// comparator lets find take a string_view without building a string. A getter added here is
// answered at once by handle_core_command, but is listed among the default commands only if
// core_default_commands names it too.
const std::map<std::string, WindowQuery, std::less<>>& window_queries() {
    static const std::map<std::string, WindowQuery, std::less<>> queries = {
        {"scale_factor", [](PageCall& c, Window& w) { answer(c, w.scale_factor()); }},
        {"inner_position", [](PageCall& c, Window& w) { answer(c, w.inner_position()); }},
        {"outer_position", [](PageCall& c, Window& w) { answer(c, w.outer_position()); }},
        {"inner_size", [](PageCall& c, Window& w) { answer(c, w.inner_size()); }},
        {"outer_size", [](PageCall& c, Window& w) { answer(c, w.outer_size()); }},
        {"is_fullscreen", [](PageCall& c, Window& w) { answer(c, w.is_fullscreen()); }},
        {"is_minimized", [](PageCall& c, Window& w) { answer(c, w.is_minimized()); }},
        {"is_maximized", [](PageCall& c, Window& w) { answer(c, w.is_maximized()); }},
        {"is_focused", [](PageCall& c, Window& w) { answer(c, w.is_focused()); }},
        {"is_decorated", [](PageCall& c, Window& w) { answer(c, w.is_decorated()); }},
        {"is_resizable", [](PageCall& c, Window& w) { answer(c, w.is_resizable()); }},
        {"is_visible", [](PageCall& c, Window& w) { answer(c, w.is_visible()); }},
        {"is_always_on_top", [](PageCall& c, Window& w) { answer(c, w.is_always_on_top()); }},
        {"title", [](PageCall& c, Window& w) { answer(c, w.title()); }},
        {"current_monitor", [](PageCall& c, Window& w) { answer(c, w.current_monitor()); }},
        {"min_inner_size", [](PageCall& c, Window& w) { answer(c, w.min_inner_size()); }},
    };
    return queries;
}

// Shared by the pages of all windows and atomic, so no two listen calls get the same number; the
// first one is 1.
std::atomic<std::uint64_t> next_page_listener{1};

// Returns false, with nothing resolved, for a name it does not know. Apart from resolve_directory,
// these commands work on the text of the path alone and never touch the disk.
bool handle_path(PageCall& call, std::string_view name, const AppHandle& app) {
    // A missing or non-string argument reads as an empty string, so the commands below answer for
    // an empty path where they might have rejected the call.
    auto text = [&](const char* key) -> std::string {
        if (call.args.is_object() && call.args.contains(key) && call.args[key].is_string()) return call.args[key];
        return {};
    };
    std::filesystem::path path = text("path");
    if (name == "basename") {
        call.resolver.resolve(path.filename().string());
    } else if (name == "dirname") {
        call.resolver.resolve(path.parent_path().string());
    } else if (name == "extname") {
        auto ext = path.extension().string();
        // extension() keeps its dot, which is dropped here: "a.tar.gz" gives ".gz" and then "gz".
        // A name without an extension gives an empty string, on which substr(1) would throw.
        call.resolver.resolve(ext.empty() ? ext : ext.substr(1));
    } else if (name == "normalize") {
        // Purely textual: "a/./b/../c" becomes "a/c", and symbolic links are not followed.
        call.resolver.resolve(path.lexically_normal().string());
    } else if (name == "is_absolute") {
        call.resolver.resolve(path.is_absolute());
    } else if (name == "join") {
        std::filesystem::path joined;
        if (call.args.is_object() && call.args.contains("paths") && call.args["paths"].is_array()) {
            for (const auto& part : call.args["paths"]) {
                // Parts that are not strings are skipped. The /= operator starts over at an
                // absolute part, so on Linux "a", "/b", "c" join to "/b/c".
                if (part.is_string()) joined /= part.get<std::string>();
            }
        }
        call.resolver.resolve(joined.lexically_normal().string());
    } else if (name == "resolve_directory") {
        auto dir = app.app_data_dir();
        if (dir) {
            call.resolver.resolve(dir->string());
        } else {
            call.resolver.reject(dir.error().message);
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. Each entry repeats its group name in the call to keys; the two must agree, or the
// keys would not belong to the group they are listed under.
const std::vector<CoreCommandGroup>& core_default_commands() {
    static const std::vector<CoreCommandGroup> groups = {
        {"app", keys("app", {"name", "version", "shell_version", "identifier", "default_window_icon",
                             "set_app_theme", "register_listener", "remove_listener"})},
        {"event", keys("event", {"emit", "emit_to"})},
        {"image", keys("image", {"new", "from_bytes", "from_path", "rgba", "size"})},
        {"menu", keys("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                               "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                               "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                               "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"})},
        {"path", keys("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                               "basename", "is_absolute"})},
        {"resources", keys("resources", {"close"})},
        {"tray", keys("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                               "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                               "set_show_menu_on_left_click", "rect"})},
        {"webview", keys("webview", {"get_all_webviews", "webview_position", "webview_size",
                                     "internal_toggle_devtools"})},
        {"window", keys("window", {"get_all_windows", "scale_factor", "inner_position", "outer_position",
                                   "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
                                   "is_focused", "is_decorated", "is_resizable", "is_maximizable",
                                   "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                                   "current_monitor", "primary_monitor", "monitor_from_point",
                                   "available_monitors", "cursor_position", "theme", "is_always_on_top",
                                   "min_inner_size", "max_inner_size", "internal_toggle_maximize"})},
    };
    return groups;
}

bool is_core_command(std::string_view command) { return command.starts_with("core:"); }

// The command must already have passed is_core_command, since the prefix is skipped by its length
// without being compared again. On false the resolver has not been used, so the caller still has
// to settle the call.
bool handle_core_command(const AppHandle& app, PageCall& call) {
    std::string_view command = call.command;
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return false;
    // The 5 is the length of "core:". In "core:window|title" the bar is at 11, so the group is the
    // 6 characters from 5, "window", and the name starts at 12, "title". Both are views into the
    // command's text, which must stay unchanged while they are in use.
    std::string_view group = command.substr(5, bar - 5);
    std::string_view name = command.substr(bar + 1);

    if (group == "event") {
        if (name == "listen") {
            call.resolver.resolve(next_page_listener.fetch_add(1));
            return true;
        }
        if (name == "unlisten") {
            call.resolver.resolve(nullptr);
            return true;
        }
        if (name == "emit" || name == "emit_to") {
            auto event = required_arg(call, "event");
            if (!event || !event->is_string()) {
                // A missing event and one of the wrong type get different messages. Both count as
                // answered, hence the true below.
                call.resolver.reject(event ? invalid_arg(call, "event", "expected a string").message
                                           : event.error().message);
                return true;
            }
            // An event sent without a payload carries null.
            json payload = call.args.value("payload", json(nullptr));
            if (name == "emit") {
                answer(call, app.emit(event->get<std::string>(), payload));
            } else {
                std::string target = call.args.value("target", std::string{});
                answer(call, app.emit_to(target, event->get<std::string>(), payload));
            }
            return true;
        }
        return false;
    }
    if (group == "app") {
        const auto& package = app.package();
        if (name == "name") call.resolver.resolve(package.product_name);
        else if (name == "version") call.resolver.resolve(package.version);
        else if (name == "identifier") call.resolver.resolve(package.identifier);
        else if (name == "shell_version") call.resolver.resolve("1.0.0");
        else return false;
        return true;
    }
    if (group == "path") return handle_path(call, name, app);
    if (group == "window") {
        if (name == "get_all_windows") {
            json labels = json::array();
            for (const auto& window : app.windows()) labels.push_back(window->label());
            call.resolver.resolve(labels);
            return true;
        }
        if (name == "primary_monitor") {
            answer(call, app.primary_monitor());
            return true;
        }
        if (name == "available_monitors") {
            answer(call, app.available_monitors());
            return true;
        }
        auto query = window_queries().find(name);
        // An unknown name is turned down before the window is looked up, so it returns false even
        // when the label is wrong too. start_dragging is let through although it is not in the
        // table, because it is an action and not a getter.
        if (query == window_queries().end() && name != "start_dragging") return false;
        auto window = target_window(app, call);
        if (!window) {
            call.resolver.reject("window not found");
            return true;
        }
        // This test has to come before the table call: for start_dragging, query is the end
        // iterator and must not be dereferenced.
        if (name == "start_dragging") {
            answer(call, window->start_dragging());
        } else {
            query->second(call, *window);
        }
        return true;
    }
    return false;
}

}  // namespace tandrel::shell
