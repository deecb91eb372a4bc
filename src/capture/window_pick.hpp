#pragma once

// Which window of a call application a video recording captures: at the start (pick_call_window) and at
// every supervisor tick (CaptureState::next_target). Prefers a window whose title names a call, then the
// larger one; a running capture stays on its window unless it has gone, left the screen or become much
// smaller than the best candidate. Pure: it sees only WindowInfo values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::capture::window_pick {

struct WindowInfo {
    std::string bundle_id;  // of the owning application
    std::string title;      // empty when the window has none
    double width = 0;       // of the frame, in points
    double height = 0;
    std::uint32_t window_id = 0;
    std::int32_t layer = 0;  // 0 for ordinary application windows
    bool on_screen = false;

    // Whether the title, fully lower-cased, contains a call word anywhere (also inside a longer word).
    static bool looks_like_a_call(std::string_view title);

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The best qualifying window of the application (a copy), or none.
std::optional<WindowInfo> pick_call_window(const std::vector<WindowInfo>& windows, std::string_view bundle_id);

// The choice of one running window capture; lives on the capture supervisor's thread.
class CaptureState {
public:
    explicit CaptureState(WindowInfo current) : current_(std::move(current)) {}

    // The window to move to (already made current), or none to stay.
    std::optional<WindowInfo> next_target(const std::vector<WindowInfo>& windows, std::string_view bundle_id);

    const WindowInfo& current() const { return current_; }

private:
    WindowInfo current_;
};

}  // namespace tandrel::capture::window_pick
