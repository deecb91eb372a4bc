/*
 * Turns window operations into actions and keeps the resulting list of windows. The public calls
 * that change something only hand an action to the core; the list itself changes in apply and
 * process_gone, the Area overrides this object offers by joining the core. Readers outside get a
 * copy, taken under the core's lock.
 */
#include "platform/sim/windows.hpp"

#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tandrel::platform::sim {
namespace {

void warn_unknown(std::uint32_t window_id) {
    diagnostics::write("sim: window: no such window {}", window_id);
}

}  // namespace

// The join stands in the body, after the members are built, so the core receives an object whose
// list is ready.
Windows::Windows(Core& core) : core_(core) { core_.join(*this); }

void Windows::open_window(Window window) { core_.act(action::OpenWindow{std::move(window)}); }

void Windows::close_window(std::uint32_t window_id) { core_.act(action::CloseWindow{window_id}); }

void Windows::resize_window(std::uint32_t window_id, double width, double height) {
    core_.act(action::ResizeWindow{window_id, width, height});
}

void Windows::show_window(std::uint32_t window_id, bool on_screen) {
    core_.act(action::ShowWindow{window_id, on_screen});
}

std::vector<Window> Windows::windows() const {
    // The lock is released only after the returned copy has been made, so the copy is never half
    // changed.
    auto lock = core_.lock_now();
    return windows_;
}

// The pointer leads into the vector, so it is good only until the next insertion or removal.
Window* Windows::find(std::uint32_t window_id) {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [window_id](const Window& w) { return w.window_id == window_id; });
    return it == windows_.end() ? nullptr : &*it;
}

// True means the action was one of the four window kinds, not that anything changed: resizing an
// unknown id warns and still answers true.
bool Windows::apply(const Action& action) {
    return std::visit(
        [this](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::OpenWindow>) {
                // Replacing in place keeps ids unique and the list's order: opening window 7 twice
                // leaves one entry, in its first position, with the second call's fields.
                if (auto* existing = find(a.window.window_id)) {
                    *existing = a.window;
                } else {
                    windows_.push_back(a.window);
                }
            } else if constexpr (std::is_same_v<A, action::CloseWindow>) {
                // Closing an unknown id removes nothing and, unlike resizing or showing one,
                // writes no warning.
                std::erase_if(windows_, [&](const Window& w) { return w.window_id == a.window_id; });
            } else if constexpr (std::is_same_v<A, action::ResizeWindow>) {
                if (auto* w = find(a.window_id)) {
                    w->width = a.width;
                    w->height = a.height;
                } else {
                    warn_unknown(a.window_id);
                }
            } else if constexpr (std::is_same_v<A, action::ShowWindow>) {
                if (auto* w = find(a.window_id)) {
                    w->on_screen = a.on_screen;
                } else {
                    warn_unknown(a.window_id);
                }
            } else {
                return false;
            }
            return true;
        },
        action);
}

// Takes no lock of its own, like apply, so the caller must already hold the core's.
void Windows::process_gone(std::int32_t pid) {
    std::erase_if(windows_, [pid](const Window& w) { return w.owner_pid == pid; });
}

}  // namespace tandrel::platform::sim
