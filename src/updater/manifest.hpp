#pragma once

// The update manifest: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>": {"url", "signature"}}},
// where "url" and "signature" may also stand at the top level for every platform.
//
// Reading rules: strict JSON (a repeated key, a wrong type or trailing text is an error); "version" must be a
// semantic version; "notes" and "pub_date" (RFC 3339) may be absent or null; this platform's entry in
// "platforms" wins over the top-level pair, and a manifest with neither offers nothing to this platform. The
// archive's address must be https, or plain http to this machine (127.0.0.1 or localhost). A manifest whose
// version is not newer than the running one offers nothing, however valid the rest is.

#include "common/result.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::updater {

// The longest manifest read: no real manifest comes near it. The check's request brings no more than this,
// and read_manifest refuses a longer text.
inline constexpr std::size_t kMaxManifest = std::size_t{1} << 20;

// This build's platform key: "darwin-aarch64", "darwin-x86_64", "linux-x86_64", ...
std::string_view platform_key();

// The release that the manifest offers `platform` above `running`, none when it offers none, or why the
// manifest is not valid (errors never quote its values).
Result<std::optional<Release>> read_manifest(std::string_view text, std::string_view platform, const Version& running);

// Whether the archive's address may be fetched: https, or http to 127.0.0.1 or localhost.
Result<void> check_archive_url(std::string_view url);

}  // namespace tandrel::updater
