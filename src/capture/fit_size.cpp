/*
 * Picks one scale for both sides, which keeps the aspect ratio up to rounding, then cuts each side
 * down to an even number.
 */
#include "capture/fit_size.hpp"

#include <cmath>

namespace tandrel::capture {
namespace {

// A minimum that ignores a NaN operand.
double min_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}

std::uint32_t fit_side(double side, double scale) {
    const double scaled = std::floor(side * scale + 0.000001);
    std::uint32_t value = 0;
    if (scaled > 0) value = scaled >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(scaled);
    value &= ~1u;
    return value <= 2 ? 2 : value;
}

}  // namespace

StreamSize fit_size(double width, double height) {
    // 2560 x 1600 gives the ratios 0.75 and 0.675, so the scale is 0.675 and the result 1728 x
    // 1080.
    const double scale = min_ignoring_nan(min_ignoring_nan(1920.0 / width, 1080.0 / height), 1.0);
    return {fit_side(width, scale), fit_side(height, scale)};
}

}  // namespace tandrel::capture
