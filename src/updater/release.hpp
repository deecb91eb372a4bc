#pragma once

// The updater's release record: what a manifest offers this platform, as read from it.

#include "common/rfc3339.hpp"
#include "updater/version.hpp"

#include <optional>
#include <string>

namespace tandrel::updater {

struct Release {
    std::string version;                // the manifest's text, shown to the user
    Version parsed;                     // the same, for comparing
    std::optional<std::string> notes;
    std::optional<UtcTime> pub_date;
    std::string url;                    // the archive's address
    std::string signature;              // the archive's minisign signature (base64 of the signature file)
};

}  // namespace tandrel::updater
