#pragma once

// The stream size for content of w x h points: scaled down (never up) into 1920 x 1080, both sides even
// and at least 2.

#include <cstdint>

namespace tandrel::capture {

struct StreamSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const StreamSize&, const StreamSize&) = default;
};

StreamSize fit_size(double width, double height);

}  // namespace tandrel::capture
