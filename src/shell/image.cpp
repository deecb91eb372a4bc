/*
 * Decodes a PNG through libpng's simplified interface in two steps: the header read yields the
 * dimensions, and the second read fills a buffer sized from them.
 */
#include "shell/image.hpp"

#include <png.h>

#include <cstring>

namespace tandrel::shell {

Result<Image> Image::from_png(std::span<const std::uint8_t> png) {
    png_image decoder;
    std::memset(&decoder, 0, sizeof decoder);
    decoder.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&decoder, png.data(), png.size()) == 0) {
        return fail("could not decode the image: {}", decoder.message);
    }
    // Set before the buffer is sized, because PNG_IMAGE_SIZE depends on the format: at four bytes
    // per pixel a 3 by 2 image takes 24 bytes.
    decoder.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = decoder.width;
    image.height = decoder.height;
    image.rgba.resize(PNG_IMAGE_SIZE(decoder));
    if (png_image_finish_read(&decoder, nullptr, image.rgba.data(), 0, nullptr) == 0) {
        std::string reason = decoder.message;
        png_image_free(&decoder);
        return fail("could not decode the image: {}", reason);
    }
    return image;
}

}  // namespace tandrel::shell
