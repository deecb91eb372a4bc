#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::shell {

// A decoded picture: rows of RGBA pixels, 8 bits per channel, top row first.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // Decodes a PNG file's bytes; any colour type is converted to RGBA.
    static Result<Image> from_png(std::span<const std::uint8_t> png);

    friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace tandrel::shell
