#pragma once

#include <cstdint>
#include <span>

namespace tandrel::ui {

// The menu-bar icon, a PNG meant to be shown as a template image (the system tints it).
std::span<const std::uint8_t> tray_icon_png();

}  // namespace tandrel::ui
