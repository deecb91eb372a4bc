#pragma once

// The simulated host's windows, which screen capture lists and records. A process's windows go with it.

#include "platform/sim/core.hpp"
#include "platform/sim/world.hpp"

#include <cstdint>
#include <vector>

namespace tandrel::platform::sim {

class Windows : public Area {
public:
    explicit Windows(Core& core);

    void open_window(Window window);  // replaces a window of the same id
    void close_window(std::uint32_t window_id);
    void resize_window(std::uint32_t window_id, double width, double height);
    void show_window(std::uint32_t window_id, bool on_screen);
    std::vector<Window> windows() const;

    // --- for the other areas, with the lock held
    const std::vector<Window>& windows_locked() const { return windows_; }

    bool apply(const Action& action) override;
    void process_gone(std::int32_t pid) override;

private:
    Window* find(std::uint32_t window_id);

    Core& core_;
    std::vector<Window> windows_;
};

}  // namespace tandrel::platform::sim
