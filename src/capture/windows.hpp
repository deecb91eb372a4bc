#pragma once

// The windows a call-window capture chooses from: on screen, without desktop windows, each with its
// WindowInfo.

#include "capture/window_pick.hpp"
#include "platform/screen_capture_kit.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

// None for a window without an owning application.
std::optional<window_pick::WindowInfo> window_info_of(const sck::Window& window);

using ListedWindows = std::vector<std::pair<window_pick::WindowInfo, sck::Window>>;
std::variant<ListedWindows, sck::Error> visible_windows();

std::vector<window_pick::WindowInfo> infos_of(const ListedWindows& windows);
// The first listed window with that id.
const sck::Window* find_window(const ListedWindows& windows, std::uint32_t window_id);

}  // namespace tandrel::capture
