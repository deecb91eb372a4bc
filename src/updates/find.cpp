/*
 * Builds a new updater from the application's settings for each call and asks it for a newer
 * release; a missing endpoint or an unreadable running version comes back as an error before any
 * request is made.
 */
#include "updates/find.hpp"

#include "http/client.hpp"
#include "updater/manifest.hpp"

namespace tandrel::updates {

Result<updater::Updater> make_updater(const shell::AppHandle& app) {
    const auto& settings = app.context().updater;
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    auto running = updater::parse_version(app.package().version);
    if (!running) return std::move(running).error().context("the running version");
    updater::UpdaterConfig config;
    // Only the first configured endpoint is used; further entries have no effect.
    config.endpoint = settings.endpoints.front();
    config.public_key = settings.pubkey;
    config.running = std::move(*running);
    config.platform = std::string(updater::platform_key());
    // Both limits are set here although they equal the defaults; archive_limit keeps its default
    // of 256 MiB.
    config.request_timeout = std::chrono::seconds(30);
    config.read_timeout = std::chrono::seconds(60);
    return updater::Updater(std::move(config), std::make_shared<http::Client>());
}

boost::asio::awaitable<Result<std::optional<updater::Release>>> find(const shell::AppHandle& app) {
    auto updater = make_updater(app);
    if (!updater) co_return std::move(updater).error();
    co_return co_await updater->check();
}

}  // namespace tandrel::updates
