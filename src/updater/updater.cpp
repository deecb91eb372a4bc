#include "updater/updater.hpp"

#include "updater/bundle_version.hpp"
#include "updater/extract.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace tandrel::updater {

Updater::Updater(UpdaterConfig config, std::shared_ptr<http::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {
    if (config_.platform.empty()) config_.platform = std::string(platform_key());
}

boost::asio::awaitable<Result<std::optional<Release>>> Updater::check() const {
    http::Request request;
    request.method = http::Method::Get;
    request.url = config_.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.time_limit = config_.request_timeout;
    request.idle_limit = config_.read_timeout;
    // A longer answer is refused while it comes in, not once it is all held.
    request.body_limit = kMaxManifest;
    auto answer = co_await client_->send(std::move(request));
    if (!answer) co_return std::move(answer).error().context("could not fetch the update manifest");
    if (answer->status != 200) {
        co_return fail("the update manifest was answered with {}", http::status_text(answer->status));
    }
    auto release = read_manifest(answer->body, config_.platform, config_.running);
    if (!release) co_return std::move(release).error().context("the update manifest is not valid");
    co_return std::move(*release);
}

boost::asio::awaitable<Result<std::string>> Updater::download(const Release& release) const {
    auto usable = check_archive_url(release.url);
    if (!usable) co_return std::move(usable).error();
    http::Request request;
    request.method = http::Method::Get;
    request.url = release.url;
    request.idle_limit = config_.read_timeout;  // no total limit: only a stalled download ends
    // The archive is held in memory until it is installed: a longer answer is refused while it comes in.
    request.body_limit = config_.archive_limit;
    auto answer = co_await client_->send(std::move(request));
    if (!answer) co_return std::move(answer).error().context("could not download the update");
    if (answer->status != 200) co_return fail("the update download was answered with {}", http::status_text(answer->status));
    auto verified = verify(release, answer->body);
    if (!verified) co_return std::move(verified).error();
    co_return std::move(answer->body);
}

Result<void> Updater::verify(const Release& release, std::string_view archive) const {
    auto checked = updater::verify(config_.public_key, release.signature, archive);
    if (!checked) return std::move(checked).error().context("the update's signature is not valid");
    return ok();
}

Result<void> Updater::install(const Release& release, std::string_view archive, const std::filesystem::path& bundle) const {
    auto verified = verify(release, archive);
    if (!verified) return verified;
    if (!(release.parsed > config_.running)) {
        return fail("release {} is not newer than the running version", release.version);
    }
    // The manifest's version is not signed; the bundle's is. The two must agree, or an older release's good
    // signature would let it pass for a newer one.
    auto carried = [&release](const std::filesystem::path& unpacked) -> Result<void> {
        auto version = read_bundle_version(unpacked);
        if (!version) return std::move(version).error();
        if (*version != release.parsed) return fail("the update's bundle carries another version than {}", release.version);
        return ok();
    };
    return replace_bundle(archive, bundle, carried);
}

}  // namespace tandrel::updater
