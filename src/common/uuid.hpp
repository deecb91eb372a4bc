#pragma once

// UUIDs: random version-4 identifiers (client start ids, capture ids, temporary file names, sign-in
// sessions) and the reading of ids that others wrote.

#include "common/result.hpp"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tandrel {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random version-4 UUID from the system's cryptographic random source.
    static Uuid random_v4();

    // Reads any of the standard text forms, hexadecimal digits in any case:
    //   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
    //   simple      67e5504410b1426f9247bb680e5fe0c8
    //   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
    //   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8 ("urn:uuid:" in any case)
    // Nothing else: no surrounding blanks, no hyphens elsewhere. The error never quotes the text.
    static Result<Uuid> parse(std::string_view text);
    // Only the hyphenated form (any case).
    static Result<Uuid> parse_hyphenated(std::string_view text);

    // The hyphenated lower-case form, 36 characters.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    // The version nibble (4 for random_v4).
    int version() const { return bytes_[6] >> 4; }
    bool is_nil() const { return *this == Uuid{}; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace tandrel

template <>
struct std::hash<tandrel::Uuid> {
    std::size_t operator()(const tandrel::Uuid& uuid) const noexcept;
};

template <>
struct fmt::formatter<tandrel::Uuid> : fmt::formatter<std::string_view> {
    auto format(const tandrel::Uuid& uuid, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(uuid.to_string(), ctx);
    }
};
