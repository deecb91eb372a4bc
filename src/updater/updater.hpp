#pragma once

// The desktop shell's updater: reads the update manifest, downloads a release's archive, verifies its
// minisign signature with the configured public key and replaces the application bundle with it.
//
// The manifest request has a total limit (`request_timeout`); the archive has none, since a large release
// on a slow line takes as long as it takes, but both end when no byte has moved for `read_timeout`.
// Each request also bounds its answer: the manifest at kMaxManifest, the archive at `archive_limit`; a longer
// answer ends the request as soon as its length shows, before it is held. Requests never follow redirects (the
// HTTP client's rule). A release is installed only when its signature verifies, its version is above the
// running one and the bundle in the signed archive carries that same version (`read_bundle_version`), so a
// replayed older release cannot downgrade the program even though its signature is good, whatever version a
// manifest names it by.
//
// Safe to use from any task; the HTTP client is shared.

#include "common/result.hpp"
#include "http/client.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::updater {

struct UpdaterConfig {
    std::string endpoint;    // the manifest's address
    std::string public_key;  // base64 text of the minisign public-key file
    Version running;         // the running program's version
    std::string platform;    // the manifest's platform key; platform_key() of this build by default
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
    // The longest archive downloaded, well above a release's size. The archive is held in memory from its
    // download to its install, so a longer answer is refused as it arrives.
    std::size_t archive_limit = std::size_t{256} << 20;
};

class Updater {
public:
    Updater(UpdaterConfig config, std::shared_ptr<http::Client> client);

    // The release the manifest offers above the running version, none, or why the manifest could not be had.
    boost::asio::awaitable<Result<std::optional<Release>>> check() const;

    // The release's whole archive, verified against its signature.
    boost::asio::awaitable<Result<std::string>> download(const Release& release) const;

    // Whether `archive` carries the release's good signature by the configured key.
    Result<void> verify(const Release& release, std::string_view archive) const;

    // Verifies the archive again, refuses a release that is not above the running version or whose unpacked
    // bundle carries another version than the release's, and replaces `bundle` with the archive's bundle.
    Result<void> install(const Release& release, std::string_view archive, const std::filesystem::path& bundle) const;

    const UpdaterConfig& config() const { return config_; }

private:
    UpdaterConfig config_;
    std::shared_ptr<http::Client> client_;
};

}  // namespace tandrel::updater
