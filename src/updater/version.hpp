#pragma once

// Release versions in semantic-versioning form: "1.4.0", "2.0.0-beta.2", "1.4.0+build.7" (a leading "v" is
// allowed). Versions compare by semantic-versioning precedence: build metadata is ignored, and a pre-release
// sorts before its release.

#include "common/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Errors do not quote the text.
Result<Version> parse_version(std::string_view text);

}  // namespace tandrel::updater
