/*
 * Looks a page up by its exact key in a table that is only read, and decompresses it afresh on
 * each call, so every caller owns its bytes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tandrel::shell {
namespace {

// Cuts at whichever mark comes first, so "/nub.html?x=1#top" gives "/nub.html"; the result still
// points into the caller's characters.
std::string_view normalise_key(std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    return path;
}

}  // namespace

std::string AssetTable::mime_type_of(std::string_view key) {
    // The last dot decides, so "/a.min.js" yields "js"; matching is case-sensitive, and "/A.PNG"
    // falls through to the generic type.
    auto dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ttf") return "font/ttf";
    if (ext == "otf") return "font/otf";
    if (ext == "woff") return "font/woff";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

Result<std::optional<Asset>> AssetTable::get(std::string_view path) const {
    path = normalise_key(path);
    std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    // A linear scan: with duplicate keys the first entry wins.
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const EmbeddedAsset& e) { return e.key == key; });
    if (found == entries_.end()) return std::optional<Asset>{};
    Asset asset;
    asset.mime_type = mime_type_of(key);
    asset.bytes.resize(found->size);
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    std::size_t decoded = found->size;
    auto status = BrotliDecoderDecompress(found->compressed.size(), found->compressed.data(), &decoded,
                                          reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
    // Output longer than the buffer fails in the decoder; shorter output can still succeed, which
    // only the length comparison catches.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != found->size) {
        return fail("the embedded page {} is damaged", key);
    }
    return std::optional<Asset>{std::move(asset)};
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries_) out.push_back(entry.key);
    return out;
}

}  // namespace tandrel::shell
