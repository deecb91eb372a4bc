/*
 * Fills the kept release with its archive at most once and hands out access to it through a lock
 * whose holder also keeps the state alive.
 */
#include "updates/pending.hpp"

#include "updates/find.hpp"

namespace tandrel::updates {

boost::asio::awaitable<Result<void>> Pending::download_once(const shell::AppHandle& app) {
    if (bytes) co_return ok();
    auto updater = make_updater(app);
    if (!updater) co_return std::move(updater).error();
    auto archive = co_await updater->download(update);
    if (!archive) co_return std::move(archive).error();
    bytes = std::move(*archive);
    co_return ok();
}

boost::asio::awaitable<PendingUpdate::Held> PendingUpdate::lock() {
    auto guard = co_await mutex_.lock();
    // shared_from_this needs the object to be owned by a shared_ptr, as watch() creates it.
    co_return Held(shared_from_this(), std::move(guard));
}

std::optional<PendingUpdate::Held> PendingUpdate::try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Held(shared_from_this(), std::move(*guard));
}

void keep_release(std::optional<Pending>& kept, updater::Release found) {
    // Version equality ignores build metadata, and the same version may be signed anew. Comparing
    // the signature too prevents an archive from being kept for a release it does not belong to.
    if (kept && kept->update.version == found.version && kept->update.signature == found.signature) return;
    kept = Pending{std::move(found), std::nullopt};
}

}  // namespace tandrel::updates
