#pragma once

// Sizes and places of windows and monitors. Physical values are device pixels; logical values are points
// (physical divided by the monitor's scale factor).

#include <cstdint>
#include <string>

namespace tandrel::shell {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// The screen area without the menu bar and the Dock.
struct WorkArea {
    PhysicalPosition position;
    PhysicalSize size;
    friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    WorkArea work_area;
    double scale_factor = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace tandrel::shell
