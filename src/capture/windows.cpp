#include "capture/windows.hpp"

#include "capture/completion.hpp"

namespace tandrel::capture {

std::optional<window_pick::WindowInfo> window_info_of(const sck::Window& window) {
    if (!window.owning_application) return std::nullopt;
    return window_pick::WindowInfo{window.owning_application->bundle_identifier,
                                   window.title,
                                   window.frame.width,
                                   window.frame.height,
                                   window.window_id,
                                   window.window_layer,
                                   window.on_screen};
}

std::variant<ListedWindows, sck::Error> visible_windows() {
    auto answer = await_shareable_content(true, true);
    if (answer.error) return *answer.error;
    ListedWindows listed;
    for (const auto& window : answer.content->windows) {
        if (auto info = window_info_of(window)) listed.emplace_back(std::move(*info), window);
    }
    return listed;
}

std::vector<window_pick::WindowInfo> infos_of(const ListedWindows& windows) {
    std::vector<window_pick::WindowInfo> infos;
    infos.reserve(windows.size());
    for (const auto& [info, window] : windows) infos.push_back(info);
    return infos;
}

const sck::Window* find_window(const ListedWindows& windows, std::uint32_t window_id) {
    for (const auto& [info, window] : windows) {
        if (window.window_id == window_id) return &window;
    }
    return nullptr;
}

}  // namespace tandrel::capture
