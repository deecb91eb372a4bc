#pragma once

// The embedded pages: each entry is a key (the path under the embedded folder, starting with "/"), the stored
// bytes (brotli-compressed) and the content type; the shell serves them decompressed to local content.

#include "common/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::shell {

struct EmbeddedAsset {
    std::string_view key;
    std::span<const unsigned char> compressed;
    std::size_t size = 0;   // decompressed length, checked on decoding
};

struct Asset {
    std::string mime_type;
    std::string bytes;
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::vector<EmbeddedAsset> entries) : entries_(std::move(entries)) {}

    // The asset at `path` ("/nub.html", or "nub.html"; a query or fragment is ignored), decompressed;
    // none when there is no such key, an error when the stored bytes do not decode.
    Result<std::optional<Asset>> get(std::string_view path) const;
    std::vector<std::string_view> keys() const;
    std::size_t size() const { return entries_.size(); }

    // Content type from the key's extension.
    static std::string mime_type_of(std::string_view key);

private:
    std::vector<EmbeddedAsset> entries_;
};

}  // namespace tandrel::shell
