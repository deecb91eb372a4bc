#pragma once

// The tray's menu as data: the lines it shows for a view, the failed-recordings flag and an update state,
// and how they become the shell's menu items.

#include "common/result.hpp"
#include "shell/tray.hpp"
#include "ui/tray_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::shell {
class AppHandle;
}

namespace tandrel::ui {

// One line of the menu before it becomes a menu item.
struct Entry {
    enum class Kind { Item, Label, Separator };
    Kind kind = Kind::Item;
    std::string text;  // empty for a separator
    std::string id;    // Item only

    static Entry item(std::string text, std::string id) { return {Kind::Item, std::move(text), std::move(id)}; }
    static Entry label(std::string text) { return {Kind::Label, std::move(text), {}}; }
    static Entry separator() { return {Kind::Separator, {}, {}}; }
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Item ids, as the menu handler dispatches them.
namespace menu_id {
inline constexpr std::string_view sign_in = "sign_in";
inline constexpr std::string_view record = "record";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view open = "open";
inline constexpr std::string_view new_recording = "new_recording";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view show_failed = "show_failed";
inline constexpr std::string_view check_updates = "check_updates";
inline constexpr std::string_view quit = "quit";
}  // namespace menu_id

// The lines in menu order; `version` is the application's own ("Tandrel v{}").
std::vector<Entry> menu_entries(const TrayView& view, bool failed, const UpdateState& updates, std::string_view version);

// Items enabled with their id and no shortcut, labels disabled without id, separators the system's.
shell::Menu to_menu(const std::vector<Entry>& entries);

// The whole menu for these values, with the application's version.
Result<shell::Menu> build_menu(const shell::AppHandle& app, const TrayView& view, bool failed, const UpdateState& updates);

}  // namespace tandrel::ui
