#include "capture/window_pick.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace tandrel::capture::window_pick {

namespace {

constexpr std::array<std::string_view, 12> call_words{
    "meet", "zoom", "teams", "webex", "jitsi", "discord", "slack", "whereby", "whatsapp", "facetime", "huddle", "telegram",
};

constexpr double min_width = 200;
constexpr double min_height = 150;
// A current window smaller than this share of the best candidate's area gives way to it.
constexpr double keep_share = 0.4;

double area(const WindowInfo& w) { return w.width * w.height; }

bool qualifies(const WindowInfo& w, std::string_view bundle_id) {
    // Written so that a NaN size fails the comparison and never qualifies.
    return w.bundle_id == bundle_id && w.on_screen && w.layer == 0 && w.width >= min_width && w.height >= min_height;
}

// Whether `a` ranks strictly above `b`.
bool ranks_above(const WindowInfo& a, bool a_is_call, const WindowInfo& b, bool b_is_call) {
    if (a_is_call != b_is_call) return a_is_call;
    return area(a) > area(b);
}

}  // namespace

bool WindowInfo::looks_like_a_call(std::string_view title) {
    const auto lower = unicode::to_lower(title);
    return std::any_of(call_words.begin(), call_words.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::optional<WindowInfo> pick_call_window(const std::vector<WindowInfo>& windows, std::string_view bundle_id) {
    const WindowInfo* best = nullptr;
    bool best_is_call = false;
    for (const auto& window : windows) {
        if (!qualifies(window, bundle_id)) continue;
        const bool is_call = WindowInfo::looks_like_a_call(window.title);
        // Among equals the later window wins.
        if (best == nullptr || !ranks_above(*best, best_is_call, window, is_call)) {
            best = &window;
            best_is_call = is_call;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

std::optional<WindowInfo> CaptureState::next_target(const std::vector<WindowInfo>& windows,
                                                    std::string_view bundle_id) {
    auto best = pick_call_window(windows, bundle_id);
    if (!best) return std::nullopt;

    auto listed = std::find_if(windows.begin(), windows.end(),
                               [&](const WindowInfo& w) { return w.window_id == current_.window_id; });
    if (best->window_id == current_.window_id) return std::nullopt;
    if (listed != windows.end()) {
        const bool gave_way = !listed->on_screen || area(*listed) < keep_share * area(*best);
        if (!gave_way) return std::nullopt;
    }
    current_ = *best;
    return best;
}

}  // namespace tandrel::capture::window_pick
