#pragma once

// The shell's own page interface: commands named "core:{group}|{name}" that every page may be granted
// (application facts, events, images, menus, paths, resources, tray, web views and window queries).

#include "shell/page_call.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::shell {

struct CoreCommandGroup {
    std::string group;               // "window"
    std::vector<std::string> keys;   // "core:window|inner_size", ...
};

// The default set, by group: app 8, event emission 2, image 5, menu 22, path 8, resources 1, tray 12,
// webview 4, window 28.
const std::vector<CoreCommandGroup>& core_default_commands();

// Listening to an event and ending a listener.
inline constexpr std::string_view kEventListen = "core:event|listen";
inline constexpr std::string_view kEventUnlisten = "core:event|unlisten";
// A window starting to move with the pointer.
inline constexpr std::string_view kWindowStartDragging = "core:window|start_dragging";

bool is_core_command(std::string_view command);

// Answers a core command through its resolver; false when this shell does not implement that command.
bool handle_core_command(const AppHandle& app, PageCall& call);

}  // namespace tandrel::shell
