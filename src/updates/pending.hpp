#pragma once

// The kept release: the one release a check found and that has not been installed or forgotten yet, with
// its archive once downloaded. `PendingUpdate` is the managed state around it, an asynchronous lock with one
// holder: every read or change of the kept release happens while it is held, and it also keeps the
// background loop and a user's check from running at the same time.
//
//   auto held = co_await pending.lock();          // a user's check waits
//   if (auto held = pending.try_lock()) { ... }   // a background pass skips when busy
//   held->kept() = ...;                           // the optional kept release

#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "updater/release.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tandrel::updates {

struct Pending {
    updater::Release update;
    std::optional<std::string> bytes;  // the archive, once downloaded and verified

    // Downloads and verifies the archive unless it is held already; on an error nothing is stored.
    boost::asio::awaitable<Result<void>> download_once(const shell::AppHandle& app);
};

class PendingUpdate : public std::enable_shared_from_this<PendingUpdate> {
public:
    class Held {
    public:
        std::optional<Pending>& kept() { return owner_->kept_; }
        // Gives the lock back now.
        void unlock() { guard_.unlock(); }

    private:
        friend class PendingUpdate;
        Held(std::shared_ptr<PendingUpdate> owner, runtime::AsyncMutexGuard guard)
            : owner_(std::move(owner)), guard_(std::move(guard)) {}
        std::shared_ptr<PendingUpdate> owner_;
        runtime::AsyncMutexGuard guard_;
    };

    boost::asio::awaitable<Held> lock();
    std::optional<Held> try_lock();

private:
    runtime::AsyncMutex mutex_;
    std::optional<Pending> kept_;  // only through a Held
};

// Keeps a found release: a kept one with the same version and signature text (byte for byte) stays, with
// its archive; anything else replaces it, without bytes.
void keep_release(std::optional<Pending>& kept, updater::Release found);

}  // namespace tandrel::updates
